// Loading and unloading the engine, the configuration properties and the error reporter.
#include "link/frmOnd.h"

#include <cstdlib>
#include <string>

#include "link/frames.h"
#include "link/frmOnd_internal.h"

namespace ondrel::link {

using base::Error;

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
  options.answerAheadOfData = true;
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
  m_comm.SetOnComm([this] {
    MSComm1_OnComm();
    // What the event delivered, or the link's end, answers the waits for packets.
    if (!m_packetWaiters.empty()) AnswerPacketWaiters();
  });
  m_window.SetOnCancel([this] { cmdCancel_Click(); });
  // The configuration starts at the property table's defaults (m_config's own), unchecked.
}

frmOnd::~frmOnd() {
  // Unloading closes the port and stops every timer; no escape or hang-up goes to a modem. Waits for packets
  // still open are dropped unanswered: nobody is left to take the answer.
  for (const PacketWaiter& w : m_packetWaiters) m_loop.Cancel(w.timeOutCall);
  m_packetWaiters.clear();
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

template <typename T>
void frmOnd::LetProperty(T& member, PropertyArg<T> value, PropertyCheck check) {
  Trapped([&] {
    if (!PropertyAccepts(check, value)) Raise(kErrInvalidProperty);
    member = value;
  });
}

#define ONDREL_PROPERTY_LET(Name, Type, Default, Check, Caption, Row, Missing) \
  void frmOnd::Let##Name(PropertyArg<Type> value) {                            \
    LetProperty<Type>(m_config.Name, value, PropertyCheck::Check);             \
  }
ONDREL_LINK_PROPERTIES(ONDREL_PROPERTY_LET)
#undef ONDREL_PROPERTY_LET

void frmOnd::ConfigureModem() {
  if (m_showModemDialog) m_showModemDialog(*this);
}

void frmOnd::EndLinkOnFailure() {
  std::string reason = base::CurrentErrorDetail();
  if (reason.empty()) reason = "the serial port failed (" + std::to_string(base::CurrentErrorNumber()) + ")";
  Disconnect();
  m_lineEndReason = std::move(reason);
}

void frmOnd::RaiseError(int32_t n, const std::string& detail) {
  auto raise = [](int32_t number, std::string message) -> void {
    throw Error(number, kEngineSource, std::move(message));
  };
  const std::string text = std::to_string(n);
  if (IsFatalError(n)) {
    Disconnect();
    raise(kErrFatal, "Fatal error. (" + text + ")");
  }
  if (IsSerialPortError(n)) {
    Disconnect();
    // The serial control's reason (the device and what the system said) travels beside the fixed text.
    throw Error(kErrSerialPort, kEngineSource, "Serial port error. (" + text + ")", detail);
  }
  switch (n) {
    case kErrInvalidProperty:
      raise(kErrInvalidProperty, "Invalid property value.");
      break;
    case kErrPortAlreadyOpen:
      raise(kErrPortAlreadyOpen, "Can't perform function. Port already open.");
      break;
    case kErrPortClosed:
      throw Error(kErrPortClosed, kEngineSource, "Can't perform function. Port closed.",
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
  throw Error(kErrUnknown, kEngineSource, "Unknown error. (" + text + ")");  // not reached
}

}  // namespace ondrel::link
