// Connection establishment (direct, dial-out, answer), teardown and the timed wait.
#include <functional>
#include <optional>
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

void frmOnd::OpenPort(int32_t connectSpeed, ConnectionKindValue connectionKind) {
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
  StartLayerOnPort();
  // Calls still waiting from before belong to a link that has ended.
  EndLinkOfWaits();
  m_comm.SetPortOpen(true);
}

Operation<Done> frmOnd::WaitForLinkEvent(int32_t timeOutSeconds, ModemResult timeOut) {
  const int64_t endNs =
      timeOutSeconds > 0 ? m_loop.NowNs() + timeOutSeconds * platform::kNsPerSecond : platform::kNever;
  co_await WaitFor(
      true, [this] { return !m_linkEvent.IsWaiting(); },
      [this, endNs, timeOut] {
        if (m_loop.NowNs() >= endNs) m_linkEvent = LinkEventValue::Result(timeOut);
        return endNs;
      });
  co_return Done{};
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

Operation<Done> frmOnd::SetUpModem(bool answer, bool& shown) {
  // An answered call is a modem link like a dialled one, so that Disconnect hangs it up with the escape and
  // hang-up commands rather than relying only on the modem's reaction to DTR.
  OpenPort(0, ConnectionKindValue::kModem);
  EnterPhase(LinkPhase::kModemSetUp);
  m_window.SetStatusText("Initializing...");
  m_window.Show();
  shown = true;
  Write(SetupCommand(answer));
  co_await WaitForLinkEvent(kModemReplySeconds, ModemResult::kError);
  if (m_linkEvent.Is(ModemResult::kOk)) {
    m_linkEvent = LinkEventValue::Waiting();
  } else if (m_linkEvent.Is(ModemResult::kCancelled)) {
    Raise(kErrUserCancel);
  } else {
    Raise(kErrModem);
  }
  co_return Done{};
}

Operation<int32_t> frmOnd::Connect(ConnectVia via) {
  // The status window belongs to the call that showed it: a call refused before showing it (a second connect
  // while the first waits) leaves it to the call still waiting.
  bool shown = false;
  bool failed = false;
  int32_t n = 0;
  std::string detail;
  try {
    if (via == ConnectVia::kCable) {
      OpenPort(m_config.Speed, ConnectionKindValue::kDirect);
      m_window.Show();
      shown = true;
      StartHandshake();
      co_await WaitForLinkEvent(m_config.TimeOut, ModemResult::kTimedOut);
      if (!m_linkEvent.IsUp()) {
        if (m_linkEvent.Is(ModemResult::kTimedOut)) Raise(kErrTimedOut);
        if (m_linkEvent.Is(ModemResult::kCancelled)) Raise(kErrUserCancel);
        Raise(kErrUnknown);
      }
    } else if (via == ConnectVia::kDialling) {
      co_await SetUpModem(false, shown);
      // A CONNECT that came with the set-up's answer has started the handshake already.
      if (m_phase == LinkPhase::kModemSetUp) EnterPhase(LinkPhase::kDialling);
      m_window.SetStatusText("Dialing...");
      m_comm.ClearOutBuffer();
      Write(m_config.Prefix + m_config.Dial + m_config.DialType + m_config.PhoneNumber + '\r');
      // The time-out covers dialling, the modem's connection and the handshake.
      co_await WaitForLinkEvent(m_config.TimeOut, ModemResult::kNoCarrier);
      MapModemResult(m_linkEvent);
    } else {
      co_await SetUpModem(true, shown);
      if (m_phase == LinkPhase::kModemSetUp) EnterPhase(LinkPhase::kAnswering);
      m_window.SetStatusText("Waiting...");
      // The modem answers by itself (auto-answer in the set-up command); wait for its CONNECT and the
      // handshake.
      co_await WaitForLinkEvent(0, ModemResult::kTimedOut);
      MapModemResult(m_linkEvent);
    }
    m_window.Hide();
  } catch (...) {
    failed = true;
    n = base::CurrentErrorNumber();
    detail = base::CurrentErrorDetail();
  }
  // Every failure ends the operation at once: the window goes, then the error is reported.
  if (failed) {
    if (shown) m_window.Hide();
    co_await Fail(n, std::move(detail));
  }
  co_return m_linkEvent.Code();
}

void frmOnd::ConnectDirect(Answered done) {
  StartCall(Connect(ConnectVia::kCable),
            [done = std::move(done)](std::optional<int32_t>, std::exception_ptr error) { done(error); });
}

void frmOnd::ConnectDialUp(SpeedAnswer done) {
  StartCall(Connect(ConnectVia::kDialling),
            [done = std::move(done)](std::optional<int32_t> speed, std::exception_ptr error) {
              done(speed.value_or(0), error);
            });
}

void frmOnd::WaitForCall(SpeedAnswer done) {
  StartCall(Connect(ConnectVia::kAnswering),
            [done = std::move(done)](std::optional<int32_t> speed, std::exception_ptr error) {
              done(speed.value_or(0), error);
            });
}

Operation<Done> frmOnd::Delay(int32_t seconds) {
  const int64_t endNs = m_loop.NowNs() + seconds * platform::kNsPerSecond;
  co_await WaitFor(
      false, [this, endNs] { return m_loop.NowNs() >= endNs; }, [endNs] { return endNs; });
  co_return Done{};
}

void frmOnd::EnterPhase(LinkPhase phase) {
  m_phase = phase;
  m_tmrENQ.SetEnabled(phase == LinkPhase::kHandshake);
  if (phase == LinkPhase::kUp) {
    if (!m_handshake.PeerPast()) m_handshake.step = HandshakeStep::kAnswered;
    m_linkEvent = LinkEventValue::Up(m_connectSpeed);
    m_window.SetStatusText("Connect " + std::to_string(m_connectSpeed));
    // The layer's link: with the peer whose offer came with its enquiry or answer, or (none heard) one that
    // only receives, should the peer's frames come by the layer all the same. A link a frame of the peer's
    // started during the handshake is kept.
    if (m_layer.on && (!m_layer.link || (m_layer.peerNonce && m_layer.link->Ids().to != *m_layer.peerNonce))) {
      NewLayerLink(m_layer.peerNonce);
    }
    ShowLayerStatus();
  } else if (phase == LinkPhase::kClosed) {
    m_handshake.step = HandshakeStep::kNoEnquiry;
    m_linkEvent = LinkEventValue::Waiting();
  }
}

void frmOnd::Disconnect(Answered done) {
  StartCall(Disconnecting(),
            [done = std::move(done)](std::optional<Done>, std::exception_ptr) { done(nullptr); });
}

void frmOnd::DisconnectNow() {
  StartCall(Disconnecting(), [](std::optional<Done>, std::exception_ptr) {});
}

Operation<Done> frmOnd::Disconnecting() {
  ++m_counters.disconnects;
  // Every step runs even when an earlier one failed: Disconnect never reports an error.
  auto step = [](auto&& action) {
    try {
      action();
    } catch (...) {
    }
  };
  // The link ends here: a call waiting on it ends with "Port closed" when it goes on, and writes nothing
  // more. A Disconnect served during this one's guard time ends this one's link in turn.
  EndLinkOfWaits();
  PendingCall& call = *m_calls.running;
  call.linkEnded = false;
  // No acknowledgement or retransmission may break the silence the modem needs around the escape: the timers
  // stop and both windows empty before it.
  const bool modem = m_connectionKind == ConnectionKindValue::kModem;
  if (modem) EnterPhase(LinkPhase::kHangingUp);
  ResetWindows();
  if (modem) {
    co_await Delay(1);
    // A Disconnect served in the guard time has finished the hang-up, and a new link may be up by now: it is
    // not ours to hang up.
    if (call.linkEnded) co_return Done{};
    step([&] { m_comm.Output(m_config.Escape); });
    co_await Delay(1);
    if (call.linkEnded) co_return Done{};
    step([&] { m_comm.Output(m_config.Prefix + m_config.HangUp + '\r'); });
  }
  step([&] { m_comm.SetPortOpen(false); });
  EnterPhase(LinkPhase::kClosed);
  m_connectSpeed = 0;
  m_connectionKind = ConnectionKindValue::kNone;
  step([&] { m_window.SetStatusText("Not Connected"); });
  // Waits for packets on the link that ended fail now, not at their time-out.
  if (!m_packetWaiters.empty()) AnswerPacketWaiters();
  co_return Done{};
}

}  // namespace ondrel::link
