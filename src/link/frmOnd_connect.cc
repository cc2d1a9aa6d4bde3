// Connection establishment (direct, dial-out, answer), teardown and the timed wait.
#include <functional>
#include <string>

#include "link/frames.h"
#include "link/frmOnd.h"
#include "link/frmOnd_internal.h"

namespace ondrel::link {

namespace {
constexpr double kModemReplySeconds = 5.0;
constexpr int32_t kEventOk = -1;
constexpr int32_t kEventNoCarrier = -2;
constexpr int32_t kEventModemError = -3;
constexpr int32_t kEventTimedOut = -8;
constexpr int32_t kEventCancel = -9;
}  // namespace

void frmOnd::cmdCancel_Click() {
  m_linkEvent = kEventCancel;
}

void frmOnd::OpenPort(int32_t connectSpeed, int16_t connectionKind) {
  if (m_comm.PortOpen()) Raise(kErrPortAlreadyOpen);
  m_linkEvent = 0;
  m_connectSpeed = connectSpeed;
  m_connectionKind = connectionKind;
  m_comm.SetCommPort(m_port);
  m_comm.SetSettings(std::to_string(m_speed) + ",n,8,1");
  // Bytes of a frame cut off by an earlier disconnect must not be read as the start of the new link's
  // traffic.
  if (m_options.resetRecogniserOnOpen) m_rx = ReceiveState{};
  m_comm.SetPortOpen(true);
}

void frmOnd::WaitLoop(double timeOutSeconds, int32_t timeOutCode) {
  const bool timed = timeOutSeconds > 0;
  double start = m_loop.TimeOfDay();
  while (m_linkEvent == 0) {
    if (timed && m_loop.TimeOfDay() > start + timeOutSeconds) m_linkEvent = timeOutCode;
    if (!m_comm.PortOpen()) Raise(kErrPortClosed);
    if (timed && m_loop.TimeOfDay() < start) start -= platform::kSecondsPerDay;
    // Process pending events once, sleeping until one arrives or the time-out is due.
    m_loop.WaitUntil(timed ? DeadlineFor(m_loop, start + timeOutSeconds) : platform::kNever);
  }
}

ByteString frmOnd::SetupCommand(bool answer) const {
  ByteString command = m_prefix + m_echoOff + m_enableResponse + m_verboseResponse + m_resultCodes +
                       m_carrierDetection + m_dtrControl + m_hardwareFlowControl;
  if (answer) command += m_autoAnswer;
  if (!m_additionalCommands.empty()) command += m_additionalCommands;
  command += '\r';
  return command;
}

void frmOnd::MapModemResult(int32_t code) {
  if (code > 0) return;
  switch (code) {
    case -1:
      Raise(kErrModem);
    case -2:
      Raise(kErrNoCarrier);
    case -3:
      Raise(kErrModem);
    case -4:
      Raise(kErrNoDialTone);
    case -5:
      Raise(kErrBusy);
    case -6:
      Raise(kErrNoAnswer);
    case -7:
      Raise(kErrTimedOut);
    case -9:
      Raise(kErrUserCancel);
    default:
      Raise(kErrUnknown);
  }
}

void frmOnd::ConnectTrapped(const std::function<void()>& body) {
  try {
    body();
    m_window.Hide();
  } catch (...) {
    // Every failure ends the operation at once: the window goes, then the error is reported.
    const int32_t n = platform::CurrentErrorNumber();
    const std::string detail = platform::CurrentErrorDetail();
    m_window.Hide();
    RaiseError(n, detail);
  }
}

void frmOnd::SetUpModem(bool answer) {
  // An answered call is a modem link like a dialled one, so that Disconnect hangs it up with the escape and
  // hang-up commands rather than relying only on the modem's reaction to DTR.
  OpenPort(0, 1);
  m_window.SetStatusText("Initializing...");
  m_window.Show();
  Write(SetupCommand(answer));
  WaitLoop(kModemReplySeconds, kEventModemError);
  if (m_linkEvent == kEventOk) {
    m_linkEvent = 0;
  } else if (m_linkEvent == kEventCancel) {
    Raise(kErrUserCancel);
  } else {
    Raise(kErrModem);
  }
}

void frmOnd::ConnectDirect() {
  ConnectTrapped([&] {
    OpenPort(m_speed, 2);
    m_window.Show();
    m_tmrENQ.SetEnabled(true);
    WaitLoop(m_timeOut, kEventTimedOut);
    const int32_t code = m_linkEvent;
    if (code <= 0) {
      if (code == kEventTimedOut) Raise(kErrTimedOut);
      if (code == kEventCancel) Raise(kErrUserCancel);
      Raise(kErrUnknown);
    }
  });
}

void frmOnd::ConnectDialUp(int32_t& modembaud) {
  ConnectTrapped([&] {
    SetUpModem(false);
    m_window.SetStatusText("Dialing...");
    m_comm.ClearOutBuffer();
    Write(m_prefix + m_dial + m_dialType + m_phoneNumber + '\r');
    // The time-out covers dialling, the modem's connection and the handshake.
    WaitLoop(m_timeOut, kEventNoCarrier);
    MapModemResult(m_linkEvent);
    modembaud = m_linkEvent;
  });
}

void frmOnd::WaitForCall(int32_t& modembaud) {
  ConnectTrapped([&] {
    SetUpModem(true);
    m_window.SetStatusText("Waiting...");
    // The modem answers by itself (auto-answer in the set-up command); wait for its CONNECT and the
    // handshake.
    WaitLoop(0, 0);
    MapModemResult(m_linkEvent);
    modembaud = m_linkEvent;
  });
}

void frmOnd::Delay(int32_t seconds) {
  double start = m_loop.TimeOfDay();
  do {
    if (m_loop.TimeOfDay() < start) start -= platform::kSecondsPerDay;
    m_loop.WaitUntil(DeadlineFor(m_loop, start + seconds));
  } while (m_loop.TimeOfDay() < start + seconds);
}

void frmOnd::Disconnect() {
  ++m_counters.disconnects;
  // Every step runs even when an earlier one failed: Disconnect never reports an error.
  auto step = [](auto&& action) {
    try {
      action();
    } catch (...) {
    }
  };
  if (m_connectionKind == 1) {
    step([&] { Delay(1); });
    step([&] { Write(m_escape); });
    step([&] { Delay(1); });
    step([&] { Write(m_prefix + m_hangUp + '\r'); });
  }
  step([&] { m_comm.SetPortOpen(false); });
  m_tmrENQ.SetEnabled(false);
  m_tmrACK.SetEnabled(false);
  for (auto& timer : m_tmrFrame) timer->SetEnabled(false);
  m_sendBase = 0;
  m_recvNext = 0;
  m_sendCount = 0;
  for (int i = 0; i < 4; ++i) {
    m_sendSlots[i] = FrameSlot{};
    m_recvSlots[i] = FrameSlot{};
  }
  m_linkEvent = 0;
  m_connectSpeed = 0;
  m_connectionKind = 0;
  step([&] { m_window.SetStatusText("Not Connected"); });
}

}  // namespace ondrel::link
