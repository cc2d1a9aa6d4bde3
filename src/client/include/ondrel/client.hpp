// Ondrel client library: creates Ondrel.clsOnd objects (each served by a server process of its own) and calls
// them early-bound through the _clsOnd function table, late-bound by name or DISPID, or through the throwing
// wrappers Link and Dispatch.
//
//   ondrel::Link link = ondrel::Link::Create();      // "Ondrel.clsOnd"
//   link.LetPort(2);
//   link.ConnectDirect();
//   link.SendPacket("abc");
//   std::string p = link.GetPacket();
//   link.Release();                                    // the server process ends; the port is free
//
// The class is found in the first registry that defines it (platform/automation/registry.h):
// $ONDREL_REGISTRY,
// ~/.config/ondrel/registry, <prefix>/share/ondrel/registry beside a program installed in <prefix>/bin, the
// registry of the package the program was built against (its CMake package passes the path, wherever the
// package now lies; in the source tree, the build tree's ondrel-registry), /usr/local/share/ondrel/registry,
// /usr/share/ondrel/registry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "ondrel/clsOnd_functions.inc"

#include "platform/automation/channel.h"
#include "platform/automation/typelib.h"
#include "platform/automation/values.h"

namespace ondrel {

// A status: 0 for success, negative for failure (the object's error number, or a host status from
// platform::hr such as hr::kDisconnected).
using HResult = int32_t;
namespace hr = platform::hr;
using platform::AutomationError;
using platform::ErrorInfo;
using platform::Guid;
using platform::InvokeKind;
using platform::kInvokeMethod;
using platform::kInvokePropertyGet;
using platform::kInvokePropertyPut;
using platform::Variant;

inline constexpr const char* kProgId = "Ondrel.clsOnd";
inline constexpr Guid kLibidOndrel{
    0x06DBBB1C, 0x1B0E, 0x11D0, {0xBA, 0x22, 0xBA, 0xB5, 0x4A, 0xB5, 0x7B, 0x5C}};
inline constexpr Guid kIidClsOnd{
    0x06DBBB16, 0x1B0E, 0x11D0, {0xBA, 0x22, 0xBA, 0xB5, 0x4A, 0xB5, 0x7B, 0x5C}};
inline constexpr Guid kClsidClsOnd{
    0x06DBBB17, 0x1B0E, 0x11D0, {0xBA, 0x22, 0xBA, 0xB5, 0x4A, 0xB5, 0x7B, 0x5C}};

// The _clsOnd function table after the inherited functions: entry i is position i + 1, table index i +
// kInheritedFunctions. A client compiled with these DISPIDs keeps working against a rebuilt server. The table
// and the members below are expanded from the interface definition (ondrel/clsOnd_functions.inc).
struct FunctionEntry {
  const char* name;
  InvokeKind kind;
  int32_t dispid;
};
inline constexpr int kInheritedFunctions = ONDREL_CLSOND_INHERITED;
inline constexpr FunctionEntry kClsOndFunctions[ONDREL_CLSOND_FUNCTIONS] = {
#define ONDREL_PROPGET(Name, Type, Dispid, Slot) {#Name, platform::kInvokePropertyGet, Dispid},
#define ONDREL_PROPPUT(Name, Type, Dispid, Slot) {#Name, platform::kInvokePropertyPut, Dispid},
#define ONDREL_METHOD(Name, Dispid, Slot) {#Name, platform::kInvokeMethod, Dispid},
#define ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot) {#Name, platform::kInvokeMethod, Dispid},
#define ONDREL_METHOD_RET(Name, Type, Dispid, Slot) {#Name, platform::kInvokeMethod, Dispid},
#define ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot) \
  {#Name, platform::kInvokeMethod, Dispid},
#include "ondrel/clsOnd_functions.inc"
};

// The C++ types of the automation types: a value of the definition's type T is a ValueOf<T>.
template <platform::VarType T>
using ValueOf = platform::CppType<T>;
namespace detail {
template <platform::VarType T>
inline constexpr bool kByValue = std::is_arithmetic_v<ValueOf<T>>;
}  // namespace detail
// How the wrappers take a value: numbers by value, strings by reference.
template <platform::VarType T>
using InArg = std::conditional_t<detail::kByValue<T>, ValueOf<T>, const ValueOf<T>&>;
// How the wrappers take a by-reference argument: a number comes back into the caller's variable; a string
// goes by copy (the object gives it back unchanged).
template <platform::VarType T>
using InOutArg = std::conditional_t<detail::kByValue<T>, ValueOf<T>&, const ValueOf<T>&>;

// Arguments of a late-bound call in declaration order; the last namedArgs.size() of them are passed by name
// with these parameter DISPIDs (from GetIDsOfNames). After the call, by-reference arguments hold their new
// values.
struct DispParams {
  std::vector<Variant> args;
  std::vector<int32_t> namedArgs;
};

// The automation dispatch interface: the three reference and interface functions, then the four dispatch
// ones.
class IDispatch {
 public:
  virtual HResult QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  // The last release ends the object: its server process unloads and ends before Release returns.
  virtual uint32_t Release() = 0;
  virtual HResult GetTypeInfoCount(uint32_t* count) = 0;
  // The type information of the object's class (library, class, default interface); owned by the object.
  virtual HResult GetTypeInfo(uint32_t index, uint32_t lcid, const platform::TypeLibrary** info) = 0;
  // Resolves a member name (and then its parameter names) without regard to case; hr::kUnknownName when one
  // does not resolve.
  virtual HResult GetIDsOfNames(const std::vector<std::string>& names, uint32_t lcid,
                                std::vector<int32_t>* dispids) = 0;
  // Calls a member by DISPID; flags are InvokeKind values. An error the object raises gives hr::kException
  // with excepInfo filled; a host failure gives its status (and excepInfo describes it).
  virtual HResult Invoke(int32_t dispid, uint32_t lcid, uint16_t flags, DispParams* params, Variant* result,
                         ErrorInfo* excepInfo, uint32_t* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

// The dual interface of clsOnd, functions in table order. A failing function returns the error's number and
// leaves number, source and description for GetErrorInfo.
class _clsOnd : public IDispatch {
 public:
#define ONDREL_PROPGET(Name, Type, Dispid, Slot) \
  virtual HResult Get##Name(ValueOf<platform::VarType::Type>* value) = 0;
#define ONDREL_PROPPUT(Name, Type, Dispid, Slot) \
  virtual HResult Let##Name(ValueOf<platform::VarType::Type>* value) = 0;
#define ONDREL_METHOD(Name, Dispid, Slot) virtual HResult Name() = 0;
#define ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot) \
  virtual HResult Name(ValueOf<platform::VarType::Type>* Param) = 0;
#define ONDREL_METHOD_RET(Name, Type, Dispid, Slot) \
  virtual HResult Name(ValueOf<platform::VarType::Type>* result) = 0;
#define ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot) \
  virtual HResult Name(ValueOf<platform::VarType::InType> Param,      \
                       ValueOf<platform::VarType::Type>* result) = 0;
#include "ondrel/clsOnd_functions.inc"

 protected:
  ~_clsOnd() = default;
};

// Starts a fresh server process for an object of the class ("Ondrel.clsOnd" or "{CLSID}").
HResult CreateObject(const std::string& progIdOrClsid, IDispatch** object);
HResult CreateObject(const std::string& progIdOrClsid, _clsOnd** object);
// The error information of the calling thread's last failed call; false when there is none.
bool GetErrorInfo(ErrorInfo* info);
// The registry file in which this client finds the class.
std::string RegistryPath(const std::string& progIdOrClsid = kProgId);

namespace detail {
// Adds a registry to search after the user's. A program built against the CMake package Ondrel gets the
// package's registry added before main() by including this header.
bool AddPackageRegistry(const char* path);
#ifdef ONDREL_PACKAGE_REGISTRY
inline const bool kPackageRegistryAdded = AddPackageRegistry(ONDREL_PACKAGE_REGISTRY);
#endif
}  // namespace detail
// The process id of the server serving an object made by CreateObject (-1 for another object).
pid_t ServerProcessId(IDispatch* object);

// Late-bound calls that throw AutomationError (number, source, description).
class Dispatch {
 public:
  static Dispatch Create(const std::string& progIdOrClsid = kProgId);
  explicit Dispatch(IDispatch* object) : m_object(object) {}  // takes over one reference
  Dispatch(Dispatch&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  Dispatch& operator=(Dispatch&& other) noexcept;
  ~Dispatch() { Release(); }

  int32_t DispidOf(const std::string& name) const;
  Variant Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args);
  Variant Get(const std::string& name);
  void Put(const std::string& name, const Variant& value);
  // A method call; by-reference arguments come back in args.
  Variant Call(const std::string& name, std::vector<Variant>& args);
  Variant Call(const std::string& name) {
    std::vector<Variant> none;
    return Call(name, none);
  }
  void Release();
  IDispatch* Get() const { return m_object; }

 private:
  IDispatch* m_object = nullptr;
};

// Early-bound calls through _clsOnd that throw AutomationError; member names as on the link engine.
class Link {
 public:
  static Link Create(const std::string& progIdOrClsid = kProgId);
  explicit Link(_clsOnd* object) : m_object(object) {}  // takes over one reference
  Link(Link&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  Link& operator=(Link&& other) noexcept;
  ~Link() { Release(); }

  // Every member of the interface: a property's Get as Name() and its Let as LetName(value); a method by its
  // name. A by-reference number (the connection speed of ConnectDialUp and WaitForCall) is stored into the
  // caller's variable when the call succeeds; a failure leaves it unchanged.
#define ONDREL_PROPGET(Name, Type, Dispid, Slot) ValueOf<platform::VarType::Type> Name() const;
#define ONDREL_PROPPUT(Name, Type, Dispid, Slot) void Let##Name(InArg<platform::VarType::Type> value);
#define ONDREL_METHOD(Name, Dispid, Slot) void Name();
#define ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot) void Name(InOutArg<platform::VarType::Type> Param);
#define ONDREL_METHOD_RET(Name, Type, Dispid, Slot) ValueOf<platform::VarType::Type> Name();
#define ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot) \
  ValueOf<platform::VarType::Type> Name(ValueOf<platform::VarType::InType> Param);
#include "ondrel/clsOnd_functions.inc"

  // Ends the object and its server process (also done by the destructor).
  void Release();
  _clsOnd* Get() const {
    return m_object;
  }
  pid_t ServerPid() const;

 private:
  // The object; a released Link throws the disconnected-object error.
  _clsOnd* Object() const;
  _clsOnd* m_object = nullptr;
};

}  // namespace ondrel
