// How soon a link comes up, how a frame that breaks as it arrives is handled, and the bound on SendPacket's
// wait when only NAKs come back: the exact engine beside the tuned one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "link/frames.h"
#include "link/frmOnd.h"
#include "sim/in_process.h"
#include "sim/sim_ends.h"
#include "support/fake_comm.h"
#include "support/loop_run.h"

namespace ondrel::testing {
namespace {

using link::EngineOptions;
using platform::kNsPerMs;
using platform::kNsPerSecond;
using sim::CableEnds;
using sim::LineConfig;

// When each end's link came up, read every millisecond; -1 while it is not.
struct UpTimes {
  int64_t a = -1, b = -1;
  std::string error;
};

// A calls ConnectDirect at aAtNs, B at bAtNs (both from the pair's start at 0).
UpTimes ConnectAt(CableEnds& pair, int64_t aAtNs, int64_t bAtNs) {
  struct State {
    UpTimes up;
    int done = 0;
  };
  auto state = std::make_shared<State>();
  CableEnds* p = &pair;
  auto look = [state, p] {
    if (state->up.a < 0 && p->a->Phase() == link::LinkPhase::kUp) state->up.a = p->loop->NowNs();
    if (state->up.b < 0 && p->b->Phase() == link::LinkPhase::kUp) state->up.b = p->loop->NowNs();
  };
  // Every millisecond until both calls have returned (a waiting call runs the other end's call in its wait).
  auto watch = std::make_shared<std::function<void()>>();
  *watch = [state, p, look, weak = std::weak_ptr<std::function<void()>>(watch)] {
    look();
    if (auto again = weak.lock(); again && state->done < 2) p->loop->CallAfter(kNsPerMs, *again);
  };
  auto connect = [state](link::frmOnd& engine) {
    try {
      sim::InProcess(engine).ConnectDirect();
    } catch (const base::Error& e) {
      state->up.error = e.description();
    }
    ++state->done;
  };
  pair.loop->CallAt(0, *watch);
  pair.loop->CallAt(aAtNs, [connect, p] { connect(*p->a); });
  pair.loop->CallAt(bAtNs, [connect, p] { connect(*p->b); });
  pair.loop->RunUntil([&] { return state->done == 2; });
  // The outer call returns at the moment its own link comes up.
  look();
  return state->up;
}

// Enquiring at once brings a link up as soon as the later end can hear the earlier one, with an exact peer
// too; two exact ends keep the protocol's own timing (the first enquiry 3 s after the port opens).
TEST(LinkStart, UpAsSoonAsBothEndsAreThere) {
  const EngineOptions exact, tuned = link::TunedOptions();
  constexpr int64_t kLater = kNsPerSecond / 2;  // B's ConnectDirect, half a second after A's
  constexpr int64_t kSoon = 100 * kNsPerMs;
  constexpr int64_t kTick = 3 * kNsPerSecond;
  struct Case {
    const char* name;
    EngineOptions a, b;
    // Latest time for each end to be up.
    int64_t aUpBy, bUpBy;
    // Earliest (exact ends keep their timing).
    int64_t aUpFrom, bUpFrom;
  } cases[] = {
      {"tuned ends", tuned, tuned, kLater + kSoon, kLater + kSoon, 0, 0},
      // The tuned end is up at its next tick or as soon as the exact end's first enquiry (3 s after its port
      // opened) arrives, whichever comes first; the exact end at that enquiry.
      {"tuned, then exact", tuned, exact, kLater + kTick + kSoon, kLater + kTick + kSoon, 0, kLater + kTick},
      // The tuned end's first enquiry is answered by the exact end at once; the exact end keeps its tick.
      {"exact, then tuned", exact, tuned, kTick + kSoon, kLater + kSoon, kTick, 0},
      {"exact ends", exact, exact, kTick + kSoon, kLater + kTick + kSoon, kTick, kLater + kTick},
  };
  for (const uint32_t bps : {19200u, 1000000000u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(bps) + " bit/s");
      LineConfig line;
      line.bitsPerSecond = static_cast<int32_t>(bps);
      CableEnds pair(line, c.a, c.b);
      const UpTimes up = ConnectAt(pair, 0, kLater);
      ASSERT_EQ(up.error, "");
      EXPECT_LE(up.a, c.aUpBy);
      EXPECT_LE(up.b, c.bUpBy);
      EXPECT_GE(up.a, c.aUpFrom);
      EXPECT_GE(up.b, c.bUpFrom);
    }
  }
}

// Two ends that connect at the same moment, each answering the other's enquiry with one of its own, are up at
// once and send no more enquiries after that.
TEST(LinkStart, TwoEndsEnquiringAtOnceDoNotAnswerEachOtherForEver) {
  CableEnds pair(LineConfig{}, link::TunedOptions());
  const UpTimes up = ConnectAt(pair, 0, 0);
  ASSERT_EQ(up.error, "");
  EXPECT_LE(std::max(up.a, up.b), 100 * kNsPerMs);
  const uint64_t enquiries = pair.a->Counters().enqsSent + pair.b->Counters().enqsSent;
  EXPECT_LE(enquiries, 4u);
  bool later = false;
  pair.loop->CallAt(20 * kNsPerSecond, [&] { later = true; });
  pair.loop->RunUntil([&] { return later; });
  EXPECT_EQ(pair.a->Counters().enqsSent + pair.b->Counters().enqsSent, enquiries);
  EXPECT_FALSE(pair.a->EnqTimerEnabled());
  EXPECT_FALSE(pair.b->EnqTimerEnabled());
}

// One engine on a scripted port whose peer answers the first enquiry.
struct ScriptedEnd {
  explicit ScriptedEnd(const EngineOptions& options)
      : loop(platform::EventLoop::CreateVirtual(1000 * kNsPerSecond)),
        comm(*loop),
        engine(*loop, comm, window, options) {
    comm.onWrite = [this](const std::string& bytes) {
      if (bytes == link::BuildControlFrame(link::kENQ, 7))
        loop->CallAfter(kNsPerSecond / 10, [this] { comm.Receive(link::BuildControlFrame(link::kACK, 7)); });
    };
    sim::InProcess(engine).ConnectDirect();
    comm.onWrite = nullptr;
    comm.TakeWritten();
  }
  double Seconds() const { return static_cast<double>(loop->NowNs()) / kNsPerSecond - 1000; }

  std::unique_ptr<platform::EventLoop> loop;
  FakeComm comm;
  platform::HeadlessStatusWindow window;
  link::frmOnd engine;
};

// A data frame whose layout breaks as it arrives never reaches its check value. It is counted as damaged by
// both engines (it is as damaged as one with a wrong check value), and the tuned engine asks for it again at
// once instead of leaving the sender to its 10 s timer.
TEST(BrokenDataFrames, AreCountedAndTheTunedEngineNaksThem) {
  const std::string frame = link::BuildDataFrame("abc", 0, 7);
  std::string badEscape = frame;
  badEscape[6] = static_cast<char>(link::kDLE);  // DLE followed by 'c'
  std::string badSequence = frame;
  badSequence[4] = 9;
  const std::string tooLong = frame.substr(0, 5) + std::string(link::kMaxFrameLength, 'x');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"DLE followed by neither DLE nor ETX", badEscape},
               {"sequence number out of range", badSequence},
               {"data beyond the longest frame", tooLong}};
  for (const bool tuned : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tuned ? ", tuned" : ", exact"));
      ScriptedEnd end(tuned ? link::TunedOptions() : EngineOptions{});
      end.comm.Receive(c.bytes);
      EXPECT_EQ(end.engine.Counters().badFrames, 1u);
      EXPECT_EQ(end.comm.TakeWritten(), tuned ? link::BuildControlFrame(link::kNAK, 7) : "");
      // What follows the break is read afresh.
      end.comm.Receive(frame);
      EXPECT_EQ(end.engine.RecvNext(), 1);
    }
  }
}

// A line that damages every data frame but lets the NAKs through: each NAK says the peer is there and used to
// restart SendPacket's 30 s for ever. With no frame acknowledged for two minutes the wait ends.
TEST(BoundedWaits, SendPacketEndsWhenOnlyNaksComeBack) {
  for (const bool tuned : {false, true}) {
    SCOPED_TRACE(tuned ? "tuned" : "exact");
    ScriptedEnd end(tuned ? link::TunedOptions() : EngineOptions{});
    // Every data frame arrives damaged; the peer asks for the frame it waits for, 0, again (one NAK at a
    // time).
    bool nakOnItsWay = false;
    end.comm.onWrite = [&](const std::string& bytes) {
      if (bytes.size() <= link::kControlFrameLength || nakOnItsWay) return;
      nakOnItsWay = true;
      end.loop->CallAfter(10 * kNsPerMs, [&] {
        nakOnItsWay = false;
        end.comm.Receive(link::BuildControlFrame(link::kNAK, 7));
      });
    };
    // Without the bound the wait would last until this Disconnect an hour later.
    end.loop->CallAfter(3600 * kNsPerSecond, [&end] { sim::InProcess(end.engine).Disconnect(); });
    const double start = end.Seconds();
    std::string error;
    try {
      for (int i = 0; i < 5; ++i)
        sim::InProcess(end.engine).SendPacket(std::string(100, static_cast<char>('a' + i)));
    } catch (const base::Error& e) {
      error = e.description();
    }
    EXPECT_EQ(error, "Remote computer not responding.");
    EXPECT_NEAR(end.Seconds() - start, 120.0, 1.0);
    EXPECT_GT(end.engine.Counters().retransmissionsByNak, 1000u) << "the NAKs kept coming";
    EXPECT_FALSE(end.comm.PortOpen());
  }
}

// The bound is the frame's own time at the line rate, 64 full frames (36.7 minutes at 300 bit/s). A bound
// taken from the longest any frame had taken to leave grew with the copies that NAKs had queued earlier on
// the link: four minutes of them made it hours.
TEST(BoundedWaits, SendPacketsBoundDoesNotGrowWithTheCopiesQueuedBefore) {
  ScriptedEnd end(EngineOptions{});
  end.engine.LetSpeed(300);
  end.comm.BehaveAsDriverAt(300);
  // A second after each data frame is written, the peer answers it: for four minutes it asks for frame 0
  // again (the copies queue up), then it takes every frame, then it asks for frame 5 again for ever.
  enum class Peer { kNaksFrame0, kTakes, kNaksFrame5 } peer = Peer::kNaksFrame0;
  end.comm.onWrite = [&](const std::string& bytes) {
    if (bytes.size() <= link::kControlFrameLength) return;
    const int16_t seq = static_cast<uint8_t>(bytes[4]);
    const std::string answer = peer == Peer::kTakes        ? link::BuildControlFrame(link::kACK, seq)
                               : peer == Peer::kNaksFrame0 ? link::BuildControlFrame(link::kNAK, 7)
                                                           : link::BuildControlFrame(link::kNAK, 4);
    end.loop->CallAfter(kNsPerSecond, [&end, answer] { end.comm.Receive(answer); });
  };
  end.loop->CallAfter(240 * kNsPerSecond, [&] {
    peer = Peer::kTakes;
    end.comm.Receive(link::BuildControlFrame(link::kACK, 0));
  });
  end.loop->CallAfter(4 * 3600 * kNsPerSecond, [&end] { sim::InProcess(end.engine).Disconnect(); });
  auto send = [&](int first, int count) {
    std::string error;
    try {
      for (int i = first; i < first + count; ++i)
        sim::InProcess(end.engine).SendPacket(std::string(100, static_cast<char>('a' + i)));
    } catch (const base::Error& e) {
      error = e.description();
    }
    return error;
  };
  ASSERT_EQ(send(0, 5), "");
  ondrel::testing::RunLoopTo(*end.loop, end.loop->NowNs() + 10 * kNsPerSecond);
  ASSERT_EQ(end.engine.SendCount(), 0);
  peer = Peer::kNaksFrame5;
  // Frame 5 goes once the copies still queued have left; the next call waits behind its copies, and ends 64
  // full frames' time after frame 5 (109 bytes) had left.
  const double start = end.Seconds();
  const double queued = static_cast<double>(end.comm.OutputDrainNs()) / kNsPerSecond;
  EXPECT_EQ(send(5, 4), "Remote computer not responding.");
  EXPECT_NEAR(end.Seconds() - start, queued + (109 + 64 * 1033) * 10 / 300.0, 2.0);
}

// An ACK that frees nothing is an answer too: at 300 bit/s the peer's acknowledgement of a frame it had
// already acknowledged (its first acknowledgement lost) comes while copies of our later frames still queue on
// the line. The 30 s then count from when they have left, as for any answer; counted from the ACK itself,
// they ran out while the peer had not yet seen the copies (the explorer's seed 81486).
TEST(BoundedWaits, AnAcknowledgementOfAFrameAlreadyAcknowledgedIsAnAnswer) {
  ScriptedEnd end(EngineOptions{});
  end.engine.LetSpeed(300);
  end.comm.BehaveAsDriverAt(300);
  sim::InProcess(end.engine).SendPacket("first");
  end.comm.Receive(link::BuildControlFrame(link::kACK, 0));
  ondrel::testing::RunLoopTo(*end.loop, end.loop->NowNs() + 5 * kNsPerSecond);
  ASSERT_EQ(end.engine.SendCount(), 0);
  // Frames 1 and 2 take 34.4 s each on the line, and frame 1 goes again behind frame 2 (68.9 s to 103.3 s),
  // frame 2 behind that copy. The peer acknowledges frame 0 again at 80 s, with 23 s of copies still to
  // leave, and frames 1 and 2 at 120 s.
  const int64_t startNs = end.loop->NowNs();
  end.loop->CallAt(startNs + 80 * kNsPerSecond,
                   [&end] { end.comm.Receive(link::BuildControlFrame(link::kACK, 0)); });
  end.loop->CallAt(startNs + 120 * kNsPerSecond,
                   [&end] { end.comm.Receive(link::BuildControlFrame(link::kACK, 2)); });
  std::string error;
  try {
    for (int i = 1; i <= 3; ++i)
      sim::InProcess(end.engine).SendPacket(std::string(1024, static_cast<char>('a' + i)));
  } catch (const base::Error& e) {
    error = e.description();
  }
  EXPECT_EQ(error, "");
  EXPECT_GE(end.engine.Counters().retransmissionsByTimeout, 2u) << "copies kept the line busy";
}

}  // namespace
}  // namespace ondrel::testing
