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
// The class is found in the first registry that defines it (platform/registry.h): $ONDREL_REGISTRY,
// ~/.config/ondrel/registry, <prefix>/share/ondrel/registry beside a program installed in <prefix>/bin, the
// registry of the package the program was built against (its CMake package passes the path, wherever the
// package now lies; in the source tree, the build tree's ondrel-registry), /usr/local/share/ondrel/registry,
// /usr/share/ondrel/registry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation.h"
#include "platform/channel.h"
#include "platform/typelib.h"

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

// The _clsOnd function table after the seven inherited functions: entry i is position i + 1, table index i
// + 7. A client compiled with these DISPIDs keeps working against a rebuilt server.
struct FunctionEntry {
  const char* name;
  InvokeKind kind;
  int32_t dispid;
};
inline constexpr int kInheritedFunctions = 7;
inline constexpr FunctionEntry kClsOndFunctions[46] = {
    {"Port", platform::kInvokePropertyGet, 0x6803001C},                 // 1
    {"Port", platform::kInvokePropertyPut, 0x6803001C},                 // 2
    {"Speed", platform::kInvokePropertyGet, 0x68030024},                // 3
    {"Speed", platform::kInvokePropertyPut, 0x68030024},                // 4
    {"Prefix", platform::kInvokePropertyGet, 0x6803002C},               // 5
    {"Prefix", platform::kInvokePropertyPut, 0x6803002C},               // 6
    {"Dial", platform::kInvokePropertyGet, 0x68030034},                 // 7
    {"Dial", platform::kInvokePropertyPut, 0x68030034},                 // 8
    {"DialType", platform::kInvokePropertyGet, 0x6803003C},             // 9
    {"DialType", platform::kInvokePropertyPut, 0x6803003C},             // 10
    {"EchoOff", platform::kInvokePropertyGet, 0x68030044},              // 11
    {"EchoOff", platform::kInvokePropertyPut, 0x68030044},              // 12
    {"Escape", platform::kInvokePropertyGet, 0x6803004C},               // 13
    {"Escape", platform::kInvokePropertyPut, 0x6803004C},               // 14
    {"HangUp", platform::kInvokePropertyGet, 0x68030054},               // 15
    {"HangUp", platform::kInvokePropertyPut, 0x68030054},               // 16
    {"AutoAnswer", platform::kInvokePropertyGet, 0x6803005C},           // 17
    {"AutoAnswer", platform::kInvokePropertyPut, 0x6803005C},           // 18
    {"EnableResponse", platform::kInvokePropertyGet, 0x68030064},       // 19
    {"EnableResponse", platform::kInvokePropertyPut, 0x68030064},       // 20
    {"VerboseResponse", platform::kInvokePropertyGet, 0x6803006C},      // 21
    {"VerboseResponse", platform::kInvokePropertyPut, 0x6803006C},      // 22
    {"ResultCodes", platform::kInvokePropertyGet, 0x68030074},          // 23
    {"ResultCodes", platform::kInvokePropertyPut, 0x68030074},          // 24
    {"CarrierDetection", platform::kInvokePropertyGet, 0x6803007C},     // 25
    {"CarrierDetection", platform::kInvokePropertyPut, 0x6803007C},     // 26
    {"DTRControl", platform::kInvokePropertyGet, 0x68030084},           // 27
    {"DTRControl", platform::kInvokePropertyPut, 0x68030084},           // 28
    {"HardwareFlowControl", platform::kInvokePropertyGet, 0x6803008C},  // 29
    {"HardwareFlowControl", platform::kInvokePropertyPut, 0x6803008C},  // 30
    {"AdditionalCommands", platform::kInvokePropertyGet, 0x68030094},   // 31
    {"AdditionalCommands", platform::kInvokePropertyPut, 0x68030094},   // 32
    {"PhoneNumber", platform::kInvokePropertyGet, 0x6803009C},          // 33
    {"PhoneNumber", platform::kInvokePropertyPut, 0x6803009C},          // 34
    {"TimeOut", platform::kInvokePropertyGet, 0x680300A4},              // 35
    {"TimeOut", platform::kInvokePropertyPut, 0x680300A4},              // 36
    {"ConnectDialUp", platform::kInvokeMethod, 0x600300AC},             // 37
    {"SendPacket", platform::kInvokeMethod, 0x600300B0},                // 38
    {"GetPacket", platform::kInvokeMethod, 0x600300B4},                 // 39
    {"Disconnect", platform::kInvokeMethod, 0x600300B8},                // 40
    {"Class_Initialize", platform::kInvokeMethod, 0x600300BC},          // 41
    {"WaitForCall", platform::kInvokeMethod, 0x600300C0},               // 42
    {"ConfigureModem", platform::kInvokeMethod, 0x600300C4},            // 43
    {"ConnectDirect", platform::kInvokeMethod, 0x600300C8},             // 44
    {"TitleBar", platform::kInvokePropertyGet, 0x680300CC},             // 45
    {"TitleBar", platform::kInvokePropertyPut, 0x680300CC},             // 46
};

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
  virtual HResult GetPort(int16_t* value) = 0;
  virtual HResult LetPort(int16_t* value) = 0;
  virtual HResult GetSpeed(int32_t* value) = 0;
  virtual HResult LetSpeed(int32_t* value) = 0;
  virtual HResult GetPrefix(std::string* value) = 0;
  virtual HResult LetPrefix(std::string* value) = 0;
  virtual HResult GetDial(std::string* value) = 0;
  virtual HResult LetDial(std::string* value) = 0;
  virtual HResult GetDialType(std::string* value) = 0;
  virtual HResult LetDialType(std::string* value) = 0;
  virtual HResult GetEchoOff(std::string* value) = 0;
  virtual HResult LetEchoOff(std::string* value) = 0;
  virtual HResult GetEscape(std::string* value) = 0;
  virtual HResult LetEscape(std::string* value) = 0;
  virtual HResult GetHangUp(std::string* value) = 0;
  virtual HResult LetHangUp(std::string* value) = 0;
  virtual HResult GetAutoAnswer(std::string* value) = 0;
  virtual HResult LetAutoAnswer(std::string* value) = 0;
  virtual HResult GetEnableResponse(std::string* value) = 0;
  virtual HResult LetEnableResponse(std::string* value) = 0;
  virtual HResult GetVerboseResponse(std::string* value) = 0;
  virtual HResult LetVerboseResponse(std::string* value) = 0;
  virtual HResult GetResultCodes(std::string* value) = 0;
  virtual HResult LetResultCodes(std::string* value) = 0;
  virtual HResult GetCarrierDetection(std::string* value) = 0;
  virtual HResult LetCarrierDetection(std::string* value) = 0;
  virtual HResult GetDTRControl(std::string* value) = 0;
  virtual HResult LetDTRControl(std::string* value) = 0;
  virtual HResult GetHardwareFlowControl(std::string* value) = 0;
  virtual HResult LetHardwareFlowControl(std::string* value) = 0;
  virtual HResult GetAdditionalCommands(std::string* value) = 0;
  virtual HResult LetAdditionalCommands(std::string* value) = 0;
  virtual HResult GetPhoneNumber(std::string* value) = 0;
  virtual HResult LetPhoneNumber(std::string* value) = 0;
  virtual HResult GetTimeOut(int16_t* value) = 0;
  virtual HResult LetTimeOut(int16_t* value) = 0;
  virtual HResult ConnectDialUp(int32_t* modembaud) = 0;
  virtual HResult SendPacket(std::string* p) = 0;
  virtual HResult GetPacket(std::string* result) = 0;
  virtual HResult Disconnect() = 0;
  virtual HResult Class_Initialize() = 0;
  virtual HResult WaitForCall(int32_t* modembaud) = 0;
  virtual HResult ConfigureModem() = 0;
  virtual HResult ConnectDirect() = 0;
  virtual HResult GetTitleBar(std::string* value) = 0;
  virtual HResult LetTitleBar(std::string* value) = 0;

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

  int16_t Port() const;
  void LetPort(int16_t value);
  int32_t Speed() const;
  void LetSpeed(int32_t value);
  std::string Prefix() const;
  void LetPrefix(const std::string& value);
  std::string Dial() const;
  void LetDial(const std::string& value);
  std::string DialType() const;
  void LetDialType(const std::string& value);
  std::string EchoOff() const;
  void LetEchoOff(const std::string& value);
  std::string Escape() const;
  void LetEscape(const std::string& value);
  std::string HangUp() const;
  void LetHangUp(const std::string& value);
  std::string AutoAnswer() const;
  void LetAutoAnswer(const std::string& value);
  std::string EnableResponse() const;
  void LetEnableResponse(const std::string& value);
  std::string VerboseResponse() const;
  void LetVerboseResponse(const std::string& value);
  std::string ResultCodes() const;
  void LetResultCodes(const std::string& value);
  std::string CarrierDetection() const;
  void LetCarrierDetection(const std::string& value);
  std::string DTRControl() const;
  void LetDTRControl(const std::string& value);
  std::string HardwareFlowControl() const;
  void LetHardwareFlowControl(const std::string& value);
  std::string AdditionalCommands() const;
  void LetAdditionalCommands(const std::string& value);
  std::string PhoneNumber() const;
  void LetPhoneNumber(const std::string& value);
  int16_t TimeOut() const;
  void LetTimeOut(int16_t value);
  std::string TitleBar() const;
  void LetTitleBar(const std::string& value);

  void ConnectDirect();
  // The connection speed is stored into modembaud when the call succeeds; a failure leaves it unchanged.
  void ConnectDialUp(int32_t& modembaud);
  void WaitForCall(int32_t& modembaud);
  void SendPacket(const std::string& p);
  std::string GetPacket();
  void Disconnect();
  void ConfigureModem();
  void Class_Initialize();

  // Ends the object and its server process (also done by the destructor).
  void Release();
  _clsOnd* Get() const { return m_object; }
  pid_t ServerPid() const;

 private:
  // The object; a released Link throws the disconnected-object error.
  _clsOnd* Object() const;
  _clsOnd* m_object = nullptr;
};

}  // namespace ondrel
