#include "server/clsOnd_dispatch.h"

#include <stdexcept>

namespace ondrel::server {

using platform::kInvokeMethod;
using platform::kInvokePropertyGet;
using platform::kInvokePropertyPut;
using platform::Variant;

const std::array<clsOndDispatch::Entry, 46>& clsOndDispatch::Table() {
  static const std::array<Entry, 46> table = {{
    {"Port", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::I2(o.Port()); }},
    {"Port", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetPort(a[0].AsI2()); return Variant(); }},
    {"Speed", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::I4(o.Speed()); }},
    {"Speed", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetSpeed(a[0].AsI4()); return Variant(); }},
    {"Prefix", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.Prefix()); }},
    {"Prefix", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetPrefix(a[0].AsString()); return Variant(); }},
    {"Dial", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.Dial()); }},
    {"Dial", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetDial(a[0].AsString()); return Variant(); }},
    {"DialType", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.DialType()); }},
    {"DialType", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetDialType(a[0].AsString()); return Variant(); }},
    {"EchoOff", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.EchoOff()); }},
    {"EchoOff", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetEchoOff(a[0].AsString()); return Variant(); }},
    {"Escape", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.Escape()); }},
    {"Escape", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetEscape(a[0].AsString()); return Variant(); }},
    {"HangUp", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.HangUp()); }},
    {"HangUp", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetHangUp(a[0].AsString()); return Variant(); }},
    {"AutoAnswer", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.AutoAnswer()); }},
    {"AutoAnswer", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetAutoAnswer(a[0].AsString()); return Variant(); }},
    {"EnableResponse", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.EnableResponse()); }},
    {"EnableResponse", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetEnableResponse(a[0].AsString()); return Variant(); }},
    {"VerboseResponse", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.VerboseResponse()); }},
    {"VerboseResponse", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetVerboseResponse(a[0].AsString()); return Variant(); }},
    {"ResultCodes", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.ResultCodes()); }},
    {"ResultCodes", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetResultCodes(a[0].AsString()); return Variant(); }},
    {"CarrierDetection", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.CarrierDetection()); }},
    {"CarrierDetection", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetCarrierDetection(a[0].AsString()); return Variant(); }},
    {"DTRControl", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.DTRControl()); }},
    {"DTRControl", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetDTRControl(a[0].AsString()); return Variant(); }},
    {"HardwareFlowControl", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.HardwareFlowControl()); }},
    {"HardwareFlowControl", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetHardwareFlowControl(a[0].AsString()); return Variant(); }},
    {"AdditionalCommands", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.AdditionalCommands()); }},
    {"AdditionalCommands", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetAdditionalCommands(a[0].AsString()); return Variant(); }},
    {"PhoneNumber", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.PhoneNumber()); }},
    {"PhoneNumber", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetPhoneNumber(a[0].AsString()); return Variant(); }},
    {"TimeOut", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::I2(o.TimeOut()); }},
    {"TimeOut", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetTimeOut(a[0].AsI2()); return Variant(); }},
    {"ConnectDialUp", kInvokeMethod,
     [](clsOnd& o, Args& a) {
       int32_t modembaud = a[0].AsI4();
       o.ConnectDialUp(modembaud);
       a[0] = Variant::I4(modembaud);
       return Variant();
     }},
    {"SendPacket", kInvokeMethod, [](clsOnd& o, Args& a) { o.SendPacket(a[0].AsString()); return Variant(); }},
    {"GetPacket", kInvokeMethod, [](clsOnd& o, Args&) { return Variant::Str(o.GetPacket()); }},
    {"Disconnect", kInvokeMethod, [](clsOnd& o, Args&) { o.Disconnect(); return Variant(); }},
    {"Class_Initialize", kInvokeMethod, [](clsOnd& o, Args&) { o.Class_Initialize(); return Variant(); }},
    {"WaitForCall", kInvokeMethod,
     [](clsOnd& o, Args& a) {
       int32_t modembaud = a[0].AsI4();
       o.WaitForCall(modembaud);
       a[0] = Variant::I4(modembaud);
       return Variant();
     }},
    {"ConfigureModem", kInvokeMethod, [](clsOnd& o, Args&) { o.ConfigureModem(); return Variant(); }},
    {"ConnectDirect", kInvokeMethod, [](clsOnd& o, Args&) { o.ConnectDirect(); return Variant(); }},
    {"TitleBar", kInvokePropertyGet, [](clsOnd& o, Args&) { return Variant::Str(o.TitleBar()); }},
    {"TitleBar", kInvokePropertyPut, [](clsOnd& o, Args& a) { o.LetTitleBar(a[0].AsString()); return Variant(); }},
  }};
  return table;
}

Variant clsOndDispatch::Call(const platform::FuncDesc& function, Args& args) {
  const int index = function.tableIndex - 7;
  if (index < 0 || index >= static_cast<int>(Table().size())) {
    throw platform::RuntimeError(platform::rt::kSubscriptOutOfRange);
  }
  const Entry& entry = Table()[static_cast<size_t>(index)];
  // The host resolved the call against the type information this table was checked against; a mismatch would
  // be a build fault, never a client's.
  if (function.name != entry.name || function.kind != entry.kind)
    throw std::logic_error("function table mismatch");
  return entry.call(m_object, args);
}

}  // namespace ondrel::server
