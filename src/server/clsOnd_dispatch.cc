/*
 * Routes the host's calls on the _clsOnd interface to the clsOnd members through a table built
 * once from the same definition list that clsOnd is expanded from. Each entry holds the member's
 * name and invocation kind and two functions. The call function converts the host's arguments to
 * C++ types, calls the member and wraps its result. The later function hands the member a callback
 * when the engine answers it afterwards. EntryOf turns a FuncDesc's table index into an entry and
 * checks that its name and kind agree, and both Call and CallLater go through it. Whether an
 * entry's call or later does anything is settled at compile time by requires-expressions against
 * the member overloads that frmOnd offers.
 */
#include "server/clsOnd_dispatch.h"

#include <exception>
#include <functional>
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
  // The branch is chosen at compile time, so each instantiation holds only the Variant constructor
  // that matches T; an I2 member's int16 result becomes Variant::I2, for example.
  if constexpr (T == VarType::I2) return Variant::I2(value);
  if constexpr (T == VarType::I4) return Variant::I4(value);
  if constexpr (T == VarType::Bstr) return Variant::Str(value);
}

template <VarType T>
CppType<T> Unwrap(const Variant& value) {
  // The host has already converted the argument to the parameter's type, so the accessor for T
  // reads it without a further conversion.
  if constexpr (T == VarType::I2) return value.AsI2();
  if constexpr (T == VarType::I4) return value.AsI4();
  if constexpr (T == VarType::Bstr) return value.AsString();
}

// The later function of property gets, puts and methods that return a value. Returning false means
// the entry did not take the call as one answered afterwards.
bool NotLater(clsOnd&, std::vector<Variant>&, platform::DispatchTarget::Answer&) {
  return false;
}

}  // namespace

// Each entry calls its member at once (call), or, for a member the engine answers later, hands it the
// function that takes its answer (later, which returns whether it took the call). Which members are answered
// later is the engine's to say: the entry asks whether the member takes an answer function.
const std::array<clsOndDispatch::Entry, ONDREL_CLSOND_FUNCTIONS>& clsOndDispatch::Table() {
  using Answered = link::frmOnd::Answered;
  // This is a function-local static: it is built on first use and shared by every dispatcher. Each
  // macro expands to one brace-initialised Entry in the order of the .inc file, so position i is
  // the definition's i-th own function. In a method's lambdas, `requires` tests which overload
  // frmOnd offers through clsOnd's forwarding template. If the member takes an Answered function,
  // only later acts and call does nothing. If it does not, later returns false and call runs the
  // member.
  static const std::array<Entry, ONDREL_CLSOND_FUNCTIONS> table = {{
#define ONDREL_PROPGET(Name, Type, Dispid, Slot) \
  {#Name, kInvokePropertyGet, [](clsOnd& o, Args&) { return Wrap<VarType::Type>(o.Name()); }, NotLater},
#define ONDREL_PROPPUT(Name, Type, Dispid, Slot) \
  {#Name, kInvokePropertyPut,                    \
   [](clsOnd& o, Args& a) {                      \
     o.Let##Name(Unwrap<VarType::Type>(a[0]));   \
     return Variant();                           \
   },                                            \
   NotLater},
#define ONDREL_METHOD(Name, Dispid, Slot)                                        \
  {#Name, kInvokeMethod,                                                         \
   [](auto& o, Args&) {                                                          \
     if constexpr (requires { o.Name(); }) o.Name();                             \
     return Variant();                                                           \
   },                                                                            \
   [](auto& o, Args&, Answer& answer) {                                          \
     if constexpr (requires { o.Name(Answered{}); }) {                           \
       o.Name([answer](std::exception_ptr error) { answer(Variant(), error); }); \
       return true;                                                              \
     }                                                                           \
     return false;                                                               \
   }},
  // The argument goes by reference: its value after the call goes back to the client. A member answered
  // later either answers its new value or takes the argument in.
#define ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot)                                 \
  {#Name, kInvokeMethod,                                                                   \
   [](auto& o, Args& a) {                                                                  \
     if constexpr (requires(CppType<VarType::Type> & p) { o.Name(p); }) {                  \
       CppType<VarType::Type> Param = Unwrap<VarType::Type>(a[0]);                         \
       o.Name(Param);                                                                      \
       a[0] = Wrap<VarType::Type>(Param);                                                  \
     }                                                                                     \
     return Variant();                                                                     \
   },                                                                                      \
   [](auto& o, Args& a, Answer& answer) {                                                  \
     using Value = CppType<VarType::Type>;                                                 \
     using ValueAnswer = std::function<void(Value, std::exception_ptr)>;                   \
     if constexpr (requires { o.Name(ValueAnswer{}); }) {                                  \
       o.Name([&a, answer](Value Param, std::exception_ptr error) {                        \
         if (!error) a[0] = Wrap<VarType::Type>(Param);                                    \
         answer(Variant(), error);                                                         \
       });                                                                                 \
       return true;                                                                        \
     } else if constexpr (requires { o.Name(Unwrap<VarType::Type>(a[0]), Answered{}); }) { \
       o.Name(Unwrap<VarType::Type>(a[0]),                                                 \
              [answer](std::exception_ptr error) { answer(Variant(), error); });           \
       return true;                                                                        \
     }                                                                                     \
     return false;                                                                         \
   }},
#define ONDREL_METHOD_RET(Name, Type, Dispid, Slot) \
  {#Name, kInvokeMethod, [](clsOnd& o, Args&) { return Wrap<VarType::Type>(o.Name()); }, NotLater},
#define ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot)                          \
  {#Name, kInvokeMethod,                                                                       \
   [](auto& o, Args& a) {                                                                      \
     if constexpr (requires { o.Name(Unwrap<VarType::InType>(a[0])); })                        \
       return Wrap<VarType::Type>(o.Name(Unwrap<VarType::InType>(a[0])));                      \
     return Variant();                                                                         \
   },                                                                                          \
   [](auto& o, Args& a, Answer& answer) {                                                      \
     using Value = CppType<VarType::Type>;                                                     \
     using ValueAnswer = std::function<void(Value, std::exception_ptr)>;                       \
     if constexpr (requires { o.Name(Unwrap<VarType::InType>(a[0]), ValueAnswer{}); }) {       \
       o.Name(Unwrap<VarType::InType>(a[0]), [answer](Value value, std::exception_ptr error) { \
         answer(error ? Variant() : Wrap<VarType::Type>(value), error);                        \
       });                                                                                     \
       return true;                                                                            \
     }                                                                                         \
     return false;                                                                             \
   }},
#include "ondrel/clsOnd_functions.inc"
  }};
  // A reference into the static array; it stays valid for the life of the process.
  return table;
}

const clsOndDispatch::Entry& clsOndDispatch::EntryOf(const platform::FuncDesc& function) {
  // If ONDREL_CLSOND_INHERITED were 7, table index 9 would select entry 2. Index 5 would give -2
  // and be refused, as would any index at or past the table's size.
  const int index = function.tableIndex - ONDREL_CLSOND_INHERITED;
  if (index < 0 || index >= static_cast<int>(Table().size())) {
    throw platform::RuntimeError(platform::rt::kSubscriptOutOfRange);
  }
  // The index has been checked as non-negative above, so the cast to size_t cannot wrap.
  const Entry& entry = Table()[static_cast<size_t>(index)];
  // The host resolved the call against the type information this table was expanded from; a mismatch would
  // be a build fault, never a client's.
  if (function.name != entry.name || function.kind != entry.kind)
    throw std::logic_error("function table mismatch");
  return entry;
}

Variant clsOndDispatch::Call(const platform::FuncDesc& function, Args& args) {
  // The call runs synchronously. A by-reference argument is written back into args in place, so
  // the host reads its new value from args once this returns.
  return EntryOf(function).call(m_object, args);
}

bool clsOndDispatch::CallLater(const platform::FuncDesc& function, Args& args, Answer answer) {
  // answer is copied into the callback that later hands to the member, so it outlives this call. A
  // false return means the member takes no answer function and nothing was called. The REF
  // variant's callback writes the new value through a reference to args, so args must still exist
  // when the engine answers.
  return EntryOf(function).later(m_object, args, answer);
}

}  // namespace ondrel::server
