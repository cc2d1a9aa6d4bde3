// The link engine against a scripted serial control on the virtual clock: configuration, error reporting,
// transmit, receive, connection and teardown, with exact bytes and times.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/frames.h"
#include "link/frmOnd.h"
#include "platform/ui/status_window.h"
#include "sim/in_process.h"
#include "sim/sim_ends.h"
#include "support/fake_comm.h"
#include "support/loop_run.h"

namespace ondrel::link {

// Lets the tests call the engine's RaiseError directly, so every row of the error table can be
// checked without driving the link into each failure.
struct frmOndTestAccess {
  static void RaiseError(frmOnd& engine, int32_t n) { engine.RaiseError(n); }
};

namespace {

using base::Error;
using platform::EventLoop;
using platform::kNsPerSecond;
using testing::FakeComm;

// The virtual clock starts 1000 s in; t0 keeps that start so Elapsed and At measure from the
// test's beginning, and fixtures such as MidnightTest pass a different start.
constexpr int64_t kStartNs = 1000 * kNsPerSecond;

// Each helper builds the exact bytes of one control frame, so the tests compare what the engine
// writes byte for byte and feed it frames that are valid by construction.
std::string Ack(int16_t ack) {
  return BuildControlFrame(kACK, ack);
}
std::string Nak(int16_t ack) {
  return BuildControlFrame(kNAK, ack);
}
std::string Enq(int16_t ack) {
  return BuildControlFrame(kENQ, ack);
}

// Members are initialised in declaration order: loop first, then comm and window, then engine,
// which takes references to all of them and to options. Moving engine above any of them would hand
// it objects not yet constructed.
class EngineTest : public ::testing::Test {
 protected:
  // Derived fixtures choose the start time and the engine options here; options is stored before
  // engine is built because it is declared before engine.
  explicit EngineTest(int64_t startNs = kStartNs, EngineOptions options = {})
      : loop(EventLoop::CreateVirtual(startNs)), t0(startNs), options(options) {}

  // At converts seconds after t0 to absolute nanoseconds, truncating: with t0 = 1000 s, At(1.5) is
  // 1001.5e9 ns. Schedule therefore takes an absolute offset from t0, and callers add Elapsed()
  // for a delay from now.
  double Elapsed() const { return static_cast<double>(loop->NowNs() - t0) / kNsPerSecond; }
  int64_t At(double seconds) const { return t0 + static_cast<int64_t>(seconds * kNsPerSecond); }
  void Schedule(double seconds, std::function<void()> f) { loop->CallAt(At(seconds), std::move(f)); }
  void RunUntil(double seconds) { ondrel::testing::RunLoopTo(*loop, At(seconds)); }

  // Opens a direct link: the peer answers the first enquiry.
  void ConnectDirectly() {
    // The peer answers the first Enq(7) with Ack(7) 0.1 s later, posted on the loop so the answer
    // arrives while ConnectDirect waits rather than inside the write.
    comm.onWrite = [this](const std::string& bytes) {
      if (bytes == Enq(7)) loop->CallAfter(kNsPerSecond / 10, [this] { comm.Receive(Ack(7)); });
    };
    // Returns only once the handshake is done; after it the hook is removed and the written bytes
    // are discarded, so each test starts with an empty record and no scripted peer.
    sim::InProcess(engine).ConnectDirect();
    comm.onWrite = nullptr;
    comm.TakeWritten();
  }

  // Returns the Error that f throws; when f returns normally the test is marked failed and a blank
  // Error is returned, so the caller's expectations fail on it instead of the test stopping.
  template <typename F>
  Error Catch(F&& f) {
    try {
      f();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error raised";
    return Error(0, "", "");
  }

  std::unique_ptr<EventLoop> loop;
  int64_t t0;
  EngineOptions options;
  FakeComm comm{*loop};
  platform::HeadlessStatusWindow window;
  frmOnd engine{*loop, comm, window, options};
};

TEST_F(EngineTest, NewEngineHasEveryDefault) {
  EXPECT_EQ(engine.Port(), 1);
  EXPECT_EQ(engine.Speed(), 19200);
  EXPECT_EQ(engine.TimeOut(), 60);
  // Each pair holds a value read from the engine and the expected default, so one loop checks
  // every string property.
  const std::pair<std::string, std::string> strings[] = {{engine.Prefix(), "AT"},
                                                         {engine.Dial(), "D"},
                                                         {engine.DialType(), "T"},
                                                         {engine.EchoOff(), "E0"},
                                                         {engine.Escape(), "+++"},
                                                         {engine.HangUp(), "H0"},
                                                         {engine.AutoAnswer(), "S0=1"},
                                                         {engine.EnableResponse(), "Q0"},
                                                         {engine.VerboseResponse(), "V1"},
                                                         {engine.ResultCodes(), "X4"},
                                                         {engine.CarrierDetection(), "&C1"},
                                                         {engine.DTRControl(), "&D2"},
                                                         {engine.HardwareFlowControl(), "&K3"},
                                                         {engine.AdditionalCommands(), ""},
                                                         {engine.PhoneNumber(), ""},
                                                         {engine.TitleBar(), "Ondrel Protocol"}};
  for (const auto& [got, want] : strings) EXPECT_EQ(got, want);
  EXPECT_EQ(window.StatusText(), "");
  EXPECT_FALSE(window.Visible());
  EXPECT_FALSE(comm.PortOpen());
}

// Each refused value raises -2147220902, which is -2147221504 + 602, and leaves the previous value
// in place.
TEST_F(EngineTest, RefusedValuesRaiseInvalidPropertyAndKeepTheOldValue) {
  ConnectDirectly();
  struct Case {
    const char* name;
    std::function<void()> let;
    std::function<std::string()> get;
  };
  const Case refused[] = {
      {"Port 0", [&] { engine.LetPort(0); }, [&] { return std::to_string(engine.Port()); }},
      {"Port -1", [&] { engine.LetPort(-1); }, [&] { return std::to_string(engine.Port()); }},
      {"Speed 0", [&] { engine.LetSpeed(0); }, [&] { return std::to_string(engine.Speed()); }},
      {"TimeOut 0", [&] { engine.LetTimeOut(0); }, [&] { return std::to_string(engine.TimeOut()); }},
      {"Prefix empty", [&] { engine.LetPrefix(""); }, [&] { return engine.Prefix(); }},
      {"PhoneNumber empty", [&] { engine.LetPhoneNumber(""); }, [&] { return engine.PhoneNumber(); }},
      {"HardwareFlowControl empty", [&] { engine.LetHardwareFlowControl(""); },
       [&] { return engine.HardwareFlowControl(); }},
  };
  // A phone number is set first so the "PhoneNumber empty" case compares against a non-empty
  // value; otherwise the kept value could not be told from the refused one.
  engine.LetPhoneNumber("5551234");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The value is read before the refused call and compared after it, so a refusal that still
    // stores the value fails.
    const std::string before = c.get();
    Error e = Catch(c.let);
    EXPECT_EQ(e.number(), -2147220902);
    EXPECT_EQ(e.source(), "Ondrel.frmOnd");
    EXPECT_EQ(e.description(), "Invalid property value.");
    EXPECT_EQ(c.get(), before);
  }
  EXPECT_TRUE(comm.PortOpen()) << "a refused value leaves the link open";

  // Accepted at the edges, whatever the port can do; stored at once, used at the next connection.
  engine.LetPort(32767);
  // Port 32767 is accepted, then set back to 1 so later connections in this fixture still use port
  // 1.
  engine.LetPort(1);
  engine.LetSpeed(1);
  engine.LetTimeOut(1);
  engine.LetPrefix(" ");
  engine.LetAdditionalCommands("");
  engine.LetTitleBar("");
  EXPECT_EQ(engine.Speed(), 1);
  EXPECT_EQ(engine.Prefix(), " ");
  EXPECT_EQ(engine.TitleBar(), "");
  // The caption follows TitleBar at once, while the port settings stay at the open connection's
  // 19200 although Speed now reads 1.
  EXPECT_EQ(window.Caption(), "");
  EXPECT_EQ(comm.Settings(), "19200,n,8,1");
}

TEST_F(EngineTest, RaiseErrorReportsEveryRowAndDropsTheLinkWhereItMust) {
  // -2147221504; engine errors are this base plus an offset, e.g. 600 fatal, 601 serial port, 699
  // unknown, 702 to 711 link and modem errors.
  constexpr int32_t kBase = -2147221504;
  struct Row {
    int32_t in;
    int32_t number;
    const char* message;
    bool disconnects;
  };
  // The rows fix the edges of each range: 8000 and 8020 are serial port errors while 7999 and 8021
  // are unknown, and base + 800 and + 801 become fatal errors that keep the link, their raw number
  // printed in the message (-2147221504 + 800 = -2147220704).
  const Row rows[] = {
      {6, kBase + 600, "Fatal error. (6)", true},
      {3, kBase + 600, "Fatal error. (3)", true},
      {51, kBase + 600, "Fatal error. (51)", true},
      {91, kBase + 600, "Fatal error. (91)", true},
      {94, kBase + 600, "Fatal error. (94)", true},
      {444, kBase + 600, "Fatal error. (444)", true},
      {453, kBase + 600, "Fatal error. (453)", true},
      {8000, kBase + 601, "Serial port error. (8000)", true},
      {8020, kBase + 601, "Serial port error. (8020)", true},
      {kBase + 602, kBase + 602, "Invalid property value.", false},
      {kBase + 700, kBase + 700, "Can't perform function. Port already open.", false},
      {kBase + 701, kBase + 701, "Can't perform function. Port closed.", false},
      {kBase + 711, kBase + 711, "Packet too long. Maximum length is 1024", false},
      {kBase + 703, kBase + 703, "No carrier.", true},
      {kBase + 704, kBase + 704, "Modem error.", true},
      {kBase + 705, kBase + 705, "No dial tone.", true},
      {kBase + 706, kBase + 706, "Line is busy.", true},
      {kBase + 707, kBase + 707, "No answer.", true},
      {kBase + 708, kBase + 708, "Timed out.", true},
      {kBase + 710, kBase + 710, "User cancel.", true},
      {kBase + 702, kBase + 702, "Remote computer not responding.", true},
      {kBase + 800, kBase + 600, "Fatal error. (-2147220704)", false},
      {kBase + 801, kBase + 600, "Fatal error. (-2147220703)", false},
      {7999, kBase + 699, "Unknown error. (7999)", true},
      {8021, kBase + 699, "Unknown error. (8021)", true},
      {2, kBase + 699, "Unknown error. (2)", true},
      {52, kBase + 699, "Unknown error. (52)", true},
      {93, kBase + 699, "Unknown error. (93)", true},
      {kBase + 699, kBase + 699, "Unknown error. (-2147220805)", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // A row that disconnected leaves the port closed, so the next row first reconnects; every row
    // thus starts on an open link.
    if (!comm.PortOpen()) ConnectDirectly();
    const uint64_t before = engine.Counters().disconnects;
    Error e = Catch([&] { frmOndTestAccess::RaiseError(engine, row.in); });
    EXPECT_EQ(e.number(), row.number);
    EXPECT_EQ(e.source(), "Ondrel.frmOnd");
    EXPECT_EQ(e.description(), row.message);
    // The disconnect counter must rise by exactly one for each row that drops the link and not at
    // all for the others.
    EXPECT_EQ(engine.Counters().disconnects - before, row.disconnects ? 1u : 0u);
    EXPECT_EQ(comm.PortOpen(), !row.disconnects);
  }
}

TEST_F(EngineTest, SerialFailureWhileConnectingIsReportedAndClosesThePort) {
  // Opening the port fails with 8002; the connect reports it as -2147221504 + 601 and must leave
  // the port closed and the window hidden.
  comm.FailOpenWith(8002);
  Error e = Catch([&] { sim::InProcess(engine).ConnectDirect(); });
  EXPECT_EQ(e.number(), -2147220903);
  EXPECT_EQ(e.description(), "Serial port error. (8002)");
  EXPECT_FALSE(comm.PortOpen());
  EXPECT_FALSE(window.Visible());
  EXPECT_EQ(window.StatusText(), "Not Connected");
}

TEST_F(EngineTest, SendPacketChecksThePortFirstThenTheLength) {
  // While the port is closed even the 1025-byte packet gets "Port closed", so the port is checked
  // before the length.
  for (const std::string& p : {std::string(), std::string(1025, 'x'), std::string("abc")}) {
    EXPECT_EQ(Catch([&] { sim::InProcess(engine).SendPacket(p); }).description(),
              "Can't perform function. Port closed.");
  }
  ConnectDirectly();
  Error e = Catch([&] { sim::InProcess(engine).SendPacket(std::string(1025, 'x')); });
  // -2147221504 + 711: the length refusal, raised only once the port is open.
  EXPECT_EQ(e.number(), -2147220793);
  EXPECT_EQ(e.description(), "Packet too long. Maximum length is 1024");
  sim::InProcess(engine).SendPacket("");
  EXPECT_EQ(comm.TakeWritten(), "") << "nothing written for a refused or empty packet";
  EXPECT_TRUE(comm.PortOpen());

  // 1024 DLE bytes are the longest packet and the worst case for escaping, since every byte
  // doubles on the wire; it still goes as one frame, sequence 0 with acknowledgement 7 as nothing
  // has been received.
  const std::string full(1024, '\x10');
  sim::InProcess(engine).SendPacket(full);
  EXPECT_EQ(comm.TakeWritten(), BuildDataFrame(full, 0, 7));
  EXPECT_EQ(engine.SendCount(), 1);
}

// Four packets fill the window; the fifth waits for the Ack(0) sent 2 s later, then goes as
// sequence 4 into slot 0 (4 % 4), leaving base 1 and count 4.
TEST_F(EngineTest, FullWindowWaitsUntilTheOldestIsAcknowledged) {
  ConnectDirectly();
  for (int i = 0; i < 4; ++i) sim::InProcess(engine).SendPacket("p" + std::to_string(i));
  comm.TakeWritten();
  const double start = Elapsed();
  Schedule(start + 2, [&] { comm.Receive(Ack(0)); });
  sim::InProcess(engine).SendPacket("p4");
  EXPECT_NEAR(Elapsed() - start, 2.0, 1e-6);
  EXPECT_EQ(comm.TakeWritten(), BuildDataFrame("p4", 4, 7));
  EXPECT_EQ(engine.SendBase(), 1);
  EXPECT_EQ(engine.SendCount(), 4);
  EXPECT_EQ(engine.SendSlots()[0].Seq, 4);
}

// No call holds the loop: one that must wait returns at once and is answered from the loop. A call that
// arrives while another waits is answered first (a Disconnect before the connect it ended), and an engine
// unloaded with a call still waiting frees it unanswered.
TEST_F(EngineTest, CallsThatWaitAreAnsweredFromTheLoopTheLatestFirst) {
  std::vector<std::string> answers;
  auto note = [&](std::string name) {
    // The callback keeps its own copy of name because it runs after note has returned; answers is
    // shared by reference so every callback appends to one list.
    return [&answers, name](std::exception_ptr e) {
      answers.push_back(name + ": " + sim::Outcome([&] {
                          if (e) std::rethrow_exception(e);
                        }));
    };
  };
  engine.ConnectDirect(note("ConnectDirect"));
  EXPECT_TRUE(answers.empty());
  // ConnectDirect returned at once with its answer pending: one call waits and no packet may be
  // sent yet.
  EXPECT_EQ(engine.CallsWaiting(), 1u);
  EXPECT_FALSE(engine.MaySendNow());
  // The Disconnect arrives a second into the wait and is answered before the connect it ended,
  // which then reports Port closed.
  Schedule(Elapsed() + 1, [&] { engine.Disconnect(note("Disconnect")); });
  RunUntil(Elapsed() + 2);
  EXPECT_EQ(answers, (std::vector<std::string>{"Disconnect: ",
                                               "ConnectDirect: Can't perform function. Port closed."}));
  EXPECT_EQ(engine.CallsWaiting(), 0u);

  FakeComm otherComm{*loop};
  platform::HeadlessStatusWindow otherWindow;
  auto other = std::make_unique<frmOnd>(*loop, otherComm, otherWindow);
  // The engine is destroyed with this call still waiting; 60 s later the list still holds two
  // answers, so the callback never ran.
  other->ConnectDirect(note("unloaded"));
  other.reset();
  RunUntil(Elapsed() + 60);
  EXPECT_EQ(answers.size(), 2u);

  // An answer may unload the engine that gave it.
  other = std::make_unique<frmOnd>(*loop, otherComm, otherWindow);
  other->LetTimeOut(1);
  // The callback destroys the very engine that calls it; the test passes if the loop survives and
  // the pointer ends empty.
  other->ConnectDirect([&](std::exception_ptr) { other.reset(); });
  RunUntil(Elapsed() + 2);
  EXPECT_EQ(other, nullptr);
}

TEST_F(EngineTest, OutputBufferWaitSleepsUntilItDrains) {
  ConnectDirectly();
  // 100 bytes are reported in the output buffer until 0.5 s later, so SendPacket must wait that
  // long before writing.
  comm.SetOutBufferCount(100);
  Schedule(Elapsed() + 0.5, [&] { comm.SetOutBufferCount(0); });
  const double start = Elapsed();
  sim::InProcess(engine).SendPacket("abc");
  // The fake reports a 1 ms drain time: the wait wakes about once per millisecond, not in a busy loop.
  EXPECT_NEAR(Elapsed() - start, 0.5, 0.002);
  EXPECT_EQ(engine.SendCount(), 1);
}

TEST_F(EngineTest, SilentPeerRetransmitsEveryTenSecondsThenNotResponding) {
  ConnectDirectly();
  const double start = Elapsed();
  // Four one-byte packets fill the window; writes are then cleared so only retransmissions are
  // counted.
  for (int i = 0; i < 4; ++i) sim::InProcess(engine).SendPacket(std::string(1, static_cast<char>('a' + i)));
  comm.writes.clear();
  // The fifth send waits for room that never comes and fails at 30 s with -2147221504 + 702,
  // closing the port and emptying the window.
  Error e = Catch([&] { sim::InProcess(engine).SendPacket("e"); });
  EXPECT_EQ(e.number(), -2147220802);
  EXPECT_EQ(e.description(), "Remote computer not responding.");
  EXPECT_NEAR(Elapsed() - start, 30.0, 1e-3);
  EXPECT_FALSE(comm.PortOpen());
  EXPECT_EQ(engine.SendCount(), 0);
  // Each of the four frames went again at 10 and 20 s (the 30 s tick and the failure fall together).
  int resends = 0;
  for (const auto& w : comm.writes) {
    if (w.bytes == BuildDataFrame("a", 0, 7)) ++resends;
  }
  EXPECT_GE(resends, 2);
  // After the failure the link is closed, so the next call reports the closed port rather than the
  // peer.
  EXPECT_EQ(Catch([&] { sim::InProcess(engine).SendPacket("x"); }).description(),
            "Can't perform function. Port closed.");
}

TEST_F(EngineTest, UnacknowledgedFrameGoesAgainEveryTenSecondsWithTheCurrentAck) {
  ConnectDirectly();
  const double start = Elapsed();
  sim::InProcess(engine).SendPacket("x\x10y");
  comm.writes.clear();
  RunUntil(start + 5);
  // Receiving sequence 0 moves the acknowledgement to 0, so every later retransmission must carry
  // ack 0, not the 7 of the first transmission; only frames matching ack 0 are counted.
  comm.Receive(BuildDataFrame("in", 0, 7));  // moves our acknowledgement number to 0
  RunUntil(start + 35);
  std::vector<double> times;
  for (const auto& w : comm.writes) {
    if (w.bytes == BuildDataFrame("x\x10y", 0, 0))
      times.push_back(static_cast<double>(w.atNs - t0) / 1e9 - start);
  }
  // Retransmissions at 10, 20 and 30 s after the send make exactly three, the first before the
  // frame arrived at 5 s being impossible since it is 10 s.
  ASSERT_EQ(times.size(), 3u);
  EXPECT_NEAR(times[0], 10, 1e-6);
  EXPECT_NEAR(times[2], 30, 1e-6);
}

TEST_F(EngineTest, OutOfOrderFramesAreHeldAndDeliveredInOrder) {
  ConnectDirectly();
  const double start = Elapsed();
  comm.Receive(BuildDataFrame("zero", 0, 7));
  // Sequence 2 after 0 leaves 1 missing: the engine NAKs at once, naming 0, the last frame
  // received in order.
  comm.Receive(BuildDataFrame("two", 2, 7));
  EXPECT_EQ(comm.TakeWritten(), Nak(0)) << "a gap is answered at once with a NAK";
  // Frame 1 fills the gap; 1 and the held 2 are delivered together, so the next expected becomes
  // 3.
  comm.Receive(BuildDataFrame("one", 1, 7));
  EXPECT_EQ(engine.RecvNext(), 3);
  EXPECT_EQ(engine.GetPacket(), "zero");
  EXPECT_EQ(engine.GetPacket(), "one");
  EXPECT_EQ(engine.GetPacket(), "two");
  EXPECT_EQ(engine.GetPacket(), "");
  // The delayed ACK must not go before one second has passed and must go just after, carrying 2,
  // the last frame delivered.
  RunUntil(start + 0.999);
  EXPECT_EQ(comm.TakeWritten(), "");
  RunUntil(start + 1.001);
  EXPECT_EQ(comm.TakeWritten(), Ack(2)) << "one delayed ACK, a second after the first stored frame";
}

TEST_F(EngineTest, DamagedFrameDrawsANakAndDeliversNothing) {
  ConnectDirectly();
  comm.Receive(BuildDataFrame("a", 0, 7));
  std::string damaged = BuildDataFrame("b", 1, 7);
  // One bit of the second frame is flipped, so its check fails: the engine answers Nak(0), keeps
  // expecting 1 and counts one bad frame.
  damaged[5] ^= 0x01;
  comm.Receive(damaged);
  EXPECT_EQ(comm.TakeWritten(), Nak(0));
  EXPECT_EQ(engine.RecvNext(), 1);
  EXPECT_FALSE(engine.AckTimerEnabled()) << "the NAK carried the acknowledgement";
  EXPECT_EQ(engine.Counters().badFrames, 1u);
}

TEST_F(EngineTest, FrameOutsideTheWindowIsAnsweredWithAnAck) {
  ConnectDirectly();
  comm.Receive(BuildDataFrame("a", 0, 7));
  // A repeat of frame 0 after delivery is answered at once with Ack(0) and not queued again.
  comm.Receive(BuildDataFrame("a", 0, 7));  // a repeat of a delivered frame
  EXPECT_EQ(comm.TakeWritten(), Ack(0));
  // With 1 expected, the window holds 1 to 4; 5 lies outside and also draws Ack(0) rather than a
  // NAK or delivery.
  comm.Receive(BuildDataFrame("far", 5, 7));  // m_recvNext + 4: outside the window
  EXPECT_EQ(comm.TakeWritten(), Ack(0));
  EXPECT_EQ(engine.GetPacket(), "a");
  EXPECT_EQ(engine.GetPacket(), "");
  EXPECT_EQ(engine.Counters().naksSent, 0u);
}

TEST_F(EngineTest, AcknowledgementAndNakIntake) {
  ConnectDirectly();
  for (int i = 0; i < 4; ++i) sim::InProcess(engine).SendPacket("p" + std::to_string(i));
  comm.TakeWritten();
  // Sequences 0 to 3 are outstanding, so an ACK naming 5 matches none and is ignored.
  comm.Receive(Ack(5));  // not outstanding: nothing changes
  EXPECT_EQ(engine.SendCount(), 4);
  // Ack(1) frees 0 and 1 together: base 2, count 2, and only the timers of slots still outstanding
  // run.
  comm.Receive(Ack(1));
  EXPECT_EQ(engine.SendBase(), 2);
  EXPECT_EQ(engine.SendCount(), 2);
  EXPECT_FALSE(engine.FrameTimerEnabled(0));
  EXPECT_FALSE(engine.FrameTimerEnabled(1));
  EXPECT_TRUE(engine.FrameTimerEnabled(2));
  // A NAK acknowledges the frame it names and asks for the next: 2 is freed and 3 is written again
  // with the current ack 7.
  comm.Receive(Nak(2));  // frees 2, asks for 3 again
  EXPECT_EQ(engine.SendBase(), 3);
  EXPECT_EQ(comm.TakeWritten(), BuildDataFrame("p3", 3, 7));
  // Nak(7) asks for 7 + 1 mod 8 = 0, which was already acknowledged, so nothing is resent.
  comm.Receive(Nak(7));  // asks for 0, which is not outstanding
  EXPECT_EQ(comm.TakeWritten(), "");
}

TEST_F(EngineTest, EnquiryIsAnsweredAtAnyTimeAndLateAcksOnlyAcknowledge) {
  ConnectDirectly();
  // An enquiry is answered with the current acknowledgement, 7, whatever acknowledgement it
  // carries.
  comm.Receive(Enq(3));
  EXPECT_EQ(comm.TakeWritten(), Ack(7));
  // An ACK after the link is up only acknowledges: the link speed and status stay at their
  // connected values.
  comm.Receive(Ack(7));
  EXPECT_EQ(engine.LinkEvent(), 19200);
  EXPECT_EQ(window.StatusText(), "Connect 19200");
}

TEST_F(EngineTest, SendingCancelsAPendingDelayedAck) {
  ConnectDirectly();
  // The received frame starts the delayed ACK timer; the outgoing data frame carries ack 0 itself,
  // so the timer stops.
  comm.Receive(BuildDataFrame("in", 0, 7));
  EXPECT_TRUE(engine.AckTimerEnabled());
  sim::InProcess(engine).SendPacket("out");
  EXPECT_FALSE(engine.AckTimerEnabled());
  EXPECT_EQ(comm.TakeWritten(), BuildDataFrame("out", 0, 0));
}

TEST_F(EngineTest, FramesSplitAndJoinedAcrossEventsAmidNoise) {
  ConnectDirectly();
  const std::string f0 = BuildDataFrame("first", 0, 7),
                    f1 = BuildDataFrame(std::string("\x16\x16\x10\x03", 4), 1, 7);
  const std::string stream =
      "noise\x16"
      "x" +
      f0 + f1;
  // The stream is cut at bytes 3 and 13, inside the noise and inside the first frame, so frames
  // are assembled across deliveries; the bad-frame count stays 0, so noise is not counted as
  // damage.
  comm.Receive(stream.substr(0, 3));
  comm.Receive(stream.substr(3, 10));
  comm.Receive(stream.substr(13));
  EXPECT_EQ(engine.GetPacket(), "first");
  EXPECT_EQ(engine.GetPacket(), std::string("\x16\x16\x10\x03", 4));
  EXPECT_EQ(engine.Counters().badFrames, 0u);
}

TEST_F(EngineTest, UntrustedBytesCannotGrowTheRecogniserWithoutBound) {
  ConnectDirectly();
  // A data frame that never ends, then text that never sees a line feed.
  comm.Receive(std::string("\x16\x16\x07\x00\x00", 5) + std::string(100000, 'a'));
  EXPECT_LE(engine.Recogniser().BufferedBytes(), kMaxFrameLength);
  // Text without a line feed is held to 2048 bytes at most.
  comm.Receive(std::string(100000, 'b'));
  EXPECT_LE(engine.Recogniser().BufferedBytes(), 2048u);
  comm.Receive(BuildDataFrame("ok", 0, 7));
  EXPECT_EQ(engine.GetPacket(), "ok") << "the recogniser recovers at the next frame";
}

TEST_F(EngineTest, FramesCarryingMoreThan1024BytesAreDroppedWhole) {
  ConnectDirectly();
  sim::InProcess(engine).SendPacket("out");
  comm.TakeWritten();
  // Each has a valid check value and acknowledges "out"; none is delivered, NAKed or taken as an
  // acknowledgement.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"1025 bytes", std::string(1025, 'a')},
      {"2048 bytes with no DLE to double, the length of a conforming frame", std::string(2048, 'a')},
      {"1024 doubled DLEs and one more byte", std::string(1024, '\x10') + "a"},
      {"1025 doubled DLEs", std::string(1025, '\x10')},
  };
  for (const auto& [name, packet] : cases) {
    // Every case is built with sequence 0 and ack 0, which would acknowledge the outstanding
    // "out"; the send count staying 1 shows the frame was not read even for its acknowledgement.
    comm.Receive(BuildDataFrame(packet, 0, 0));
    EXPECT_EQ(engine.QueuedPackets(), 0) << name;
    EXPECT_EQ(comm.TakeWritten(), "") << name;
    EXPECT_EQ(engine.SendCount(), 1) << name;
    EXPECT_LE(engine.Recogniser().BufferedBytes(), kMaxFrameLength) << name;
  }
  // The longest legal packet is still delivered, and its ack 0 frees "out", emptying the window.
  comm.Receive(BuildDataFrame(std::string(1024, '\x10'), 0, 0));
  EXPECT_EQ(engine.GetPacket(), std::string(1024, '\x10')) << "the longest packet still arrives";
  EXPECT_EQ(engine.SendCount(), 0);
}

TEST_F(EngineTest, EmptyDataFrameDeliversAnEmptyPacket) {
  ConnectDirectly();
  // A data frame with no packet bytes still advances the expected sequence and queues an empty
  // packet.
  comm.Receive(BuildDataFrame("", 0, 7));
  EXPECT_EQ(engine.RecvNext(), 1);
  EXPECT_EQ(engine.QueuedPackets(), 1);
  EXPECT_EQ(engine.GetPacket(), "");
  EXPECT_EQ(engine.QueuedPackets(), 0);
}

TEST_F(EngineTest, CarrierLossDisconnectsAndTheNextCallFails) {
  ConnectDirectly();
  // Losing the carrier closes the port at once; the next call fails with -2147221504 + 701, whose
  // detail says why.
  comm.SetCarrier(false);
  EXPECT_FALSE(comm.PortOpen());
  EXPECT_EQ(Catch([&] { engine.GetPacket(); }).number(), -2147220803);
  EXPECT_EQ(Catch([&] { engine.GetPacket(); }).detail(), "the carrier was lost");
  // A new connection and an ordinary Disconnect clear that reason: the detail is then empty.
  ConnectDirectly();
  sim::InProcess(engine).Disconnect();
  EXPECT_EQ(Catch([&] { engine.GetPacket(); }).detail(), "");
}

TEST_F(EngineTest, ReadOrWriteFailureInAnEventHandlerDisconnectsSilently) {
  ConnectDirectly();
  // Reads fail with 8020, so the next arrival closes the link without raising in the event
  // handler.
  comm.FailReadsWith(8020);
  comm.Receive("x");
  EXPECT_FALSE(comm.PortOpen());
  // The next call's "Port closed" says why the link ended; a new link forgets it.
  EXPECT_EQ(Catch([&] { engine.GetPacket(); }).detail(), "the serial port failed (8020)");
  comm.FailReadsWith(0);
  ConnectDirectly();
  sim::InProcess(engine).SendPacket("a");
  // Writes fail with 8018; the retransmission 10 s after the send hits the failure and closes the
  // port.
  comm.FailWritesWith(8018);
  RunUntil(Elapsed() + 11);  // the retransmission fails
  EXPECT_FALSE(comm.PortOpen());
}

TEST_F(EngineTest, PacketsReceivedBeforeDisconnectSurviveIt) {
  ConnectDirectly();
  // A delivered packet stays queued across Disconnect and the next connection, while the expected
  // sequence restarts at 0.
  comm.Receive(BuildDataFrame("kept", 0, 7));
  sim::InProcess(engine).Disconnect();
  EXPECT_EQ(engine.RecvNext(), 0);
  ConnectDirectly();
  EXPECT_EQ(engine.GetPacket(), "kept");
  sim::InProcess(engine).SendPacket("x");
  EXPECT_EQ(comm.TakeWritten(), BuildDataFrame("x", 0, 7)) << "numbering restarts at 0";
}

TEST_F(EngineTest, AFrameCutOffByDisconnectIsNotCompletedByTheNextLink) {
  ConnectDirectly();
  const std::string stale = BuildDataFrame("stale", 0, 7);
  // Half a frame is left in the recogniser when the link ends; the new link must not join its tail
  // to it.
  comm.Receive(stale.substr(0, stale.size() / 2));
  sim::InProcess(engine).Disconnect();
  // The new link's handshake is read as such, and the old frame's tail is only noise.
  ConnectDirectly();
  comm.Receive(stale.substr(stale.size() / 2) + BuildDataFrame("fresh", 0, 7));
  // Exactly one packet is queued: the stale tail is discarded as noise and only the fresh frame
  // counts.
  EXPECT_EQ(engine.QueuedPackets(), 1);
  EXPECT_EQ(engine.GetPacket(), "fresh");
}

TEST_F(EngineTest, ConnectDirectHandshake) {
  window.SetStatusText("Not Connected");
  comm.onWrite = [&](const std::string& bytes) {
    // The peer answers 0.2 s after the enquiry, so with the first enquiry at 3 s the connect
    // returns at 3.2 s.
    if (bytes == Enq(7)) Schedule(Elapsed() + 0.2, [&] { comm.Receive(Ack(7)); });
  };
  sim::InProcess(engine).ConnectDirect();
  EXPECT_NEAR(Elapsed(), 3.2, 1e-6) << "first enquiry 3 s after the start";
  EXPECT_EQ(comm.Settings(), "19200,n,8,1");
  EXPECT_EQ(comm.CommPort(), 1);
  EXPECT_EQ(engine.ConnectionKind(), link::ConnectionKindValue::kDirect);
  EXPECT_EQ(engine.LinkEvent(), 19200);
  EXPECT_FALSE(engine.EnqTimerEnabled());
  EXPECT_EQ(window.StatusText(), "Connect 19200");
  EXPECT_FALSE(window.Visible());
  // The status window was shown once for the connect and is hidden again.
  EXPECT_EQ(window.ShowCount(), 1);
}

TEST_F(EngineTest, ConnectDirectFailures) {
  // No peer: Timed out after TimeOut seconds, enquiries every 3 s meanwhile.
  engine.LetTimeOut(10);
  Error e = Catch([&] { sim::InProcess(engine).ConnectDirect(); });
  EXPECT_EQ(e.description(), "Timed out.");
  EXPECT_NEAR(Elapsed(), 10.0, 1e-3);
  EXPECT_EQ(comm.written, Enq(7) + Enq(7) + Enq(7));
  EXPECT_FALSE(comm.PortOpen());
  EXPECT_FALSE(window.Visible());

  // Cancel.
  Schedule(Elapsed() + 4, [&] { window.PressCancel(); });
  EXPECT_EQ(Catch([&] { sim::InProcess(engine).ConnectDirect(); }).description(), "User cancel.");
  EXPECT_FALSE(comm.PortOpen());

  // A Disconnect call arriving during the wait.
  Schedule(Elapsed() + 1, [&] { sim::InProcess(engine).Disconnect(); });
  // -2147221504 + 701: the connect ended by a Disconnect reports the port closed.
  EXPECT_EQ(Catch([&] { sim::InProcess(engine).ConnectDirect(); }).number(), -2147220803);

  // A second connect during the wait fails with 700 and leaves the window to the call that showed it; the
  // first goes on and succeeds.
  std::string second;
  Schedule(Elapsed() + 1, [&] {
    try {
      sim::InProcess(engine).ConnectDirect();
    } catch (const Error& err) {
      second = err.description();
      EXPECT_TRUE(window.Visible());
    }
  });
  Schedule(Elapsed() + 4, [&] { comm.Receive(Ack(7)); });
  sim::InProcess(engine).ConnectDirect();
  EXPECT_EQ(second, "Can't perform function. Port already open.");
  EXPECT_TRUE(comm.PortOpen());
  // -2147221504 + 700: a connect on an open link is refused and the link stays open.
  EXPECT_EQ(Catch([&] { sim::InProcess(engine).ConnectDirect(); }).number(), -2147220804);
  EXPECT_TRUE(comm.PortOpen()) << "the open link survives a refused connect";
}

// The wire-compatible policies: acknowledge early and NAK a gap once.
class TunedEngineTest : public EngineTest {
 protected:
  TunedEngineTest() : EngineTest(kStartNs, TunedOptions()) {}
  // One bit of byte 6 is flipped so the frame's check fails.
  static std::string Damaged(const std::string& frame) {
    std::string d = frame;
    d[6] ^= 0x01;
    return d;
  }
};

TEST_F(TunedEngineTest, DeliveriesAreAcknowledgedAtOnce) {
  ConnectDirectly();
  // While our own output is busy, every second delivery; while it is idle, every one.
  comm.SetOutBufferCount(100);
  comm.Receive(BuildDataFrame("a", 0, 7));
  EXPECT_EQ(comm.TakeWritten(), "");
  comm.Receive(BuildDataFrame("b", 1, 7));
  EXPECT_EQ(comm.TakeWritten(), Ack(1)) << "two deliveries since the last acknowledgement";
  EXPECT_FALSE(engine.AckTimerEnabled());
  comm.SetOutBufferCount(0);
  comm.Receive(BuildDataFrame("c", 2, 7));
  EXPECT_EQ(comm.TakeWritten(), Ack(2)) << "the output is idle";
  EXPECT_FALSE(engine.AckTimerEnabled());
  EXPECT_EQ(engine.Counters().acksEarly, 2u);
}

TEST_F(TunedEngineTest, AGapDrawsOneNakUntilItsRetransmissionCouldHaveArrived) {
  ConnectDirectly();
  const double start = Elapsed();
  // A damaged 1024-byte frame 0: the gap is NAKed at once, naming 7, the frame before it.
  comm.Receive(Damaged(BuildDataFrame(std::string(1024, 'x'), 0, 7)));
  EXPECT_EQ(comm.TakeWritten(), Nak(7));
  // The frames the peer sent before our NAK reached it: held, no further NAK.
  comm.Receive(BuildDataFrame("one", 1, 7));
  comm.Receive(Damaged(BuildDataFrame(std::string(1024, 'y'), 2, 7)));
  comm.Receive(BuildDataFrame("three", 3, 7));
  EXPECT_EQ(comm.TakeWritten(), "");
  EXPECT_EQ(engine.Counters().naksHeld, 3u);
  // A damaged frame that names the missing one is most likely its retransmission: asked for again at once.
  comm.Receive(Damaged(BuildDataFrame(std::string(1024, 'x'), 0, 7)));
  EXPECT_EQ(comm.TakeWritten(), Nak(7));
  // Nothing more arrives: at 19200 bit/s the gap is asked for again after two frame times and the allowance
  // for latency (1.176 s), three times at most.
  RunUntil(start + 1.17);
  EXPECT_EQ(comm.TakeWritten(), "");
  RunUntil(start + 1.18);
  EXPECT_EQ(comm.TakeWritten(), Nak(7));
  RunUntil(start + 9.9);
  EXPECT_EQ(comm.TakeWritten(), Nak(7) + Nak(7));
  // The retransmission fills the gap: "one" and "three" follow it, and the frame before "three" went
  // missing on a line that keeps its order, so the NAK that acknowledges the delivery asks for it.
  comm.Receive(BuildDataFrame("zero", 0, 7));
  EXPECT_EQ(engine.RecvNext(), 2);
  EXPECT_EQ(comm.TakeWritten(), Nak(1));
  // Frame 2 releases the held 3 as well, and a single Ack(3) acknowledges all four.
  comm.Receive(BuildDataFrame("two", 2, 7));
  EXPECT_EQ(comm.TakeWritten(), Ack(3)) << "the gap filled, everything delivered";
  for (const char* want : {"zero", "one", "two", "three", ""}) EXPECT_EQ(engine.GetPacket(), want);
}

TEST_F(EngineTest, TheExactProtocolNaksEveryFrameAfterAGap) {
  ConnectDirectly();
  std::string damaged = BuildDataFrame("a", 0, 7);
  damaged[5] ^= 0x01;
  comm.Receive(damaged);
  comm.Receive(BuildDataFrame("b", 1, 7));
  comm.Receive(BuildDataFrame("c", 2, 7));
  // With the default options each frame after the gap draws its own NAK naming 7.
  EXPECT_EQ(comm.TakeWritten(), Nak(7) + Nak(7) + Nak(7));
  // The retransmitted frame 0 is delivered without an immediate answer; its ACK waits for the
  // timer.
  comm.Receive(BuildDataFrame("a", 0, 7));
  EXPECT_EQ(comm.TakeWritten(), "") << "the ACK waits for tmrACK";
  EXPECT_TRUE(engine.AckTimerEnabled());
}

class MidnightTest : public EngineTest {
 protected:
  // The clock starts at 86395 s, 5 s before a day's 86400 s, so the first 10 s connect wait spans
  // that point.
  MidnightTest() : EngineTest(86395 * kNsPerSecond) {}
};

TEST_F(MidnightTest, WaitsThatSpanMidnightLastTheirFullTime) {
  engine.LetTimeOut(10);
  EXPECT_EQ(Catch([&] { sim::InProcess(engine).ConnectDirect(); }).description(), "Timed out.");
  EXPECT_NEAR(Elapsed(), 10.0, 1e-3);

  // At counts from t0, so this jumps to 86395 + 86385 = 172780 s, 20 s before the next day
  // boundary; after the connect, the 30 s send failure spans it too.
  loop->AdvanceVirtualTime(At(86400 - 15));
  t0 = loop->NowNs();
  ConnectDirectly();
  for (int i = 0; i < 4; ++i) sim::InProcess(engine).SendPacket("p");
  const double start = Elapsed();
  EXPECT_EQ(Catch([&] { sim::InProcess(engine).SendPacket("p"); }).description(),
            "Remote computer not responding.");
  EXPECT_NEAR(Elapsed() - start, 30.0, 1e-3);
}

// A modem that answers the set-up command and the dial command with scripted lines.
class DialUpTest : public EngineTest {
 protected:
  void ScriptModem(std::string setupReply, std::string dialReply, bool peerAnswers = true) {
    // The lambdas copy the replies because they run after ScriptModem returns; an empty reply
    // leaves the modem silent for that command.
    comm.onWrite = [=, this](const std::string& bytes) {
      if (bytes.rfind("ATE0", 0) == 0 && !setupReply.empty()) {
        Schedule(Elapsed() + 0.1, [=, this] { comm.Receive(setupReply); });
      } else if (bytes.rfind("ATD", 0) == 0 && !dialReply.empty()) {
        Schedule(Elapsed() + 1, [=, this] { comm.Receive(dialReply); });
      } else if (bytes == Enq(7) && peerAnswers) {
        Schedule(Elapsed() + 0.1, [this] { comm.Receive(Ack(7)); });
      }
    };
  }
};

TEST_F(DialUpTest, ResultLinesMapToOutcomes) {
  struct Case {
    std::string line;
    int32_t speed;  // > 0: success with this speed
    const char* error;
  };
  // A speed above 0 means success: CONNECT 75 and a bare CONNECT both give 300, and other lines
  // map to the listed errors.
  const Case cases[] = {
      {"\r\nCONNECT 2400/ARQ\r\n", 2400, nullptr},
      {"\r\nCONNECT 75\r\n", 300, nullptr},
      {"\r\nCONNECT\r\n", 300, nullptr},
      {"\r\nCONNECT 57600\r\n", 57600, nullptr},
      {"\r\nNO CARRIER\r\n", 0, "No carrier."},
      {"\r\nERROR\r\n", 0, "Modem error."},
      {"\r\nOK\r\n", 0, "Modem error."},
      {"\r\nNO DIALTONE\r\n", 0, "No dial tone."},
      {"\r\nBUSY\r\n", 0, "Line is busy."},
      {"\r\nNO ANSWER\r\n", 0, "No answer."},
      {"\r\nTIMEOUT\r\n", 0, "Timed out."},
      {"\r\nconnect 2400\r\n", 0, "No carrier."},       // case-sensitive: no word, the dial times out
      {"\r\nCONNECT FAST LINK\r\n", 0, "No carrier."},  // speed 0: the handshake never ends the wait
  };
  // TimeOut 20 bounds the cases whose line is not recognised, so they end as No carrier rather
  // than waiting.
  engine.LetTimeOut(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptModem("\r\nOK\r\n", c.line);
    comm.TakeWritten();
    // -5 is a value no connect would report, so the test sees whether baud is written only on
    // success.
    int32_t baud = -5;
    if (c.speed > 0) {
      sim::InProcess(engine).ConnectDialUp(baud);
      EXPECT_EQ(baud, c.speed);
      EXPECT_EQ(window.StatusText(), "Connect " + std::to_string(c.speed));
      const std::string written = comm.TakeWritten();
      // The first 25 bytes are the set-up command from the defaults and "ATDT\r", the dial with an
      // empty phone number.
      EXPECT_EQ(written.substr(0, 25), "ATE0Q0V1X4&C1&D2&K3\rATDT\r");
      sim::InProcess(engine).Disconnect();
    } else {
      EXPECT_EQ(Catch([&] { sim::InProcess(engine).ConnectDialUp(baud); }).description(), c.error);
      EXPECT_EQ(baud, -5) << "modembaud keeps its value on failure";
      EXPECT_FALSE(comm.PortOpen());
    }
  }
}

TEST_F(DialUpTest, ModemSetUpFailuresAndCancel) {
  // With no reply to the set-up command the connect fails after 5 s and the hang-up adds 2 s more.
  ScriptModem("", "");  // a silent modem
  const double start = Elapsed();
  int32_t baud = 0;
  EXPECT_EQ(Catch([&] { sim::InProcess(engine).ConnectDialUp(baud); }).description(), "Modem error.");
  EXPECT_NEAR(Elapsed() - start, 5.0 + 2.0, 1e-3) << "5 s for the reply, then the 2 s hang-up of Disconnect";

  ScriptModem("\r\nERROR\r\n", "");
  EXPECT_EQ(Catch([&] { sim::InProcess(engine).WaitForCall(baud); }).description(), "Modem error.");

  // Cancel during set-up: escape and hang-up are written before the port closes.
  ScriptModem("", "");
  comm.TakeWritten();
  Schedule(Elapsed() + 1, [&] { window.PressCancel(); });
  EXPECT_EQ(Catch([&] { sim::InProcess(engine).ConnectDialUp(baud); }).description(), "User cancel.");
  // Only the set-up command was sent before Cancel; the escape and hang-up follow it before the
  // port closes.
  EXPECT_EQ(comm.TakeWritten(), "ATE0Q0V1X4&C1&D2&K3\r+++ATH0\r");
  EXPECT_FALSE(comm.PortOpen());
}

TEST_F(DialUpTest, CancelInEachPhaseHangsUpAndHidesTheWindow) {
  struct Case {
    const char* phase;
    bool answer;
    std::string setupReply, dialReply;
    bool peerAnswers;
  };
  const Case cases[] = {
      {"dialling", false, "\r\nOK\r\n", "", true},
      {"handshake after CONNECT", false, "\r\nOK\r\n", "\r\nCONNECT 9600\r\n", false},
      {"waiting for a call", true, "\r\nOK\r\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    ScriptModem(c.setupReply, c.dialReply, c.peerAnswers);
    // Cancel at 4.5 s falls in each case's phase: dialling with no reply, the handshake with no
    // peer, or waiting for a ring.
    Schedule(Elapsed() + 4.5, [&] {
      EXPECT_TRUE(window.Visible());
      window.PressCancel();
    });
    int32_t baud = 7;
    comm.TakeWritten();
    Error e = Catch([&] {
      c.answer ? sim::InProcess(engine).WaitForCall(baud) : sim::InProcess(engine).ConnectDialUp(baud);
    });
    // -2147221504 + 710; baud keeps its 7 and the last 8 written bytes are the escape and hang-up.
    EXPECT_EQ(e.number(), -2147220794);
    EXPECT_EQ(e.description(), "User cancel.");
    EXPECT_EQ(baud, 7);
    EXPECT_FALSE(window.Visible());
    EXPECT_FALSE(comm.PortOpen());
    const std::string written = comm.TakeWritten();
    EXPECT_EQ(written.substr(written.size() - 8), "+++ATH0\r");
  }
}

TEST_F(DialUpTest, WaitForCallAnswersAndIgnoresRing) {
  // The additional commands are appended after S0=1 in the answer set-up command.
  engine.LetAdditionalCommands("M0");
  ScriptModem("\r\nOK\r\n", "");
  // Schedule takes seconds after t0: RING at 5 s is ignored, CONNECT at 7 s starts the handshake,
  // whose first enquiry at 10 s is answered 0.1 s later.
  Schedule(5, [&] { comm.Receive("\r\nRING\r\n"); });
  Schedule(7, [&] { comm.Receive("\r\nCONNECT 9600\r\n"); });
  int32_t baud = 0;
  sim::InProcess(engine).WaitForCall(baud);
  EXPECT_EQ(baud, 9600);
  EXPECT_EQ(comm.written.substr(0, 26), "ATE0Q0V1X4&C1&D2&K3S0=1M0\r");
  EXPECT_NEAR(Elapsed(), 10.1, 1e-3) << "handshake: first enquiry 3 s after CONNECT";
}

TEST_F(DialUpTest, DisconnectHangsUpWithGuardTimes) {
  ScriptModem("\r\nOK\r\n", "\r\nCONNECT 2400\r\n");
  int32_t baud = 0;
  sim::InProcess(engine).ConnectDialUp(baud);
  comm.writes.clear();
  const double start = Elapsed();
  sim::InProcess(engine).Disconnect();
  // Exactly two writes: the escape after 1 s of guard time and the hang-up 1 s after it.
  ASSERT_EQ(comm.writes.size(), 2u);
  EXPECT_EQ(comm.writes[0].bytes, "+++");
  EXPECT_NEAR(static_cast<double>(comm.writes[0].atNs - t0) / 1e9 - start, 1.0, 1e-3);
  EXPECT_EQ(comm.writes[1].bytes, "ATH0\r");
  EXPECT_NEAR(static_cast<double>(comm.writes[1].atNs - t0) / 1e9 - start, 2.0, 1e-3);
  EXPECT_FALSE(comm.PortOpen());
  EXPECT_EQ(engine.ConnectionKind(), link::ConnectionKindValue::kNone);
  EXPECT_EQ(window.StatusText(), "Not Connected");

  // Nothing linked: no modem commands, no error; a direct link closes at once.
  comm.writes.clear();
  // With nothing linked Disconnect writes nothing and raises nothing; a direct link then closes
  // without any wait.
  sim::InProcess(engine).Disconnect();
  EXPECT_TRUE(comm.writes.empty());
  ConnectDirectly();
  comm.writes.clear();
  const double direct = Elapsed();
  sim::InProcess(engine).Disconnect();
  EXPECT_EQ(Elapsed(), direct);
  EXPECT_TRUE(comm.writes.empty());
}

TEST_F(DialUpTest, DisconnectEnteredAgainDuringItsGuardTime) {
  ScriptModem("\r\nOK\r\n", "\r\nCONNECT 2400\r\n");
  int32_t baud = 0;
  sim::InProcess(engine).ConnectDialUp(baud);
  // A second Disconnect 0.5 s in falls inside the first one's guard time; both end with the port
  // closed and the state cleared.
  Schedule(Elapsed() + 0.5, [&] { sim::InProcess(engine).Disconnect(); });
  sim::InProcess(engine).Disconnect();
  EXPECT_FALSE(comm.PortOpen());
  EXPECT_EQ(engine.ConnectionKind(), link::ConnectionKindValue::kNone);
  EXPECT_EQ(window.StatusText(), "Not Connected");
}

}  // namespace
}  // namespace ondrel::link
