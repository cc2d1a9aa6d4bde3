// Connection establishment (direct, dial-out, answer), teardown and the timed wait.
#include <functional>
#include <string>

#include "link/frames.h"
#include "link/frmOnd.h"
#include "link/frmOnd_internal.h"

namespace ondrel::link {

namespace {
constexpr int32_t kModemReplySeconds = 5;
}  // namespace

void frmOnd::cmdCancel_Click() {
  m_linkEvent = LinkEventValue::Result(ModemResult::kCancelled);
}

uint64_t frmOnd::OpenPort(int32_t connectSpeed, ConnectionKindValue connectionKind) {
  if (m_comm.PortOpen()) Raise(kErrPortAlreadyOpen);
  m_linkEvent = LinkEventValue::Waiting();
  m_connectSpeed = connectSpeed;
  m_connectionKind = connectionKind;
  m_comm.SetCommPort(m_config.Port);
  m_comm.SetSettings(std::to_string(m_config.Speed) + ",n,8,1");
  // Bytes of a frame cut off by an earlier disconnect must not be read as the start of the new link's
  // traffic.
  if (m_options.resetRecogniserOnOpen) m_rx = FrameRecogniser{};
  m_lineEndReason.clear();
  m_handshake.step = HandshakeStep::kNoEnquiry;
  m_send.NewLink();
  const uint64_t generation = ++m_linkGeneration;
  m_comm.SetPortOpen(true);
  return generation;
}

void frmOnd::WaitInLoop(uint64_t generation, const std::function<bool()>& done,
                        const std::function<int64_t()>& wakeNs) {
  const bool linked = generation != kAnyLink;
  while (!done()) {
    if (linked && !m_comm.PortOpen()) Raise(kErrPortClosed);
    // Process pending events once, sleeping until one arrives or the wait's own deadline is due.
    m_loop.WaitUntil(wakeNs());
    // A Disconnect and a new connection nested in this wait leave a link that is not ours.
    if (linked) CheckLink(generation);
  }
}

void frmOnd::WaitLoop(uint64_t generation, int32_t timeOutSeconds, ModemResult timeOut) {
  const int64_t endNs =
      timeOutSeconds > 0 ? m_loop.NowNs() + timeOutSeconds * platform::kNsPerSecond : platform::kNever;
  WaitInLoop(
      generation, [&] { return !m_linkEvent.IsWaiting(); },
      [&] {
        if (m_loop.NowNs() >= endNs) m_linkEvent = LinkEventValue::Result(timeOut);
        return endNs;
      });
}

ByteString frmOnd::SetupCommand(bool answer) const {
  ByteString command = m_config.Prefix + m_config.EchoOff + m_config.EnableResponse +
                       m_config.VerboseResponse + m_config.ResultCodes + m_config.CarrierDetection +
                       m_config.DTRControl + m_config.HardwareFlowControl;
  if (answer) command += m_config.AutoAnswer;
  if (!m_config.AdditionalCommands.empty()) command += m_config.AdditionalCommands;
  command += '\r';
  return command;
}

void frmOnd::MapModemResult(LinkEventValue event) {
  if (event.IsUp()) return;
  switch (event.AsResult()) {
    case ModemResult::kOk:
    case ModemResult::kError:
      Raise(kErrModem);
    case ModemResult::kNoCarrier:
      Raise(kErrNoCarrier);
    case ModemResult::kNoDialTone:
      Raise(kErrNoDialTone);
    case ModemResult::kBusy:
      Raise(kErrBusy);
    case ModemResult::kNoAnswer:
      Raise(kErrNoAnswer);
    case ModemResult::kModemTimeout:
      Raise(kErrTimedOut);
    case ModemResult::kCancelled:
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
    const int32_t n = base::CurrentErrorNumber();
    const std::string detail = base::CurrentErrorDetail();
    if (shown) m_window.Hide();
    RaiseError(n, detail);
  }
}

uint64_t frmOnd::SetUpModem(bool answer, bool& shown) {
  // An answered call is a modem link like a dialled one, so that Disconnect hangs it up with the escape and
  // hang-up commands rather than relying only on the modem's reaction to DTR.
  const uint64_t generation = OpenPort(0, ConnectionKindValue::kModem);
  EnterPhase(LinkPhase::kModemSetUp);
  m_window.SetStatusText("Initializing...");
  m_window.Show();
  shown = true;
  Write(SetupCommand(answer));
  WaitLoop(generation, kModemReplySeconds, ModemResult::kError);
  if (m_linkEvent.Is(ModemResult::kOk)) {
    m_linkEvent = LinkEventValue::Waiting();
  } else if (m_linkEvent.Is(ModemResult::kCancelled)) {
    Raise(kErrUserCancel);
  } else {
    Raise(kErrModem);
  }
  return generation;
}

void frmOnd::ConnectDirect() {
  ConnectTrapped([&](bool& shown) {
    const uint64_t generation = OpenPort(m_config.Speed, ConnectionKindValue::kDirect);
    m_window.Show();
    shown = true;
    StartHandshake();
    WaitLoop(generation, m_config.TimeOut, ModemResult::kTimedOut);
    if (!m_linkEvent.IsUp()) {
      if (m_linkEvent.Is(ModemResult::kTimedOut)) Raise(kErrTimedOut);
      if (m_linkEvent.Is(ModemResult::kCancelled)) Raise(kErrUserCancel);
      Raise(kErrUnknown);
    }
  });
}

void frmOnd::ConnectDialUp(int32_t& modembaud) {
  ConnectTrapped([&](bool& shown) {
    const uint64_t generation = SetUpModem(false, shown);
    // A CONNECT that came with the set-up's answer has started the handshake already.
    if (m_phase == LinkPhase::kModemSetUp) EnterPhase(LinkPhase::kDialling);
    m_window.SetStatusText("Dialing...");
    m_comm.ClearOutBuffer();
    Write(m_config.Prefix + m_config.Dial + m_config.DialType + m_config.PhoneNumber + '\r');
    // The time-out covers dialling, the modem's connection and the handshake.
    WaitLoop(generation, m_config.TimeOut, ModemResult::kNoCarrier);
    MapModemResult(m_linkEvent);
    modembaud = m_linkEvent.Code();
  });
}

void frmOnd::WaitForCall(int32_t& modembaud) {
  ConnectTrapped([&](bool& shown) {
    const uint64_t generation = SetUpModem(true, shown);
    if (m_phase == LinkPhase::kModemSetUp) EnterPhase(LinkPhase::kAnswering);
    m_window.SetStatusText("Waiting...");
    // The modem answers by itself (auto-answer in the set-up command); wait for its CONNECT and the
    // handshake.
    WaitLoop(generation, 0, ModemResult::kTimedOut);
    MapModemResult(m_linkEvent);
    modembaud = m_linkEvent.Code();
  });
}

void frmOnd::Delay(int32_t seconds) {
  const int64_t endNs = m_loop.NowNs() + seconds * platform::kNsPerSecond;
  WaitInLoop(
      kAnyLink, [&] { return m_loop.NowNs() >= endNs; }, [&] { return endNs; });
}

void frmOnd::EnterPhase(LinkPhase phase) {
  m_phase = phase;
  m_tmrENQ.SetEnabled(phase == LinkPhase::kHandshake);
  if (phase == LinkPhase::kUp) {
    if (!m_handshake.PeerPast()) m_handshake.step = HandshakeStep::kAnswered;
    m_linkEvent = LinkEventValue::Up(m_connectSpeed);
    m_window.SetStatusText("Connect " + std::to_string(m_connectSpeed));
  } else if (phase == LinkPhase::kClosed) {
    m_handshake.step = HandshakeStep::kNoEnquiry;
    m_linkEvent = LinkEventValue::Waiting();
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
  const bool modem = m_connectionKind == ConnectionKindValue::kModem;
  if (modem) EnterPhase(LinkPhase::kHangingUp);
  ResetWindows();
  if (modem) {
    step([&] { Delay(1); });
    // A Disconnect nested in the guard time has finished the hang-up, and a new link may be up by now: it is
    // not ours to hang up.
    if (generation != m_linkGeneration) return;
    step([&] { m_comm.Output(m_config.Escape); });
    step([&] { Delay(1); });
    if (generation != m_linkGeneration) return;
    step([&] { m_comm.Output(m_config.Prefix + m_config.HangUp + '\r'); });
  }
  step([&] { m_comm.SetPortOpen(false); });
  EnterPhase(LinkPhase::kClosed);
  m_connectSpeed = 0;
  m_connectionKind = ConnectionKindValue::kNone;
  step([&] { m_window.SetStatusText("Not Connected"); });
  // Waits for packets on the link that ended fail now, not at their time-out.
  if (!m_packetWaiters.empty()) AnswerPacketWaiters();
}

}  // namespace ondrel::link
