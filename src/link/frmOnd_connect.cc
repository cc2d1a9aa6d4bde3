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

uint64_t frmOnd::OpenPort(int32_t connectSpeed, int16_t connectionKind) {
  if (m_comm.PortOpen()) Raise(kErrPortAlreadyOpen);
  m_linkEvent = 0;
  m_connectSpeed = connectSpeed;
  m_connectionKind = connectionKind;
  m_comm.SetCommPort(m_port);
  m_comm.SetSettings(std::to_string(m_speed) + ",n,8,1");
  // Bytes of a frame cut off by an earlier disconnect must not be read as the start of the new link's
  // traffic.
  if (m_options.resetRecogniserOnOpen) m_rx = ReceiveState{};
  m_hangingUp = false;
  m_lineEndReason.clear();
  m_enquirySent = false;
  m_peerPastHandshake = false;
  const uint64_t generation = ++m_linkGeneration;
  m_comm.SetPortOpen(true);
  return generation;
}

void frmOnd::WaitLoop(uint64_t generation, double timeOutSeconds, int32_t timeOutCode) {
  const bool timed = timeOutSeconds > 0;
  double start = m_loop.TimeOfDay();
  while (m_linkEvent == 0) {
    // One reading of the time of day per pass: a second one could fall on the other side of midnight.
    const double now = m_loop.TimeOfDay();
    if (timed && now > start + timeOutSeconds) m_linkEvent = timeOutCode;
    if (!m_comm.PortOpen()) Raise(kErrPortClosed);
    if (timed && now < start) start -= platform::kSecondsPerDay;
    // Process pending events once, sleeping until one arrives or the time-out is due.
    m_loop.WaitUntil(timed ? DeadlineFor(m_loop, now, start + timeOutSeconds, timeOutSeconds)
                           : platform::kNever);
    // A Disconnect and a new connection nested in this wait leave a link that is not ours.
    CheckLink(generation);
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

void frmOnd::ConnectTrapped(const std::function<void(bool& shown)>& body) {
  // The status window belongs to the call that showed it: a call refused before showing it (a second connect
  // while the first waits) leaves it to the call still waiting.
  bool shown = false;
  try {
    body(shown);
    m_window.Hide();
  } catch (...) {
    // Every failure ends the operation at once: the window goes, then the error is reported.
    const int32_t n = platform::CurrentErrorNumber();
    const std::string detail = platform::CurrentErrorDetail();
    if (shown) m_window.Hide();
    RaiseError(n, detail);
  }
}

uint64_t frmOnd::SetUpModem(bool answer, bool& shown) {
  // An answered call is a modem link like a dialled one, so that Disconnect hangs it up with the escape and
  // hang-up commands rather than relying only on the modem's reaction to DTR.
  const uint64_t generation = OpenPort(0, 1);
  m_window.SetStatusText("Initializing...");
  m_window.Show();
  shown = true;
  Write(SetupCommand(answer));
  WaitLoop(generation, kModemReplySeconds, kEventModemError);
  if (m_linkEvent == kEventOk) {
    m_linkEvent = 0;
  } else if (m_linkEvent == kEventCancel) {
    Raise(kErrUserCancel);
  } else {
    Raise(kErrModem);
  }
  return generation;
}

void frmOnd::ConnectDirect() {
  ConnectTrapped([&](bool& shown) {
    const uint64_t generation = OpenPort(m_speed, 2);
    m_window.Show();
    shown = true;
    m_tmrENQ.SetEnabled(true);
    WaitLoop(generation, m_timeOut, kEventTimedOut);
    const int32_t code = m_linkEvent;
    if (code <= 0) {
      if (code == kEventTimedOut) Raise(kErrTimedOut);
      if (code == kEventCancel) Raise(kErrUserCancel);
      Raise(kErrUnknown);
    }
  });
}

void frmOnd::ConnectDialUp(int32_t& modembaud) {
  ConnectTrapped([&](bool& shown) {
    const uint64_t generation = SetUpModem(false, shown);
    m_window.SetStatusText("Dialing...");
    m_comm.ClearOutBuffer();
    Write(m_prefix + m_dial + m_dialType + m_phoneNumber + '\r');
    // The time-out covers dialling, the modem's connection and the handshake.
    WaitLoop(generation, m_timeOut, kEventNoCarrier);
    MapModemResult(m_linkEvent);
    modembaud = m_linkEvent;
  });
}

void frmOnd::WaitForCall(int32_t& modembaud) {
  ConnectTrapped([&](bool& shown) {
    const uint64_t generation = SetUpModem(true, shown);
    m_window.SetStatusText("Waiting...");
    // The modem answers by itself (auto-answer in the set-up command); wait for its CONNECT and the
    // handshake.
    WaitLoop(generation, 0, 0);
    MapModemResult(m_linkEvent);
    modembaud = m_linkEvent;
  });
}

void frmOnd::Delay(int32_t seconds) {
  double start = m_loop.TimeOfDay();
  for (;;) {
    const double now = m_loop.TimeOfDay();
    if (now < start) start -= platform::kSecondsPerDay;
    if (now >= start + seconds) return;
    m_loop.WaitUntil(DeadlineFor(m_loop, now, start + seconds, seconds));
  }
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
  // The link ends here: an operation waiting on it ends with "Port closed" when it wakes and writes nothing
  // more.
  const uint64_t generation = ++m_linkGeneration;
  // No acknowledgement or retransmission may break the silence the modem needs around the escape: the timers
  // stop and both windows empty before it.
  m_tmrENQ.SetEnabled(false);
  ResetWindows();
  if (m_connectionKind == 1) {
    m_hangingUp = true;
    step([&] { Delay(1); });
    // A Disconnect nested in the guard time has finished the hang-up, and a new link may be up by now: it is
    // not ours to hang up.
    if (generation != m_linkGeneration) return;
    step([&] { m_comm.Output(m_escape); });
    step([&] { Delay(1); });
    if (generation != m_linkGeneration) return;
    step([&] { m_comm.Output(m_prefix + m_hangUp + '\r'); });
    m_hangingUp = false;
  }
  step([&] { m_comm.SetPortOpen(false); });
  m_linkEvent = 0;
  m_connectSpeed = 0;
  m_connectionKind = 0;
  m_peerPastHandshake = false;
  step([&] { m_window.SetStatusText("Not Connected"); });
}

}  // namespace ondrel::link
