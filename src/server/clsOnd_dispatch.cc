#include "server/clsOnd_dispatch.h"

#include <stdexcept>

namespace ondrel::server {

using platform::kInvokeMethod;
using platform::kInvokePropertyGet;
using platform::kInvokePropertyPut;
using platform::Variant;

namespace {

// Between the host's values (already converted to the parameter's type) and the members' C++ types.
template <VarType T>
Variant Wrap(const CppType<T>& value) {
  if constexpr (T == VarType::I2) return Variant::I2(value);
  if constexpr (T == VarType::I4) return Variant::I4(value);
  if constexpr (T == VarType::Bstr) return Variant::Str(value);
}

template <VarType T>
CppType<T> Unwrap(const Variant& value) {
  if constexpr (T == VarType::I2) return value.AsI2();
  if constexpr (T == VarType::I4) return value.AsI4();
  if constexpr (T == VarType::Bstr) return value.AsString();
}

}  // namespace

const std::array<clsOndDispatch::Entry, ONDREL_CLSOND_FUNCTIONS>& clsOndDispatch::Table() {
  static const std::array<Entry, ONDREL_CLSOND_FUNCTIONS> table = {{
#define ONDREL_PROPGET(Name, Type, Dispid, Slot) \
  {#Name, kInvokePropertyGet, [](clsOnd& o, Args&) { return Wrap<VarType::Type>(o.Name()); }},
#define ONDREL_PROPPUT(Name, Type, Dispid, Slot)       \
  {#Name, kInvokePropertyPut, [](clsOnd& o, Args& a) { \
     o.Let##Name(Unwrap<VarType::Type>(a[0]));         \
     return Variant();                                 \
   }},
#define ONDREL_METHOD(Name, Dispid, Slot)       \
  {#Name, kInvokeMethod, [](clsOnd& o, Args&) { \
     o.Name();                                  \
     return Variant();                          \
   }},
  // The argument goes by reference: its value after the call goes back to the client.
#define ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot)       \
  {#Name, kInvokeMethod, [](clsOnd& o, Args& a) {                \
     CppType<VarType::Type> Param = Unwrap<VarType::Type>(a[0]); \
     o.Name(Param);                                              \
     a[0] = Wrap<VarType::Type>(Param);                          \
     return Variant();                                           \
   }},
#define ONDREL_METHOD_RET(Name, Type, Dispid, Slot) \
  {#Name, kInvokeMethod, [](clsOnd& o, Args&) { return Wrap<VarType::Type>(o.Name()); }},
#define ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot) \
  {#Name, kInvokeMethod,                                              \
   [](clsOnd& o, Args& a) { return Wrap<VarType::Type>(o.Name(Unwrap<VarType::InType>(a[0]))); }},
#include "ondrel/clsOnd_functions.inc"
  }};
  return table;
}

Variant clsOndDispatch::Call(const platform::FuncDesc& function, Args& args) {
  const int index = function.tableIndex - ONDREL_CLSOND_INHERITED;
  if (index < 0 || index >= static_cast<int>(Table().size())) {
    throw platform::RuntimeError(platform::rt::kSubscriptOutOfRange);
  }
  const Entry& entry = Table()[static_cast<size_t>(index)];
  // The host resolved the call against the type information this table was expanded from; a mismatch would
  // be a build fault, never a client's.
  if (function.name != entry.name || function.kind != entry.kind)
    throw std::logic_error("function table mismatch");
  return entry.call(m_object, args);
}

bool clsOndDispatch::CallLater(const platform::FuncDesc& function, Args& args, Answer answer) {
  if (function.name != "WaitPacket" || function.kind != kInvokeMethod || args.size() != 1) return false;
  m_object.WaitPacketLater(args[0].AsI4(),
                           [answer = std::move(answer)](ByteString packet, std::exception_ptr error) {
                             answer(error ? Variant() : Variant::Str(packet), error);
                           });
  return true;
}

}  // namespace ondrel::server
