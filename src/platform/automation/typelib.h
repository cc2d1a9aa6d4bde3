// Type information of an automation library: the library, its dual interfaces with their function tables, and
// its creatable classes. It is read from an interface definition file (MIDL syntax, the subset Ondrel uses)
// so that the checked-in definition is the one source of identifiers, member order and DISPIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::platform {

// A 128-bit identifier, written {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  // Accepts the form with or without braces, hexadecimal digits in either case.
  static std::optional<Guid> Parse(std::string_view text);
  // Upper-case, with braces.
  std::string ToString() const;
  bool operator==(const Guid&) const = default;
};

// Well-known interface identifiers of the automation base interfaces.
extern const Guid kIidIUnknown;   // {00000000-0000-0000-C000-000000000046}
extern const Guid kIidIDispatch;  // {00020400-0000-0000-C000-000000000046}

// Automation types of parameters and results (the variant type codes).
enum class VarType : uint16_t { Empty = 0, Null = 1, I2 = 2, I4 = 3, Bstr = 8 };
const char* VarTypeName(VarType type);  // "short", "long", "BSTR"

// The C++ type that carries a value of each automation type, for the bindings expanded from the definition.
template <VarType>
struct CppTypeOf;
template <>
struct CppTypeOf<VarType::I2> {
  using type = int16_t;
};
template <>
struct CppTypeOf<VarType::I4> {
  using type = int32_t;
};
template <>
struct CppTypeOf<VarType::Bstr> {
  using type = std::string;
};
template <VarType T>
using CppType = typename CppTypeOf<T>::type;

// How a member is called. The values combine as flags in a dispatch call.
enum InvokeKind : uint16_t {
  kInvokeMethod = 1,
  kInvokePropertyGet = 2,
  kInvokePropertyPut = 4,
};

// Passing modes of a parameter (flags).
enum ParamFlags : uint16_t {
  kParamIn = 1,
  kParamOut = 2,
  kParamRetval = 8,
};

struct ParamDesc {
  std::string name;  // empty for a property's value and for a retval
  VarType type = VarType::Empty;
  bool byRef = false;
  uint16_t flags = 0;
  bool IsRetval() const { return (flags & kParamRetval) != 0; }
};

struct FuncDesc {
  std::string name;
  InvokeKind kind = kInvokeMethod;
  int32_t dispid = 0;
  int tableIndex = 0;  // position in the whole function table, the inherited functions counted from 0
  std::vector<ParamDesc> params;
  // The argument parameters, without the retval.
  size_t ArgCount() const;
  const ParamDesc* Retval() const;
};

struct InterfaceDesc {
  std::string name;
  Guid iid;
  uint16_t majorVersion = 0;
  uint16_t minorVersion = 0;
  std::string base;  // "IDispatch"
  int inheritedFunctions =
      0;  // 7 for IDispatch: QueryInterface, AddRef, Release, then the four dispatch ones
  bool odl = false;
  bool hidden = false;
  bool dual = false;
  bool nonextensible = false;
  bool oleautomation = false;
  std::vector<FuncDesc> functions;  // in table order

  // The function for a DISPID and one invoke kind, or nullptr.
  const FuncDesc* Find(int32_t dispid, InvokeKind kind) const;
  // The DISPID of a member, its name compared without regard to case.
  std::optional<int32_t> DispidOfName(std::string_view name) const;
  // Any function with this DISPID (the first in table order), or nullptr.
  const FuncDesc* FirstWithDispid(int32_t dispid) const;
};

struct CoclassDesc {
  std::string name;
  Guid clsid;
  uint16_t majorVersion = 0;
  uint16_t minorVersion = 0;
  bool creatable = true;
  std::string helpstring;
  std::string defaultInterface;
  std::vector<std::string> interfaces;
};

struct ImportedLibrary {
  std::string file;
  Guid libid;
  uint16_t majorVersion = 0;
  uint16_t minorVersion = 0;
};

struct TypeLibrary {
  std::string name;
  Guid libid;
  uint16_t majorVersion = 0;
  uint16_t minorVersion = 0;
  uint32_t lcid = 0;
  std::string helpstring;
  std::string helpfile;
  uint32_t helpcontext = 0;
  std::vector<ImportedLibrary> imports;
  std::vector<std::string> typeNames;  // every type in declaration order
  std::vector<InterfaceDesc> interfaces;
  std::vector<CoclassDesc> coclasses;

  const InterfaceDesc* FindInterface(std::string_view name) const;
  const CoclassDesc* FindCoclass(std::string_view name) const;
  // The default interface of a class, or nullptr.
  const InterfaceDesc* DefaultInterface(const CoclassDesc& coclass) const;
};

class TypeLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a definition; a syntax or consistency fault throws TypeLibraryError naming the line.
TypeLibrary ParseTypeLibrary(std::string_view idl);

// Case-insensitive comparison of ASCII names, as the dispatch interface resolves them.
bool NamesEqual(std::string_view a, std::string_view b);

}  // namespace ondrel::platform
