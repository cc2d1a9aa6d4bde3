// clsOnd: the one class clients create. It holds no state: every member calls the member of the same name on
// the process's frmOnd and passes results, answers and errors back unchanged. The members are expanded from
// the interface definition's function table, so a member of the definition needs only its engine member.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "link/frmOnd.h"
#include "platform/automation/typelib.h"

namespace ondrel::server {

using platform::ByteString;
using platform::CppType;
using platform::VarType;

// A value passed in: numbers by value, strings by reference.
template <VarType T>
using InArg = std::conditional_t<std::is_arithmetic_v<CppType<T>>, CppType<T>, const CppType<T>&>;

class clsOnd {
 public:
  explicit clsOnd(link::frmOnd& form) : m_form(form) {}

#define ONDREL_PROPGET(Name, Type, Dispid, Slot) \
  CppType<VarType::Type> Name() const {          \
    return m_form.Name();                        \
  }
#define ONDREL_PROPPUT(Name, Type, Dispid, Slot) \
  void Let##Name(InArg<VarType::Type> value) {   \
    m_form.Let##Name(value);                     \
  }
  // A method goes to the engine's member of the same name as it is: at once, or with the function that takes
  // its answer when the engine answers it later.
#define ONDREL_FORWARD(Name)                                                                 \
  template <typename... A>                                                                   \
  auto Name(A&&... a)->decltype(std::declval<link::frmOnd&>().Name(std::forward<A>(a)...)) { \
    return m_form.Name(std::forward<A>(a)...);                                               \
  }
#define ONDREL_METHOD(Name, Dispid, Slot) ONDREL_FORWARD(Name)
#define ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot) ONDREL_FORWARD(Name)
#define ONDREL_METHOD_RET(Name, Type, Dispid, Slot) ONDREL_FORWARD(Name)
#define ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot) ONDREL_FORWARD(Name)
#include "ondrel/clsOnd_functions.inc"
#undef ONDREL_FORWARD

 private:
  link::frmOnd& m_form;
};

}  // namespace ondrel::server
