// clsOnd: the one class clients create. It holds no state: every member calls the member of the same name on
// the process's frmOnd and passes results and errors back unchanged.
#pragma once

#include <cstdint>

#include "link/frmOnd.h"

namespace ondrel::server {

using platform::ByteString;

class clsOnd {
 public:
  explicit clsOnd(link::frmOnd& form) : m_form(form) {}

  int16_t Port() const { return m_form.Port(); }
  void LetPort(int16_t value) { m_form.LetPort(value); }
  int32_t Speed() const { return m_form.Speed(); }
  void LetSpeed(int32_t value) { m_form.LetSpeed(value); }
  ByteString Prefix() const { return m_form.Prefix(); }
  void LetPrefix(const ByteString& value) { m_form.LetPrefix(value); }
  ByteString Dial() const { return m_form.Dial(); }
  void LetDial(const ByteString& value) { m_form.LetDial(value); }
  ByteString DialType() const { return m_form.DialType(); }
  void LetDialType(const ByteString& value) { m_form.LetDialType(value); }
  ByteString EchoOff() const { return m_form.EchoOff(); }
  void LetEchoOff(const ByteString& value) { m_form.LetEchoOff(value); }
  ByteString Escape() const { return m_form.Escape(); }
  void LetEscape(const ByteString& value) { m_form.LetEscape(value); }
  ByteString HangUp() const { return m_form.HangUp(); }
  void LetHangUp(const ByteString& value) { m_form.LetHangUp(value); }
  ByteString AutoAnswer() const { return m_form.AutoAnswer(); }
  void LetAutoAnswer(const ByteString& value) { m_form.LetAutoAnswer(value); }
  ByteString EnableResponse() const { return m_form.EnableResponse(); }
  void LetEnableResponse(const ByteString& value) { m_form.LetEnableResponse(value); }
  ByteString VerboseResponse() const { return m_form.VerboseResponse(); }
  void LetVerboseResponse(const ByteString& value) { m_form.LetVerboseResponse(value); }
  ByteString ResultCodes() const { return m_form.ResultCodes(); }
  void LetResultCodes(const ByteString& value) { m_form.LetResultCodes(value); }
  ByteString CarrierDetection() const { return m_form.CarrierDetection(); }
  void LetCarrierDetection(const ByteString& value) { m_form.LetCarrierDetection(value); }
  ByteString DTRControl() const { return m_form.DTRControl(); }
  void LetDTRControl(const ByteString& value) { m_form.LetDTRControl(value); }
  ByteString HardwareFlowControl() const { return m_form.HardwareFlowControl(); }
  void LetHardwareFlowControl(const ByteString& value) { m_form.LetHardwareFlowControl(value); }
  ByteString AdditionalCommands() const { return m_form.AdditionalCommands(); }
  void LetAdditionalCommands(const ByteString& value) { m_form.LetAdditionalCommands(value); }
  ByteString PhoneNumber() const { return m_form.PhoneNumber(); }
  void LetPhoneNumber(const ByteString& value) { m_form.LetPhoneNumber(value); }
  int16_t TimeOut() const { return m_form.TimeOut(); }
  void LetTimeOut(int16_t value) { m_form.LetTimeOut(value); }
  ByteString TitleBar() const { return m_form.TitleBar(); }
  void LetTitleBar(const ByteString& value) { m_form.LetTitleBar(value); }

  void ConnectDialUp(int32_t& modembaud) { m_form.ConnectDialUp(modembaud); }
  void SendPacket(const ByteString& p) { m_form.SendPacket(p); }
  ByteString GetPacket() { return m_form.GetPacket(); }
  void Disconnect() { m_form.Disconnect(); }
  // Public and callable; does nothing.
  void Class_Initialize() {}
  void WaitForCall(int32_t& modembaud) { m_form.WaitForCall(modembaud); }
  void ConfigureModem() { m_form.ConfigureModem(); }
  void ConnectDirect() { m_form.ConnectDirect(); }

 private:
  link::frmOnd& m_form;
};

}  // namespace ondrel::server
