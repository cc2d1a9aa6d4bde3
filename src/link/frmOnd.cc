// Loading and unloading the engine, the configuration properties and the error reporter.
#include "link/frmOnd.h"

#include <cstdlib>
#include <string>

#include "link/frames.h"
#include "link/frmOnd_internal.h"

namespace ondrel::link {

using platform::AutomationError;

bool IsFatalError(int32_t n) {
  return (n >= 3 && n <= 51) || (n >= 91 && n <= 92) || n == 94 || n == 444 || (n >= 452 && n <= 453);
}

bool IsSerialPortError(int32_t n) {
  return n >= 8000 && n <= 8020;
}

EngineOptions TunedOptions() {
  EngineOptions options;
  options.ackEarly = true;
  options.ackWhenIdle = true;
  options.nakGapOnce = true;
  options.coalesceInput = true;
  options.enquireAtOnce = true;
  options.nakBrokenFrames = true;
  return options;
}

EngineOptions OptionsFromEnvironment() {
  const char* tuned = std::getenv("ONDREL_TUNED");
  return tuned && std::string(tuned) == "1" ? TunedOptions() : EngineOptions{};
}

frmOnd::frmOnd(platform::EventLoop& loop, serial::CommControl& comm, platform::StatusWindow& window,
               EngineOptions options)
    : m_loop(loop),
      m_comm(comm),
      m_window(window),
      m_options(options),
      m_tmrENQ(loop, 3000, [this] { tmrENQ_Timer(); }),
      m_tmrACK(loop, 1000, [this] { tmrACK_Timer(); }),
      m_nakHold(loop, 0, [this] { NakHoldExpired(); }) {
  for (int16_t i = 0; i < 4; ++i) {
    m_tmrFrame[i] = std::make_unique<platform::Timer>(loop, 10000, [this, i] { tmrFrame_Timer(i); });
  }
  m_comm.SetOnComm([this] { MSComm1_OnComm(); });
  m_window.SetOnCancel([this] { cmdCancel_Click(); });

  // Configuration defaults, assigned straight to the members without the setters' validation.
  m_port = 1;
  m_speed = 19200;
  m_prefix = "AT";
  m_dial = "D";
  m_dialType = "T";
  m_echoOff = "E0";
  m_escape = "+++";
  m_hangUp = "H0";
  m_autoAnswer = "S0=1";
  m_enableResponse = "Q0";
  m_verboseResponse = "V1";
  m_resultCodes = "X4";
  m_carrierDetection = "&C1";
  m_dtrControl = "&D2";
  m_hardwareFlowControl = "&K3";
  m_additionalCommands.clear();
  m_timeOut = 60;
  m_phoneNumber.clear();
}

frmOnd::~frmOnd() {
  // Unloading closes the port and stops every timer; no escape or hang-up goes to a modem.
  m_comm.SetOnComm(nullptr);
  m_window.SetOnCancel(nullptr);
  try {
    if (m_comm.PortOpen()) m_comm.SetPortOpen(false);
  } catch (...) {
  }
  m_tmrENQ.SetEnabled(false);
  m_tmrACK.SetEnabled(false);
  for (auto& t : m_tmrFrame) t->SetEnabled(false);
}

void frmOnd::LetPort(int16_t value) {
  Trapped([&] {
    if (value <= 0) Raise(kErrInvalidProperty);
    m_port = value;
  });
}

void frmOnd::LetSpeed(int32_t value) {
  Trapped([&] {
    if (value <= 0) Raise(kErrInvalidProperty);
    m_speed = value;
  });
}

void frmOnd::LetTimeOut(int16_t value) {
  Trapped([&] {
    if (value <= 0) Raise(kErrInvalidProperty);
    m_timeOut = value;
  });
}

void frmOnd::LetString(ByteString& member, const ByteString& value) {
  Trapped([&] {
    if (value.empty()) Raise(kErrInvalidProperty);
    member = value;
  });
}

void frmOnd::LetPrefix(const ByteString& value) {
  LetString(m_prefix, value);
}
void frmOnd::LetDial(const ByteString& value) {
  LetString(m_dial, value);
}
void frmOnd::LetDialType(const ByteString& value) {
  LetString(m_dialType, value);
}
void frmOnd::LetEchoOff(const ByteString& value) {
  LetString(m_echoOff, value);
}
void frmOnd::LetEscape(const ByteString& value) {
  LetString(m_escape, value);
}
void frmOnd::LetHangUp(const ByteString& value) {
  LetString(m_hangUp, value);
}
void frmOnd::LetAutoAnswer(const ByteString& value) {
  LetString(m_autoAnswer, value);
}
void frmOnd::LetEnableResponse(const ByteString& value) {
  LetString(m_enableResponse, value);
}
void frmOnd::LetVerboseResponse(const ByteString& value) {
  LetString(m_verboseResponse, value);
}
void frmOnd::LetResultCodes(const ByteString& value) {
  LetString(m_resultCodes, value);
}
void frmOnd::LetCarrierDetection(const ByteString& value) {
  LetString(m_carrierDetection, value);
}
void frmOnd::LetDTRControl(const ByteString& value) {
  LetString(m_dtrControl, value);
}
void frmOnd::LetHardwareFlowControl(const ByteString& value) {
  LetString(m_hardwareFlowControl, value);
}
void frmOnd::LetPhoneNumber(const ByteString& value) {
  LetString(m_phoneNumber, value);
}

void frmOnd::ConfigureModem() {
  if (m_showModemDialog) m_showModemDialog(*this);
}

void frmOnd::EndLinkOnFailure() {
  std::string reason = platform::CurrentErrorDetail();
  if (reason.empty())
    reason = "the serial port failed (" + std::to_string(platform::CurrentErrorNumber()) + ")";
  Disconnect();
  m_lineEndReason = std::move(reason);
}

void frmOnd::RaiseError(int32_t n, const std::string& detail) {
  auto raise = [](int32_t number, std::string message) -> void {
    throw AutomationError(number, kEngineSource, std::move(message));
  };
  const std::string text = std::to_string(n);
  if (IsFatalError(n)) {
    Disconnect();
    raise(kErrFatal, "Fatal error. (" + text + ")");
  }
  if (IsSerialPortError(n)) {
    Disconnect();
    // The serial control's reason (the device and what the system said) travels beside the fixed text.
    throw AutomationError(kErrSerialPort, kEngineSource, "Serial port error. (" + text + ")", detail);
  }
  switch (n) {
    case kErrInvalidProperty:
      raise(kErrInvalidProperty, "Invalid property value.");
      break;
    case kErrPortAlreadyOpen:
      raise(kErrPortAlreadyOpen, "Can't perform function. Port already open.");
      break;
    case kErrPortClosed:
      throw AutomationError(kErrPortClosed, kEngineSource, "Can't perform function. Port closed.",
                            detail.empty() ? m_lineEndReason : detail);
    case kErrPacketTooLong:
      raise(kErrPacketTooLong, "Packet too long. Maximum length is " + std::to_string(kMaxPacketLength));
      break;
    default:
      break;
  }
  struct Row {
    int32_t number;
    const char* message;
  };
  static constexpr Row kDisconnecting[] = {
      {kErrNoCarrier, "No carrier."},    {kErrModem, "Modem error."},
      {kErrNoDialTone, "No dial tone."}, {kErrBusy, "Line is busy."},
      {kErrNoAnswer, "No answer."},      {kErrTimedOut, "Timed out."},
      {kErrUserCancel, "User cancel."},  {kErrNotResponding, "Remote computer not responding."},
  };
  for (const Row& row : kDisconnecting) {
    if (n == row.number) {
      Disconnect();
      raise(row.number, row.message);
    }
  }
  // Packet queue failures are the program's own faults, but they leave the link usable.
  if (n == queue::kErrInsert || n == queue::kErrRemove) raise(kErrFatal, "Fatal error. (" + text + ")");
  Disconnect();
  raise(kErrUnknown, "Unknown error. (" + text + ")");
  throw AutomationError(kErrUnknown, kEngineSource, "Unknown error. (" + text + ")");  // not reached
}

}  // namespace ondrel::link
