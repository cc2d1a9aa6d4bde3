// frmOnd: the link engine. It owns the serial control, the timers and all link state: the configuration, the
// send and receive windows, the received-packet queue and the status window. Everything runs on the thread of
// the event loop it is given. No member waits: an operation that must wait (the connect operations,
// SendPacket with a full window, the guard times of Disconnect, WaitPacket) takes a function that receives
// its answer, and goes on from the loop, so frames, timer ticks, Cancel and further client calls are handled
// meanwhile.
//
// The engine does no I/O of its own: the loop (clock and timers), the serial control and the status window
// are injected, so the same engine runs over a tty, a pseudo-terminal or a simulated line on a virtual clock.
#pragma once

#include <array>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>

#include "base/errors.h"
#include "link/frame_recogniser.h"
#include "link/layer/layer_frames.h"
#include "link/layer/layer_link.h"
#include "link/link_trace.h"
#include "link/operation.h"
#include "link/properties.h"
#include "link/receive_window.h"
#include "link/send_window.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/status_window.h"
#include "queue/clsQueue.h"
#include "serial/comm_control.h"

namespace ondrel::link {

using ondrel::base::ByteString;
using ondrel::base::kErrorBase;

constexpr const char* kEngineSource = "Ondrel.frmOnd";

// Public error numbers.
constexpr int32_t kErrFatal = kErrorBase + 600;
constexpr int32_t kErrSerialPort = kErrorBase + 601;
constexpr int32_t kErrInvalidProperty = kErrorBase + 602;
constexpr int32_t kErrUnknown = kErrorBase + 699;
constexpr int32_t kErrPortAlreadyOpen = kErrorBase + 700;
constexpr int32_t kErrPortClosed = kErrorBase + 701;
constexpr int32_t kErrNotResponding = kErrorBase + 702;
constexpr int32_t kErrNoCarrier = kErrorBase + 703;
constexpr int32_t kErrModem = kErrorBase + 704;
constexpr int32_t kErrNoDialTone = kErrorBase + 705;
constexpr int32_t kErrBusy = kErrorBase + 706;
constexpr int32_t kErrNoAnswer = kErrorBase + 707;
constexpr int32_t kErrTimedOut = kErrorBase + 708;
constexpr int32_t kErrUserCancel = kErrorBase + 710;
constexpr int32_t kErrPacketTooLong = kErrorBase + 711;

// True for the run-time numbers of faults in the program or its environment: 3..51, 91, 92, 94, 444, 452,
// 453.
bool IsFatalError(int32_t n);
// True for the serial control's own failures, 8000..8020.
bool IsSerialPortError(int32_t n);

// Where the link is. A connect operation moves it from closed to the handshake (direct) or through the
// modem's set-up, dialling or answering to it; the peer's answer to our enquiry brings it up; Disconnect
// closes it, hanging a modem up on the way.
enum class LinkPhase : uint8_t {
  kClosed,
  kModemSetUp,  // the modem is given its set-up command and answers OK
  kDialling,    // the dial command went; the modem's CONNECT starts the handshake
  kAnswering,   // the modem waits for a call; its CONNECT starts the handshake
  kHandshake,   // tmrENQ sends enquiries until the peer answers one
  kUp,          // packets flow
  kHangingUp    // the guard silence around the escape of a modem's hang-up
};

// How far the handshake of a link has come, on our side and as far as the peer has shown.
enum class HandshakeStep : uint8_t {
  kNoEnquiry,  // the port opened; no enquiry of ours has gone yet
  kEnquiring,  // our enquiries go; none has followed an answer to the peer's in this period of tmrENQ
  kEnquiredBehindAnswer,  // one of ours followed an answer to the peer's enquiry in this period
                          // (enquireAtOnce)
  kAnswered,              // the peer answered our enquiry: the link is up
  // The peer has shown on this link that it is past its handshake (it acknowledged one of our frames or sent
  // us a data frame): an enquiry from it then means that it has started over.
  kPeerPastHandshake
};

// What the port carries: nothing yet, a modem link (dialled or answered: Disconnect hangs it up), or a cable.
enum class ConnectionKindValue : int16_t { kNone = 0, kModem = 1, kDirect = 2 };

// The modem's result words, and the two ends a connect operation's wait has of its own.
enum class ModemResult : int32_t {
  kOk = -1,            // "OK"
  kNoCarrier = -2,     // "NO CARRIER"
  kError = -3,         // "ERROR"
  kNoDialTone = -4,    // "NO DIAL..."
  kBusy = -5,          // "BUSY"
  kNoAnswer = -6,      // "NO ANSWER"
  kModemTimeout = -7,  // "TIMEOUT"
  kTimedOut = -8,      // the operation's own time-out
  kCancelled = -9      // the user's Cancel
};

// What a connect operation waits for (m_linkEvent): nothing yet, the link up at a speed, or a modem result.
// Its number is the speed when the link is up, 0 while waiting, and the result's (negative) value otherwise.
class LinkEventValue {
 public:
  static constexpr LinkEventValue Waiting() { return LinkEventValue(0); }
  static constexpr LinkEventValue Up(int32_t speed) { return LinkEventValue(speed); }
  static constexpr LinkEventValue Result(ModemResult result) {
    return LinkEventValue(static_cast<int32_t>(result));
  }
  constexpr bool IsWaiting() const { return m_code == 0; }
  constexpr bool IsUp() const { return m_code > 0; }
  constexpr bool Is(ModemResult result) const { return m_code == static_cast<int32_t>(result); }
  // The result when neither waiting nor up.
  constexpr ModemResult AsResult() const { return static_cast<ModemResult>(m_code); }
  constexpr int32_t Code() const { return m_code; }

 private:
  constexpr explicit LinkEventValue(int32_t code) : m_code(code) {}
  int32_t m_code;
};

// Choices the protocol leaves open, fixed by measurement; a benchmark may flip them to compare.
struct EngineOptions {
  // Enabling tmrACK while it runs keeps its period (false) or restarts it (true).
  bool restartAckTimer = false;
  // A NAK's retransmission restarts the frame's 10 s period (true) or keeps it (false).
  bool restartFrameTimerOnNak = true;
  // Opening a port puts the recogniser back to waiting for a frame, with an empty buffer.
  bool resetRecogniserOnOpen = true;
  // A data frame outside the receive window (a duplicate of a delivered frame) is answered with an ACK rather
  // than a NAK, so a receiver never asks for frames it already holds.
  bool ackDuplicates = true;

  // Policies that move more than the protocol's own timing allows while every frame stays as it is: a peer
  // without them sees only ACKs sooner and fewer NAKs. Off by default; TunedOptions() turns them on.
  //
  // Acknowledge early: once two packets have been delivered since a frame last carried our acknowledgement
  // number, an ACK goes at once instead of after tmrACK's second. A window of four frames then never waits
  // for the delayed ACK, which caps a fast line at four frames a second.
  bool ackEarly = false;
  // With ackEarly: while our own output is idle, every delivery is acknowledged at once (the ACK costs the
  // peer's direction nothing).
  bool ackWhenIdle = false;
  // NAK a gap once: after a damaged or missing frame, one NAK asks for the frame at the gap; the out-of-order
  // frames behind it, which the peer sent before our NAK reached it, draw no further NAK until its
  // retransmission could have arrived. A damaged frame whose header names the missing frame (likely the
  // retransmission itself) is asked for again at once; a gap still open when the wait ends is asked for
  // again, a few times at most; and when a filled gap leaves frames held behind a new one, the new one is
  // asked for at once (the NAK acknowledges what was delivered).
  bool nakGapOnce = false;
  // Coalesce input: while a frame is being assembled, the next read waits for a few more bytes (at most
  // kInputHoldMaxNs, so a frame is taken that much later at worst); between frames it never waits.
  bool coalesceInput = false;
  // Enquire at once: the handshake's first enquiry goes as it starts (ConnectDirect opening the port, a
  // CONNECT line) instead of at tmrENQ's first tick 3 s later, and an enquiry from the peer while ours is
  // unanswered is answered and followed at once by one of ours, at most once per period of tmrENQ (so that
  // two such ends never answer each other's enquiries for ever). A link is then up as soon as the later end
  // can hear the earlier. An enquiry that may follow a frame of ours cut off on its way (the first since the
  // port opened, or one whose clearing of the output discarded bytes) follows four bytes (kFrameBreak) that
  // end that frame at the peer, since no silence now comes before it.
  bool enquireAtOnce = false;
  // NAK broken data frames: a data frame dropped because its layout broke as it arrived (a DLE followed by
  // neither DLE nor ETX, a sequence number out of range, more data than a packet holds) is asked for again at
  // once, as one with a wrong check value is; without it the sender waits for its frame's 10 s timer.
  bool nakBrokenFrames = false;
  // Answer ahead of our own frame: an enquiry from a peer finishing its handshake while a data frame of ours
  // that went ahead of any answer is still leaving cuts that frame off (the peer, not yet up, drops it) and
  // sends our answer at once, behind four bytes (kFrameBreak) that end the cut frame at the peer, followed by
  // the outstanding frames again. At 300 bit/s a full frame takes 35 s (69 s full of DLE): queued behind it,
  // the answer came after the peer's connect had timed out.
  bool answerAheadOfData = false;

  // The link layer between Ondrel ends: our enquiries and answers carry an offer of it (text to an end
  // without it), and once the peer has offered it too, packets travel in the layer's frames, with a 32-bit
  // check value, Reed-Solomon parity sized to the damage measured, selective repeat and a window sized to the
  // round trip. A peer that offers nothing sees the exact protocol. It is the LinkLayer property's default.
  bool linkLayer = false;
  // Where the layer's link nonces come from: 0 for the system's random source, any other value for a
  // sequence of its own (tests, the explorer, reproducible benchmarks).
  uint64_t layerSeed = 0;
};

// The longest WaitPacket waits in one call, in ms (an hour); a client that waits longer calls again.
constexpr int32_t kMaxPacketWaitMs = 3600 * 1000;

// The longest a read waits for more bytes of a frame being assembled (coalesceInput): a frame's end is taken
// at most this much after its last byte came.
constexpr int64_t kInputHoldMaxNs = 5000 * 1000;

// The exact protocol with every wire-compatible policy on.
EngineOptions TunedOptions();
// TunedOptions() with the link layer offered: what two Ondrel ends agree on beyond the exact protocol.
EngineOptions LayeredOptions();
// LayeredOptions() when the environment has ONDREL_TUNED set to 1, the exact protocol otherwise.
EngineOptions OptionsFromEnvironment();

// Counters for tests, benchmarks and the demo; they never influence the protocol.
struct EngineCounters {
  uint64_t dataFramesSent = 0;
  uint64_t retransmissions = 0;  // data frames sent again (time-out or NAK)
  uint64_t retransmissionsByTimeout = 0;
  uint64_t retransmissionsByNak = 0;
  uint64_t naksSent = 0;
  uint64_t acksSent = 0;
  uint64_t enqsSent = 0;
  uint64_t enqsReceived = 0;    // with a correct check value
  uint64_t framesReceived = 0;  // frames with a correct check value
  // Frames with a wrong check value, data frames whose layout broke as they arrived, and packets longer than
  // 1024 bytes.
  uint64_t badFrames = 0;
  uint64_t packetsDelivered = 0;
  uint64_t disconnects = 0;         // times Disconnect ran
  uint64_t peerRestarts = 0;        // enquiries from a peer that had started over while our link stayed up
  uint64_t packetsAbandoned = 0;    // unacknowledged packets dropped because their peer had started over
  uint64_t naksHeld = 0;            // NAKs not sent because the gap had been asked for (nakGapOnce)
  uint64_t acksEarly = 0;           // ACKs sent at once rather than after tmrACK (ackEarly)
  uint64_t framesHeldForQueue = 0;  // frames kept unacknowledged in the window while the queue was full

  // The link layer.
  uint64_t layerOffers = 0;          // offers of it sent with our enquiries and answers
  uint64_t layerLinks = 0;           // links (and peers started over) on which our packets went by it
  uint64_t layerDataFramesSent = 0;  // its data frames written, repeats included
  uint64_t layerFramesResent = 0;    // its data frames sent again (lost, or unacknowledged in time)
  uint64_t layerAcksSent = 0;
  uint64_t layerAcksReceived = 0;
  uint64_t layerBytesRepaired = 0;      // bytes of the peer's frames our parity repaired
  uint64_t layerPeerBytesRepaired = 0;  // bytes of our frames the peer repaired, as it told us
  uint64_t layerFramesDamaged = 0;      // frames of the peer's begun but not read whole
  uint64_t layerFramesStale = 0;        // frames of another link (an end started over since), dropped
};

// A property's value as a Let takes it: numbers by value, strings by reference.
template <typename T>
using PropertyArg = std::conditional_t<std::is_arithmetic_v<T>, T, const T&>;

// A Get and a Let for each row of the property table.
#define ONDREL_PROPERTY_MEMBERS(Name, Type, Default, Check, Caption, Row, Missing) \
  Type Name() const {                                                              \
    return m_config.Name;                                                          \
  }                                                                                \
  void Let##Name(PropertyArg<Type> value);

class frmOnd {
 public:
  // Loads the engine hidden: configuration defaults, port closed, timers stopped, status text empty.
  frmOnd(platform::EventLoop& loop, serial::CommControl& comm, platform::StatusWindow& window,
         EngineOptions options = {});
  // Unloads: closes an open port and stops the timers; no Disconnect, no escape or hang-up.
  ~frmOnd();
  frmOnd(const frmOnd&) = delete;
  frmOnd& operator=(const frmOnd&) = delete;

  // The configuration properties, one Get and one Let each, made from the property table (properties.h). A
  // Let refuses what its check does not accept with "Invalid property value." (base + 602). TitleBar is the
  // status window's caption and is not checked.
  ONDREL_LINK_PROPERTIES(ONDREL_PROPERTY_MEMBERS)
  ByteString TitleBar() const { return m_window.Caption(); }
  void LetTitleBar(const ByteString& value) { m_window.SetCaption(value); }

  // Link operations. Failures are base::Error (number, source, description). An operation that may wait is
  // answered by calling `done` once, with its error (null on success) and its result: at once when it need
  // not wait, or later, from the loop. While one waits, further calls are served; a call that arrives while
  // another waits is answered before the earlier one goes on (the order in which a server has always
  // answered them), except WaitPacket's waits, which hold nothing up.
  using Answered = std::function<void(std::exception_ptr error)>;
  using SpeedAnswer = std::function<void(int32_t modembaud, std::exception_ptr error)>;
  using PacketAnswer = std::function<void(ByteString packet, std::exception_ptr error)>;
  void ConnectDirect(Answered done);
  void ConnectDialUp(SpeedAnswer done);
  void WaitForCall(SpeedAnswer done);
  void SendPacket(const ByteString& p, Answered done);
  ByteString GetPacket();
  // The next packet as soon as one is queued, or "" when timeOut ms pass first (0: at once, as GetPacket).
  // A time-out below 0 or above kMaxPacketWaitMs is refused with "Invalid property value." (raised here,
  // as are the other checks made at once). Waits are answered in the order they came, and hold nothing up.
  void WaitPacket(int32_t timeOut, PacketAnswer done);
  // Never fails; `done` gets a null error.
  void Disconnect(Answered done);
  // The loop the engine runs on, for a client in this process that waits for an answer by running it.
  platform::EventLoop& Loop() const { return m_loop; }
  // Whether SendPacket would write its packet's frame at once: the link is open, a frame of the window is
  // free, the output is free for a data frame and no earlier call is still waiting.
  bool MaySendNow() const;
  // Calls not answered yet (WaitPacket's waits apart).
  size_t CallsWaiting() const { return m_calls.waiting.size(); }
  void ConfigureModem();
  // Public and callable; does nothing.
  void Class_Initialize() {}

  // Shows the modem settings dialog modally; without one (no display) ConfigureModem returns at once.
  void SetModemDialog(std::function<void(frmOnd&)> showModal) { m_showModemDialog = std::move(showModal); }

  // Every frame and modem text line goes to trace (not owned) as well; null for none.
  void SetTrace(LineTrace* trace) { m_trace = trace; }

  // Read-only views for tests, benchmarks and the demo.
  const EngineCounters& Counters() const { return m_counters; }
  int32_t LinkEvent() const { return m_linkEvent.Code(); }
  LinkPhase Phase() const { return m_phase; }
  ConnectionKindValue ConnectionKind() const { return m_connectionKind; }
  int16_t SendBase() const { return m_send.Base(); }
  int16_t SendCount() const { return m_send.Count(); }
  int16_t RecvNext() const { return m_recv.Next(); }
  const FrameRecogniser& Recogniser() const { return m_rx; }
  const std::array<FrameSlot, 4>& SendSlots() const { return m_send.Slots(); }
  const std::array<FrameSlot, 4>& RecvSlots() const { return m_recv.Slots(); }
  bool EnqTimerEnabled() const { return m_tmrENQ.Enabled(); }
  // Our enquiries go every 3 s until the peer answers one.
  bool HandshakeRunning() const { return m_phase == LinkPhase::kHandshake; }
  bool AckTimerEnabled() const { return m_tmrACK.Enabled(); }
  bool FrameTimerEnabled(int index) const { return m_tmrFrame[index]->Enabled(); }
  int QueuedPackets() const { return m_recv.QueuedPackets(); }
  // Packets SendPacket took that the peer has not acknowledged yet, by either protocol.
  size_t PacketsOutstanding() const;
  // The link layer's link, while one is up (null otherwise): whether our packets go by it (Sending), the
  // frame length and parity in use.
  const layer::LayerLink* Layer() const { return m_layer.link.get(); }

 private:
  friend struct frmOndTestAccess;

  // Error reporting. The public error for n, and whether the link drops with it. A serial port error
  // carries the serial control's detail along.
  struct Failure {
    base::Error error;
    bool disconnect;
  };
  Failure FailureFor(int32_t n, const std::string& detail) const;
  // Raises the public error for n at once; a link that drops with it is disconnected by a call of its own.
  [[noreturn]] void RaiseError(int32_t n, const std::string& detail = {});
  // An operation's error: disconnects first where the link drops, then raises the public error.
  Operation<Done> Fail(int32_t n, std::string detail);
  // In an event handler's catch: the serial control failed under the link, which ends; the failure's detail
  // is kept as the reason the next call's "Port closed" gives.
  void EndLinkOnFailure();
  // Runs a member's body with its error trap: any error is handed to RaiseError.
  template <typename F>
  auto Trapped(F&& body) -> decltype(body());
  // An operation with its error trap: any error is handed to Fail.
  template <typename T>
  Operation<T> Trapping(Operation<T> body);
  template <typename T>
  void LetProperty(T& member, PropertyArg<T> value, PropertyCheck check);

  // Frames carry the acknowledgement number PrevSeq(m_recvNext) current at the time they are built.
  ByteString BuildDataFrame(const ByteString& packet, uint8_t seq) const;
  ByteString BuildControlFrame(uint8_t type) const;

  // Transmit path.
  // Whether SendPacket may write a data frame now: the output is empty, or (acknowledging early) holds only
  // the control frames written since it was.
  bool OutputFreeForData() const;
  // Whether a packet may go now as far as the window of the protocol it goes by says (and, for the exact
  // protocol's frames, the output).
  bool WindowHasRoom() const;
  // Until when a link that came up without the peer's offer waits for its greeting before sending by the
  // exact protocol (0: no wait).
  int64_t LayerHoldEndNs() const;
  // Starts a frame's retransmission timer (restart: anew, even when it runs) so that its period counts from
  // when the frame just written can have left the port at the line rate.
  void StartFrameTimer(int slot, bool restart);
  // Frees every outstanding frame up to and including a.
  void TakeAcknowledgement(int16_t a);
  // Whether a frame from the peer is arriving now: its answer to ours may be in it.
  bool FrameArriving() const;
  // Sends the frame in slot again (asked for by a NAK or an enquiry, or its timer ran out) and starts its
  // timer anew, or (restartTimer false) leaves a running one be.
  void Retransmit(int slot, LineTrace::Resend why, bool restartTimer);
  // Sends the retransmissions held back while a frame arrived.
  void ResendDeferred();
  void tmrFrame_Timer(int16_t index);
  void tmrENQ_Timer();

  // Receive path.
  void MSComm1_OnComm();
  void CompleteFrame(const ByteString& frame);
  void ProcessFrame(const ByteString& frame);
  void SendNAK();
  // A NAK for the frame at m_recvNext: always under the exact protocol, once per gap under nakGapOnce.
  // mayBeResend: the frame that prompted it may be the gap's own retransmission, damaged.
  void NakGap(bool mayBeResend);
  // How long a NAK just sent waits before the gap may be asked for again.
  int64_t NakHoldNs() const;
  // A full frame's time (a 1024-byte packet) at the slower of the port's and the modems' rate.
  int64_t FrameNs() const;
  // The time `bytes` take on the line at the slower of the port's and the modems' rate (300 bit/s when
  // neither is known), ten bits to a byte.
  int64_t LineNs(int64_t bytes) const;
  void NakHoldExpired();
  // After delivering packets: the ACK goes at once when the acknowledge-early policy says so.
  void AcknowledgeEarly(int delivered);
  void SendACK();
  // Moves the packets that are next in sequence from the window into the queue while it has room; returns
  // how many it moved.
  int DeliverInOrder() { return m_recv.DeliverInOrder(m_counters.packetsDelivered); }
  // GetPacket took a packet from a full queue: the packets held back in the window follow it in.
  void MakeRoomInQueue();
  // The frame at m_recvNext is here but the queue has no room for it: nothing is missing, the client is
  // behind.
  bool WaitingForQueue() const { return m_recv.WaitingForQueue(); }
  void tmrACK_Timer();
  void EnableAckTimer();
  void HandleResultLine(const ByteString& line);
  // The one place the link's phase moves: tmrENQ runs in the handshake only, and a link that comes up tells
  // the connect operation waiting for it (m_linkEvent) and the status window; a closed one waits for nothing.
  void EnterPhase(LinkPhase phase);
  // Enters the handshake: tmrENQ sends our enquiries until the peer answers one (the first at once when
  // enquiring at once).
  void StartHandshake();
  // Writes an enquiry, dropping what waits in the output unless it is an answer still leaving; behindAnswer:
  // it follows our answer to the peer's enquiry.
  void SendEnquiry(bool behindAnswer = false);
  // A frame that arrived damaged (frame: as much of it as was read; broken: its layout broke, so it never
  // reached its check value): counted, and asked for again by NAK when it may be ours to take.
  void DamagedFrame(const ByteString& frame, bool broken);
  // offer: the peer's offer of the layer came right before the enquiry.
  void AnswerEnquiry(int16_t a, std::optional<uint32_t> offer);
  // The peer began a new link while ours stayed up: both windows start afresh, and the layer's link with
  // them (with a nonce of ours of its own when newNonce: the peer will hear it in our answer).
  void PeerStartedOver(std::optional<uint32_t> offer, bool newNonce);
  // Both windows empty and their timers stop: a link that ended or a peer that started over leaves nothing to
  // acknowledge or send again.
  void ResetWindows();

  // Calls answered later. A call runs as an operation until it must wait; it then waits for the loop's next
  // pass (NextPass), after which the engine's check goes on with it. Only the latest call goes on: an earlier
  // one goes on once every later one has been answered.
  struct PendingCall {
    std::coroutine_handle<> root;     // the call's outermost frame, destroyed when the engine unloads first
    std::coroutine_handle<> waiting;  // where it waits for a pass; null while it runs
    uint64_t pass = 0;                // the passes checked when it began to wait
    uint64_t wake = 0;                // the loop's wake-up for the time it waits for, 0 for none
    // Its link ended (a Disconnect, or the port closed under it) while it waited: it fails with "Port
    // closed" even when another link is up on the port by now.
    bool linkEnded = false;
  };
  // Starts op as a call; answer(value, error) once it is done.
  template <typename T, typename A>
  void StartCall(Operation<T> op, A answer);
  template <typename T, typename A>
  Detached RunCall(std::list<PendingCall>::iterator call, Operation<T> op, A answer);
  // The loop's check after every pass: the latest call goes on (and, when it is answered, the one before).
  void ResumeCalls();
  // What an operation co_awaits to wait: the loop's next pass, or wakeNs at the latest.
  struct NextPass {
    frmOnd& engine;
    int64_t wakeNs;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting);
    void await_resume() const noexcept {}
  };
  // The link under every call waiting and every WaitPacket has ended (the running call's own excepted).
  void EndLinkOfWaits();

  // Connection establishment.
  enum class ConnectVia : uint8_t { kCable, kDialling, kAnswering };
  Operation<int32_t> Connect(ConnectVia via);
  // Opens the port for a new link.
  void OpenPort(int32_t connectSpeed, ConnectionKindValue connectionKind);
  // Opens the port as a modem link and has the modem accept the set-up command (with auto-answer when
  // answering).
  Operation<Done> SetUpModem(bool answer, bool& shown);
  // The operations' one wait: waits pass after pass, every event handled meanwhile, until done() holds.
  // Before each wait wakeNs() says when to wake at the latest (it may raise an error that ends the wait).
  // With onLink, the port must stay open and the call's link must not end meanwhile, or "Port closed" is
  // raised.
  Operation<Done> WaitFor(bool onLink, std::function<bool()> done, std::function<int64_t()> wakeNs);
  // Waits while m_linkEvent is waiting; timeOutSeconds <= 0 means no time-out, after which m_linkEvent is
  // timeOut. Fails with "Port closed" when the call's link has ended meanwhile.
  Operation<Done> WaitForLinkEvent(int32_t timeOutSeconds, ModemResult timeOut);
  ByteString SetupCommand(bool answer) const;
  void MapModemResult(LinkEventValue event);
  void cmdCancel_Click();
  Operation<Done> Sending(ByteString p);

  // The link layer (frmOnd_layer.cc).
  // The port opened for a new link: a new nonce and a reader when the layer is on.
  void StartLayerOnPort();
  // Writes our offer, before an enquiry or an answer, when the layer is on for this link.
  void OfferLayer();
  // A new link of the layer with the peer of nonce peer (none: the peer did not offer it, and our packets go
  // by the exact protocol); the old link's packets complete but not yet queued are kept for the queue.
  void NewLayerLink(std::optional<uint32_t> peer);
  void EndLayerLink();
  // The link a frame of the layer belongs to, or null when it is not ours: a frame addressed to us from a
  // peer we have not heard of on this link (its offer was lost, or it started over) starts a link with it.
  layer::LayerLink* LayerLinkFor(const layer::LinkIds& ids);
  // A frame for the link we left on the peer's enquiry without an offer: the peer did not leave the layer.
  void TellNewNonce(const layer::LinkIds& ids);
  // A frame of the exact protocol's data from a peer that offered the layer: it did not hear our offer.
  void ShowPeerWeReadTheLayer();
  // Our packets go by the layer.
  bool LayerSending() const { return m_layer.link && m_layer.link->Sending(); }
  // Writes what the layer has to send while the output has room, and sets its timer for the rest (and for
  // the reader's frame cut off, if one waits).
  void PumpLayer();
  void LayerTimer();
  // Moves the layer's complete packets into the queue while it has room.
  void DeliverLayerPackets();
  void ShowLayerStatus();
  void WriteLayer(const layer::Outgoing& frame);
  // The bytes of one read that belong to the exact protocol (all of them without the layer), byte by byte
  // through the recogniser; false once the link has ended under them.
  bool TakeExactBytes(std::string_view bytes, int64_t nowNs);

  // Teardown and the timed wait (it waits out its time whatever becomes of the link).
  Operation<Done> Disconnecting();
  // Disconnects as a call of its own, answered by nobody (the link failed under an event handler).
  void DisconnectNow();
  Operation<Done> Delay(int32_t seconds);
  void Write(const ByteString& bytes, LineTrace::Resend resend = LineTrace::Resend::kNone);

  platform::EventLoop& m_loop;
  serial::CommControl& m_comm;
  platform::StatusWindow& m_window;
  EngineOptions m_options;
  EngineCounters m_counters;
  LineTrace* m_trace = nullptr;
  std::function<void(frmOnd&)> m_showModemDialog;

  LinkConfiguration m_config;

  // The link: where it is (its phase; m_linkEvent and tmrENQ follow it), what the port carries and at what
  // speed, and why the line ended the last one (the serial control's reason, or the carrier's loss), given as
  // the detail of "Port closed" until the next link opens ("" when the link was disconnected by a call).
  LinkPhase m_phase = LinkPhase::kClosed;
  LinkEventValue m_linkEvent = LinkEventValue::Waiting();
  ConnectionKindValue m_connectionKind = ConnectionKindValue::kNone;
  int32_t m_connectSpeed = 0;
  std::string m_lineEndReason;

  // The handshake: how far it has come, and when our last answer to the peer's enquiry has left the port (an
  // enquiry of ours due before then goes behind it instead of discarding the rest of it).
  struct Handshake {
    HandshakeStep step = HandshakeStep::kNoEnquiry;
    int64_t answerLeftNs = 0;
    // An enquiry of ours has gone out since the port opened: only an ACK after it can answer it. An ACK that
    // comes before (the peer's delayed acknowledgement of a link this end has just dropped, still on its way)
    // answers nothing, and taking it would leave the peer unaware that this end started over.
    bool Enquired() const { return step != HandshakeStep::kNoEnquiry; }
    bool PeerPast() const { return step == HandshakeStep::kPeerPastHandshake; }
  } m_handshake;

  SendWindow m_send;
  ReceiveWindow m_recv;

  // The acknowledgement policy's state (ackEarly, nakGapOnce): packets delivered since a frame last carried
  // our acknowledgement number; whether the output holds nothing but control frames written since it was last
  // empty; the gap last asked for with a NAK (the m_recvNext it asked for; kNoGap none) and how many times it
  // has been asked for again after a wait.
  struct Acknowledgements {
    static constexpr int16_t kNoGap = -1;
    int deliveredSinceAck = 0;
    bool onlyControlQueued = false;
    int16_t nakGap = kNoGap;
    int nakRepeats = 0;
  } m_ack;

  // When bytes last arrived, when the read before that did, when the frame arriving (or the last one) began
  // to (no later than its first byte: the input before the one that had it), and when a read last brought
  // bytes of a frame.
  struct InputTimes {
    int64_t lastNs = 0;
    int64_t previousNs = 0;
    int64_t frameStartNs = 0;
    int64_t frameHeardNs = 0;
  } m_input;

  FrameRecogniser m_rx;

  // The link layer: on for the link the port carries (our offer goes with our enquiries and answers); our
  // nonce for it; the offer just read, which belongs to the exact frame that follows it; the nonce of the
  // peer's last offer on this link; the reader of its frames; its link; packets of ended links not yet
  // queued; the source of nonces; when the status window last showed its repairs.
  struct Layer {
    bool on = false;
    uint32_t nonce = 0;
    std::optional<uint32_t> pendingOffer;
    std::optional<uint32_t> peerNonce;
    std::optional<layer::FrameReader> reader;
    std::unique_ptr<layer::LayerLink> link;
    std::deque<ByteString> backlog;
    std::mt19937_64 random;
    int64_t statusNs = 0;
    uint64_t statusRepaired = 0;
    // The link we left on an enquiry without an offer (our nonce on it and the peer's; 0: none), and when we
    // last told a peer still writing to it our new nonce.
    int64_t madeNs = 0;  // when the layer's link was made
    uint32_t leftNonce = 0;
    uint32_t leftPeer = 0;
    int64_t leftToldNs = 0;
  } m_layer;
  // While a read is taken: the link ended under it, and the rest of it is dropped.
  bool m_readEnded = false;

  // Timers: tmrENQ 3000 ms, tmrACK 1000 ms, tmrFrame(0..3) 10000 ms; all stopped at load.
  platform::Timer m_tmrENQ;
  platform::Timer m_tmrACK;
  std::array<std::unique_ptr<platform::Timer>, 4> m_tmrFrame;
  // Ends the wait after a NAK for a gap (nakGapOnce); not one of the protocol's timers.
  platform::Timer m_nakHold;
  // Wakes the layer for its repeats and for room in the output.
  platform::Timer m_layerTimer;

  // The calls answered later: those waiting, latest last; the one running now (null between calls); the
  // passes the loop's check has looked at, and that check.
  struct Calls {
    std::list<PendingCall> waiting;
    PendingCall* running = nullptr;
    uint64_t passes = 0;
    uint64_t check = 0;
  } m_calls;
  // Expires when the engine unloads: an answer may unload the engine that gave it.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

  // WaitPacket's waits, oldest first: each with the call that ends it at its time-out, and whether its link
  // has ended.
  struct PacketWaiter {
    uint64_t id = 0;
    bool linkEnded = false;
    uint64_t timeOutCall = 0;
    PacketAnswer done;
  };
  std::list<PacketWaiter> m_packetWaiters;
  uint64_t m_nextWaiterId = 0;
  // Answers the waits that can be answered: with a packet while the queue holds one, with "Port closed" when
  // their link has ended.
  void AnswerPacketWaiters();
};
#undef ONDREL_PROPERTY_MEMBERS

}  // namespace ondrel::link
