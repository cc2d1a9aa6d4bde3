// clsOnd: the one class clients create. It holds no state: every member calls the member of the same name on
// the process's frmOnd and passes results and errors back unchanged. The members are expanded from the
// interface definition's function table, so a member of the definition needs only its engine member.
#pragma once

#include <cstdint>
#include <type_traits>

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
#define ONDREL_METHOD(Name, Dispid, Slot) \
  void Name() {                           \
    m_form.Name();                        \
  }
#define ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot) \
  void Name(CppType<VarType::Type>& Param) {               \
    m_form.Name(Param);                                    \
  }
#define ONDREL_METHOD_RET(Name, Type, Dispid, Slot) \
  CppType<VarType::Type> Name() {                   \
    return m_form.Name();                           \
  }
#define ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot) \
  CppType<VarType::Type> Name(CppType<VarType::InType> Param) {       \
    return m_form.Name(Param);                                        \
  }
#include "ondrel/clsOnd_functions.inc"

  // WaitPacket for the server's channel: answered later, holding nothing up meanwhile.
  void WaitPacketLater(int32_t timeOut, link::frmOnd::PacketAnswer done) {
    m_form.WaitPacketLater(timeOut, std::move(done));
  }

 private:
  link::frmOnd& m_form;
};

}  // namespace ondrel::server
