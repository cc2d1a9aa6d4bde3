// Loading and unloading the engine, the configuration properties and the error reporter.
#include "link/frmOnd.h"

#include <cstdlib>
#include <string>
#include <vector>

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

EngineOptions LayeredOptions() {
  EngineOptions options = TunedOptions();
  options.linkLayer = true;
  return options;
}

EngineOptions OptionsFromEnvironment() {
  const char* tuned = std::getenv("ONDREL_TUNED");
  return tuned && std::string(tuned) == "1" ? LayeredOptions() : EngineOptions{};
}

frmOnd::frmOnd(platform::EventLoop& loop, serial::CommControl& comm, platform::StatusWindow& window,
               EngineOptions options)
    : m_loop(loop),
      m_comm(comm),
      m_window(window),
      m_options(options),
      m_tmrENQ(loop, 3000, [this] { tmrENQ_Timer(); }),
      m_tmrACK(loop, 1000, [this] { tmrACK_Timer(); }),
      m_nakHold(loop, 0, [this] { NakHoldExpired(); }),
      m_layerTimer(loop, 0, [this] { LayerTimer(); }) {
  m_config.LinkLayer = options.linkLayer ? 1 : 0;
  m_layer.random.seed(options.layerSeed != 0 ? options.layerSeed : std::random_device{}());
  for (int16_t i = 0; i < 4; ++i) {
    m_tmrFrame[i] = std::make_unique<platform::Timer>(loop, 10000, [this, i] { tmrFrame_Timer(i); });
  }
  m_comm.SetOnComm([this] {
    MSComm1_OnComm();
    // What the event delivered, or the link's end, answers the waits for packets.
    if (!m_packetWaiters.empty()) AnswerPacketWaiters();
  });
  m_window.SetOnCancel([this] { cmdCancel_Click(); });
  m_calls.check = m_loop.AddCheck([this] {
    if (!m_calls.waiting.empty()) ResumeCalls();
  });
  // The configuration starts at the property table's defaults (m_config's own), unchecked.
}

frmOnd::~frmOnd() {
  // Unloading closes the port and stops every timer; no escape or hang-up goes to a modem. Calls and waits
  // for packets still open are dropped unanswered: nobody is left to take the answer.
  m_loop.RemoveCheck(m_calls.check);
  for (const PacketWaiter& w : m_packetWaiters) m_loop.Cancel(w.timeOutCall);
  m_packetWaiters.clear();
  std::vector<std::coroutine_handle<>> roots;
  for (const PendingCall& call : m_calls.waiting) {
    m_loop.Cancel(call.wake);
    roots.push_back(call.root);
  }
  for (std::coroutine_handle<> root : roots) root.destroy();
  m_calls.waiting.clear();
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
  DisconnectNow();
  m_lineEndReason = std::move(reason);
}

void frmOnd::RaiseError(int32_t n, const std::string& detail) {
  Failure failure = FailureFor(n, detail);
  if (failure.disconnect) DisconnectNow();
  throw failure.error;
}

Operation<Done> frmOnd::Fail(int32_t n, std::string detail) {
  Failure failure = FailureFor(n, detail);
  if (failure.disconnect) co_await Disconnecting();
  throw failure.error;
}

frmOnd::Failure frmOnd::FailureFor(int32_t n, const std::string& detail) const {
  auto keep = [](int32_t number, std::string message) {
    return Failure{Error(number, kEngineSource, std::move(message)), false};
  };
  auto drop = [](int32_t number, std::string message) {
    return Failure{Error(number, kEngineSource, std::move(message)), true};
  };
  const std::string text = std::to_string(n);
  if (IsFatalError(n)) return drop(kErrFatal, "Fatal error. (" + text + ")");
  if (IsSerialPortError(n)) {
    // The serial control's reason (the device and what the system said) travels beside the fixed text.
    return Failure{Error(kErrSerialPort, kEngineSource, "Serial port error. (" + text + ")", detail), true};
  }
  switch (n) {
    case kErrInvalidProperty:
      return keep(kErrInvalidProperty, "Invalid property value.");
    case kErrPortAlreadyOpen:
      return keep(kErrPortAlreadyOpen, "Can't perform function. Port already open.");
    case kErrPortClosed:
      return Failure{Error(kErrPortClosed, kEngineSource, "Can't perform function. Port closed.",
                           detail.empty() ? m_lineEndReason : detail),
                     false};
    case kErrPacketTooLong:
      return keep(kErrPacketTooLong,
                  "Packet too long. Maximum length is " + std::to_string(kMaxPacketLength));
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
    if (n == row.number) return drop(row.number, row.message);
  }
  // Packet queue failures are the program's own faults, but they leave the link usable.
  if (n == queue::kErrInsert || n == queue::kErrRemove) return keep(kErrFatal, "Fatal error. (" + text + ")");
  return drop(kErrUnknown, "Unknown error. (" + text + ")");
}

void frmOnd::ResumeCalls() {
  const uint64_t pass = ++m_calls.passes;
  while (!m_calls.waiting.empty()) {
    PendingCall& latest = m_calls.waiting.back();
    // A call that began to wait during this check (one the answer of another started) waits for a pass first.
    if (!latest.waiting || latest.pass >= pass) return;
    if (latest.wake != 0) m_loop.Cancel(std::exchange(latest.wake, 0));
    PendingCall* const outer = std::exchange(m_calls.running, &latest);
    const std::weak_ptr<bool> alive = m_alive;
    std::exchange(latest.waiting, {}).resume();
    if (alive.expired()) return;
    m_calls.running = outer;
    // Still waiting: the calls before it wait for its answer.
    if (!m_calls.waiting.empty() && &m_calls.waiting.back() == &latest && latest.waiting) return;
  }
}

void frmOnd::NextPass::await_suspend(std::coroutine_handle<> waiting) {
  PendingCall& call = *engine.m_calls.running;
  call.waiting = waiting;
  call.pass = engine.m_calls.passes;
  if (wakeNs != platform::kNever) call.wake = engine.m_loop.CallAt(wakeNs, [] {});
}

void frmOnd::EndLinkOfWaits() {
  for (PendingCall& call : m_calls.waiting) {
    if (&call != m_calls.running) call.linkEnded = true;
  }
  for (PacketWaiter& w : m_packetWaiters) w.linkEnded = true;
}

Operation<Done> frmOnd::WaitFor(bool onLink, std::function<bool()> done, std::function<int64_t()> wakeNs) {
  PendingCall& call = *m_calls.running;
  while (!done()) {
    if (onLink && !m_comm.PortOpen()) Raise(kErrPortClosed);
    co_await NextPass{*this, wakeNs()};
    // A Disconnect and a new connection served while this call waited leave a link that is not its own.
    if (onLink && call.linkEnded) Raise(kErrPortClosed);
  }
  co_return Done{};
}

}  // namespace ondrel::link
