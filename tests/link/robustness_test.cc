// Two engines on the simulated line (a cable, or two Hayes modems on an exchange) on the virtual clock, in
// the situations a careful user runs into: a peer that starts over while our link stays up, slow lines,
// client calls nested in a wait that end or replace the link, the hang-up's guard silence, and modem lines
// and clock readings at the edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/frames.h"
#include "link/frmOnd.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/status_window.h"
#include "sim/in_process.h"
#include "sim/sim_ends.h"
#include "sim/sim_line.h"
#include "sim/sim_modem.h"
#include "support/test_seed.h"

namespace ondrel::testing {
namespace {

using base::Error;
using link::frmOnd;
using platform::EventLoop;
using platform::HeadlessStatusWindow;
using platform::kNsPerMs;
using platform::kNsPerSecond;
using sim::CableEnds;
using sim::Clients;
using sim::Flow;
using sim::LineConfig;
using sim::ModemEnds;
using sim::NonEmpty;
using sim::Ns;
using sim::Outcome;
using sim::RandomFlow;
using sim::Take;

constexpr const char* kPortClosed = "Can't perform function. Port closed.";
constexpr const char* kNotResponding = "Remote computer not responding.";

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// A peer that starts over while our link stays up.

// One end drops the link alone (its client's Disconnect, or its program started again with a new engine) and
// connects again while the other stays up: the packets of the new link arrive once and in order both ways,
// whatever the sequence numbers had reached.
TEST(PeerStartsOver, EveryPacketOfTheNewLinkArrivesOnceInOrder) {
  struct Case {
    const char* name;
    bool newEngine;
    int before;  // packets each way before A starts over
  };
  const Case cases[] = {
      {"Disconnect alone after 2 packets", false, 2}, {"Disconnect alone after 6 packets", false, 6},
      {"new engine after 2 packets", true, 2},        {"new engine after 5 packets", true, 5},
      {"Disconnect alone after 8 packets", false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CableEnds ends;
    ASSERT_EQ(ends.ConnectBoth(), "");
    const auto oldAb = Numbered("old a>b ", c.before), oldBa = Numbered("old b>a ", c.before);
    ends.Calls({{0,
                 [&] {
                   for (const auto& p : oldAb) sim::InProcess(*ends.a).SendPacket(p);
                 }},
                {0, [&] {
                   for (const auto& p : oldBa) sim::InProcess(*ends.b).SendPacket(p);
                 }}});
    ends.Run(5);
    ASSERT_EQ(Take(*ends.b), oldAb);
    ASSERT_EQ(Take(*ends.a), oldBa);

    if (c.newEngine) {
      ends.NewEngineA();
    } else {
      sim::InProcess(*ends.a).Disconnect();
    }
    ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.a).ConnectDirect(); }}})[0], "");

    const auto newAb = Numbered("new a>b ", 4), newBa = Numbered("new b>a ", 4);
    const auto out = ends.Calls({{0,
                                  [&] {
                                    for (const auto& p : newAb) sim::InProcess(*ends.a).SendPacket(p);
                                  }},
                                 {0, [&] {
                                    for (const auto& p : newBa) sim::InProcess(*ends.b).SendPacket(p);
                                  }}});
    EXPECT_EQ(out[0], "");
    EXPECT_EQ(out[1], "");
    ends.Run(15);
    EXPECT_EQ(Take(*ends.b), newAb);
    EXPECT_EQ(Take(*ends.a), newBa);
    EXPECT_EQ(ends.b->Counters().peerRestarts, 1u);
  }
}

// Both ends keep exchanging random packets (every byte value, empty ones included) while one of them starts
// over; packets the other end had outstanding to it then are dropped, never delivered twice, and everything
// sent after the reconnect arrives once, in order, intact, both ways, on a clean and on a noisy line.
TEST(PeerStartsOver, TwoEndsKeepExchangingAcrossARestart) {
  const uint64_t seed = TestSeed(20261212);
  SCOPED_TRACE(SeedMessage(seed));
  struct Case {
    const char* name;
    bool newEngine;
    double corrupt;
  };
  const Case cases[] = {
      {"Disconnect alone, clean line", false, 0},
      {"new engine, clean line", true, 0},
      {"Disconnect alone, noisy line", false, 2e-4},
      {"new engine, noisy line", true, 2e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineConfig line;
    line.corruptProbability = c.corrupt;
    line.seed = seed;
    CableEnds ends(line);
    ASSERT_EQ(ends.ConnectBoth(), "");
    Flow ab = RandomFlow(sim::DeriveSeed(seed, 1), 30), ba = RandomFlow(sim::DeriveSeed(seed, 2), 30);
    ends.Exchange(ab, ba, 3600);
    ASSERT_FALSE(ab.error.has_value()) << *ab.error;
    ASSERT_FALSE(ba.error.has_value()) << *ba.error;
    ASSERT_TRUE(ab.received == NonEmpty(ab)) << ab.received.size() << " A->B packets arrived";
    ASSERT_TRUE(ba.received == NonEmpty(ba)) << ba.received.size() << " B->A packets arrived";

    // B has packets on their way to A when A starts over.
    const auto unsure = Numbered("unsure ", 2);
    for (const auto& p : unsure) sim::InProcess(*ends.b).SendPacket(p);
    if (c.newEngine) {
      ends.NewEngineA();
    } else {
      sim::InProcess(*ends.a).Disconnect();
    }
    ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.a).ConnectDirect(); }}})[0], "");
    // What A received of them before it dropped the link, each at most once and in order.
    const auto early = Take(*ends.a);
    ASSERT_LE(early.size(), unsure.size());
    for (size_t i = 0; i < early.size(); ++i) EXPECT_EQ(early[i], unsure[i]);

    Flow ab2 = RandomFlow(sim::DeriveSeed(seed, 3), 40), ba2 = RandomFlow(sim::DeriveSeed(seed, 4), 40);
    ends.Exchange(ab2, ba2, 3600);
    ASSERT_FALSE(ab2.error.has_value()) << *ab2.error;
    ASSERT_FALSE(ba2.error.has_value()) << *ba2.error;
    const auto wantAb = NonEmpty(ab2), wantBa = NonEmpty(ba2);
    ASSERT_EQ(ab2.received.size(), wantAb.size());
    ASSERT_EQ(ba2.received.size(), wantBa.size());
    for (size_t i = 0; i < wantAb.size(); ++i)
      ASSERT_TRUE(ab2.received[i] == wantAb[i]) << "A->B packet " << i;
    for (size_t i = 0; i < wantBa.size(); ++i)
      ASSERT_TRUE(ba2.received[i] == wantBa[i]) << "B->A packet " << i;
    ends.Run(5);
    EXPECT_TRUE(Take(*ends.a).empty()) << "nothing arrives twice";
    EXPECT_TRUE(Take(*ends.b).empty()) << "nothing arrives twice";
  }
}

// An end that disconnects alone and connects again at once: the peer's delayed acknowledgement of the old
// link arrives before the first enquiry has gone out. It answers nothing; were it taken as the answer, the
// peer would never learn that this end started over, would take the new link's first frame for a duplicate of
// the old one and acknowledge it unread, and then ask for its old sequence numbers for ever.
TEST(PeerStartsOver, AnAcknowledgementOfTheOldLinkDoesNotAnswerTheEnquiry) {
  CableEnds ends;
  ASSERT_EQ(ends.ConnectBoth(), "");
  ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.b).SendPacket("old"); }}})[0], "");
  ends.loop->RunUntil([&] { return ends.a->QueuedPackets() == 1; });
  ASSERT_TRUE(ends.a->AckTimerEnabled()) << "A's delayed acknowledgement is under way";
  sim::InProcess(*ends.b).Disconnect();
  ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.b).ConnectDirect(); }}})[0], "");
  const auto packets = Numbered("new ", 6);
  const auto out = ends.Calls({{0, [&] {
                                  for (const auto& p : packets) sim::InProcess(*ends.b).SendPacket(p);
                                }}});
  EXPECT_EQ(out[0], "");
  ends.Run(15);
  std::vector<std::string> expected{"old"};
  expected.insert(expected.end(), packets.begin(), packets.end());
  EXPECT_EQ(Take(*ends.a), expected);
  EXPECT_EQ(ends.a->Counters().peerRestarts, 1u);
}

// An end that starts over and is making its new link reads a damaged frame of the old one. It asks for
// nothing: a NAK from it would carry the new link's acknowledgement number 7, which the peer, still on the
// old link, would take as the acknowledgement of its frame 7, a frame the new engine never held. The peer
// must learn of the restart from the enquiry alone and count every frame it had outstanding as dropped.
TEST(PeerStartsOver, AnEndMakingItsLinkAsksForNoFrameOfTheOldOne) {
  for (const bool newEngine : {true, false}) {
    SCOPED_TRACE(newEngine ? "new engine" : "Disconnect alone");
    CableEnds ends;
    ASSERT_EQ(ends.ConnectBoth(), "");
    const auto acknowledged = Numbered("old ", 7);  // sequence numbers 0 to 6
    ends.Calls({{0, [&] {
                   for (const auto& p : acknowledged) sim::InProcess(*ends.b).SendPacket(p);
                 }}});
    ends.Run(5);
    ASSERT_EQ(Take(*ends.a), acknowledged);
    // Frames 7, 0, 1 and 2 go out while B's direction is cut: all four are outstanding.
    ends.link.cable.FromB().Cut();
    ends.Calls({{0, [&] {
                   for (const auto& p : Numbered("unheard ", 4)) sim::InProcess(*ends.b).SendPacket(p);
                 }}});
    ASSERT_EQ(ends.b->SendCount(), 4);
    if (newEngine) {
      ends.NewEngineA();
    } else {
      sim::InProcess(*ends.a).Disconnect();
    }
    ends.link.cable.FromB().Restore();
    ends.loop->CallAfter(kNsPerSecond, [&] {
      std::string damaged = link::BuildDataFrame("late", 7, 6);
      damaged.back() = static_cast<char>(damaged.back() ^ 1);
      ends.link.cable.FromB().Send(damaged);
    });
    ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.a).ConnectDirect(); }}})[0], "");
    ends.Run(15);
    EXPECT_EQ(ends.a->Counters().naksSent, 0u);
    EXPECT_TRUE(Take(*ends.a).empty());
    EXPECT_EQ(ends.b->Counters().packetsAbandoned, 4u) << "every outstanding packet is counted as dropped";
  }
}

// An end starts over and its enquiries are lost; then the peer's acknowledgement of the old link arrives (its
// delayed ACK, queued behind a full frame at 300 bit/s). It names a frame of ours (0) that the new link has
// not sent, so it is no answer: a peer answering our enquiry holds nothing of ours (7). Taken as the answer,
// the peer never learned of the restart, and the new link's first packet was acknowledged unread as a repeat
// of the old link's frame 0. The enquiry that gets through once the line is back makes the link.
TEST(PeerStartsOver, AnAcknowledgementOfAFrameNotYetSentDoesNotAnswerTheEnquiry) {
  LineConfig line;
  line.bitsPerSecond = 300;
  CableEnds ends(line);
  ASSERT_EQ(ends.ConnectBoth(), "");
  const std::string full = RandomFlow(5, 1, 1024, 1024).packets[0];
  ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.b).SendPacket(full); }},
                        {0, [&] { sim::InProcess(*ends.a).SendPacket("old"); }}}),
            (std::vector<std::string>{"", ""}));
  ends.Run(3);
  ASSERT_EQ(Take(*ends.b), std::vector<std::string>{"old"});
  ends.NewEngineA();
  ends.link.cable.FromA().Cut();
  ends.loop->CallAfter(45 * kNsPerSecond, [&] { ends.link.cable.FromA().Restore(); });
  const double start = ends.Now();
  ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.a).ConnectDirect(); }}})[0], "");
  EXPECT_GT(ends.Now() - start, 45) << "up only once an enquiry got through";
  EXPECT_EQ(ends.b->Counters().peerRestarts, 1u);
  ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.a).SendPacket("new"); }}})[0], "");
  ends.Run(15);
  EXPECT_EQ(Take(*ends.b), std::vector<std::string>{"new"});
}

// An end that comes up first and sends at once, while the other is still making its link: the frames it sent
// before its answer reached the peer are sent again behind the answer, neither lost nor delivered twice.
TEST(PeerStartsOver, PacketsSentBeforeThePeerIsUpArriveOnce) {
  CableEnds ends;
  const auto packets = Numbered("early ", 6);
  // B's first enquiry (at 3 s) is lost, A's (at 3.5 s) is answered: A is up and sends while B waits for its
  // next enquiry at 6 s to be answered.
  ends.loop->CallAfter(Ns(2.9), [&] { ends.link.cable.FromB().Cut(); });
  ends.loop->CallAfter(Ns(3.1), [&] { ends.link.cable.FromB().Restore(); });
  const auto out = ends.Calls({{0, [&] { sim::InProcess(*ends.b).ConnectDirect(); }},
                               {0.5, [&] { sim::InProcess(*ends.a).ConnectDirect(); }},
                               {3.7, [&] {
                                  for (const auto& p : packets) sim::InProcess(*ends.a).SendPacket(p);
                                }}});
  ASSERT_EQ(out[0] + out[1] + out[2], "");
  ends.Run(15);
  EXPECT_EQ(Take(*ends.b), packets);
  EXPECT_EQ(ends.a->Counters().peerRestarts, 0u);
}

// The same, with the peer's next enquiry arriving while the frame still leaves: that copy reaches the peer
// ahead of the answer, while it still makes its link, and is dropped as the earlier ones were. It is sent
// again behind the answer (a frame lost here waited for its 10 s timer; over a device server the frame's
// bytes are counted at the far line's rate, so it "leaves" for a while after the socket took it).
TEST(PeerStartsOver, APacketStillLeavingWhenThePeersEnquiryComesIsSentAgainBehindTheAnswer) {
  CableEnds ends;
  const std::string packet(1000, 'p');  // 0.55 s on the line at 19200 bit/s
  ends.loop->CallAfter(Ns(2.9), [&] { ends.link.cable.FromB().Cut(); });
  ends.loop->CallAfter(Ns(3.1), [&] { ends.link.cable.FromB().Restore(); });
  const auto out = ends.Calls({{0, [&] { sim::InProcess(*ends.b).ConnectDirect(); }},
                               {0.5, [&] { sim::InProcess(*ends.a).ConnectDirect(); }},
                               {5.7, [&] { sim::InProcess(*ends.a).SendPacket(packet); }}});
  ASSERT_EQ(out[0] + out[1] + out[2], "");
  ends.Run(9 - ends.Now());
  EXPECT_EQ(Take(*ends.b), std::vector<std::string>{packet}) << "arrived before the 10 s frame timer";
  ends.Run(15);
  EXPECT_TRUE(Take(*ends.b).empty()) << "and only once";
}

// A program started again enquires at once, right behind a frame its old run had cut off on the line. The
// peer, which holds a frame of the old run out of order and acknowledges it a second later, must read the
// enquiry: taken as the cut frame's data, the peer never learned of the restart, its acknowledgement made
// the new link, and the new link's frame 0 released the old run's frame 1 behind it.
TEST(PeerStartsOver, AnEnquiryRightBehindACutOffFrameIsRead) {
  for (const bool exactPeer : {false, true}) {
    SCOPED_TRACE(exactPeer ? "exact peer" : "tuned peer");
    CableEnds ends({}, link::TunedOptions(), exactPeer ? link::EngineOptions{} : link::TunedOptions());
    ASSERT_EQ(ends.ConnectBoth(), "");
    const std::string cut = link::BuildDataFrame(std::string(200, 'c'), 0, 7);
    ends.link.cable.FromA().Send(link::BuildDataFrame("old 1", 1, 7) + cut.substr(0, 100));
    ends.Run(0.2);  // on the line before the old run's port closes
    ends.NewEngineA();
    const auto out = ends.Calls({{0, [&] {
                                    sim::InProcess(*ends.a).ConnectDirect();
                                    sim::InProcess(*ends.a).SendPacket("new 0");
                                    sim::InProcess(*ends.a).SendPacket("new 1");
                                  }}});
    ASSERT_EQ(out[0], "");
    ends.Run(20);
    EXPECT_EQ(Take(*ends.b), (std::vector<std::string>{"new 0", "new 1"}));
    EXPECT_EQ(ends.b->Counters().peerRestarts, 1u);
  }
}

// ---------------------------------------------------------------------------------------------------------
// A frame cut off on the line.

// A frame cut off in the middle (by a cut of the line, or a port closed or an output buffer cleared while it
// left) leaves the recogniser inside a data frame, which only a DLE ETX ends. The control frames that follow
// have none: the peer's ACKs, or its answers to our enquiries, were taken as the frame's data, up to 2 KB of
// them (an hour of ACKs to retransmissions every 10 s). Bytes that come after seconds of silence on the line
// start afresh.
TEST(CutOffFrame, TheControlFramesAfterItAreRead) {
  CableEnds ends;
  ASSERT_EQ(ends.ConnectBoth(), "");
  const std::string frame = link::BuildDataFrame(std::string(100, 'x'), 0, 7);
  ends.link.cable.FromB().Send(frame.substr(0, 50));
  ends.Run(3);
  ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.a).SendPacket("p"); }}})[0], "");
  ends.Run(30);
  EXPECT_EQ(Take(*ends.b), std::vector<std::string>{"p"});
  EXPECT_EQ(ends.a->SendCount(), 0) << "B's delayed acknowledgement was read";
  EXPECT_EQ(ends.a->Counters().retransmissions, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Slow lines.

std::vector<std::string> FullPackets(uint64_t seed, int count, bool allDle) {
  if (allDle) return std::vector<std::string>(static_cast<size_t>(count), std::string(1024, '\x10'));
  return RandomFlow(seed, static_cast<size_t>(count), 1024, 1024).packets;
}

// Two ends connecting over a 300 bit/s line with a latency, B half a second after A: A's enquiry reaches B
// just before B's own enquiry falls due, 3 s after B began. B's answer takes 0.2 s to leave, and the enquiry
// used to discard the unsent rest of it, every 3 s in the same phase, so neither end ever came up. An answer
// still leaving now goes out whole, the enquiry behind it.
TEST(SlowLine, AnAnswerToAnEnquiryIsNotCutOffByOurOwn) {
  for (const double latency : {0.1, 0.17, 0.25}) {
    SCOPED_TRACE("latency " + std::to_string(latency) + " s");
    LineConfig line;
    line.bitsPerSecond = 300;
    line.latencyNs = Ns(latency);
    CableEnds pair(line);
    EXPECT_EQ(pair.ConnectBoth(), "");
    EXPECT_LT(pair.loop->NowNs(), Ns(10));
  }
}

// B (tuned) is up as soon as A answers its enquiry and sends a packet full of DLE at once: 69 s on a 300
// bit/s line. A (exact) still makes its link: its enquiry reaches B while that frame leaves, and A drops the
// frame as it drops everything before B's answer. Queued behind the frame, the answer came after A's connect
// had timed out; B now cuts the frame off, answers at once and sends the packet again behind the answer. The
// seed of each pairing of ends the explorer found it in is named.
TEST(SlowLine, AnAnswerGoesAheadOfAFrameThePeerWouldDrop) {
  struct Case {
    const char* name;
    link::EngineOptions a;
    double latency;
  };
  const Case cases[] = {{"exact A (seed 9868)", link::EngineOptions{}, 0},
                        {"tuned A (seed 18527)", link::TunedOptions(), 0.15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineConfig line;
    line.bitsPerSecond = 300;
    line.latencyNs = Ns(c.latency);
    CableEnds pair(line, c.a, link::TunedOptions());
    const std::string packet(1024, static_cast<char>(link::kDLE));
    double aUpAt = 0;
    const auto out = pair.Calls({{0,
                                  [&] {
                                    sim::InProcess(*pair.a).ConnectDirect();
                                    aUpAt = pair.Now();
                                  }},
                                 {0.5, [&] {
                                    sim::InProcess(*pair.b).ConnectDirect();
                                    sim::InProcess(*pair.b).SendPacket(packet);
                                  }}});
    EXPECT_EQ(out[0] + out[1], "");
    if (!pair.link.a.PortOpen()) continue;
    EXPECT_LT(aUpAt, 10) << "A waited for the frame to leave";
    pair.Run(150);
    EXPECT_EQ(sim::Take(*pair.a), std::vector<std::string>{packet});
  }
}

// A 1024-byte packet takes 35 s to leave at 300 bit/s, one full of DLE 69 s, and 17 s at 1200 bit/s: the
// transfer still goes through cleanly, one way and both ways (where the peer's answer to a frame comes behind
// a frame of its own just as long).
TEST(SlowLine, FullPacketsCrossCleanly) {
  struct Case {
    int32_t bps;
    bool allDle;
    bool bothWays;
  };
  const Case cases[] = {{300, false, false}, {300, true, false}, {1200, true, false},
                        {1200, false, true}, {1200, true, true}, {300, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bps) + (c.allDle ? " all-DLE" : " random") +
                 (c.bothWays ? " both ways" : ""));
    LineConfig line;
    line.bitsPerSecond = c.bps;
    CableEnds pair(line);
    ASSERT_EQ(pair.ConnectBoth(), "");
    Flow ab, ba;
    ab.packets = FullPackets(1, 6, c.allDle);
    ab.expected = ab.packets.size();
    if (c.bothWays) {
      ba.packets = FullPackets(2, 6, c.allDle);
      ba.expected = ba.packets.size();
    }
    pair.Transfer(ab, ba, 4 * 3600 * kNsPerSecond);
    EXPECT_FALSE(ab.error.has_value()) << *ab.error;
    EXPECT_FALSE(ba.error.has_value()) << *ba.error;
    EXPECT_TRUE(ab.received == ab.packets) << ab.received.size() << " A->B packets arrived";
    EXPECT_TRUE(ba.received == ba.packets) << ba.received.size() << " B->A packets arrived";
    // On a clean line no copy goes out while the last one still leaves or the answer is still arriving.
    EXPECT_EQ(pair.a->Counters().retransmissions + pair.b->Counters().retransmissions, 0u);
  }
}

// The receiving program is not scheduled for a while in the middle of a full frame at 1200 bit/s (a loaded
// machine, a late device server): the bytes that came meanwhile are read together after seconds without a
// read. The line was never silent, so the frame is kept; taken at the time of the read, the gap looked like
// silence inside the frame, which was dropped and sent again after 10 s and 17 s more of line.
TEST(SlowLine, AReadLateAfterSecondsIsNoSilenceInsideAFrame) {
  for (const double stall : {2.7, 4.0, 12.0}) {
    SCOPED_TRACE("reading stalled " + std::to_string(stall) + " s");
    LineConfig line;
    line.bitsPerSecond = 1200;
    CableEnds ends(line);
    ends.a->LetSpeed(1200);
    ends.b->LetSpeed(1200);
    ASSERT_EQ(ends.ConnectBoth(), "");
    const std::string packet(1024, '\x10');
    ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.a).SendPacket(packet); }}})[0], "");
    ends.Run(3);  // 3 s of the frame's 17 s have come
    ends.link.b.StallReading(ends.loop->NowNs() + Ns(stall));
    ends.Run(30);
    const std::vector<std::string> got = Take(*ends.b);
    EXPECT_TRUE(got == std::vector<std::string>{packet}) << got.size() << " packets arrived";
    EXPECT_EQ(ends.a->Counters().retransmissions, 0u);
    EXPECT_EQ(ends.b->Counters().badFrames, 0u);
  }
}

// The peer starts over while a full frame of ours is still leaving at 300 bit/s: its enquiries come every
// 3 s and each is answered, but a frame whose last copy is still in the output is not written again behind
// each answer (35 s of line apiece, the answers queued behind them and the enquiries going on meanwhile).
// The peer's link comes up behind the frame that is leaving, and the packet arrives once.
TEST(SlowLine, AnswersToAPeersEnquiriesDoNotStackCopiesOfAFrame) {
  LineConfig line;
  line.bitsPerSecond = 300;
  CableEnds ends(line);
  ASSERT_EQ(ends.ConnectBoth(), "");
  const std::string packet = FullPackets(3, 1, false)[0];
  ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.a).SendPacket(packet); }}})[0], "");
  sim::InProcess(*ends.b).Disconnect();
  int maxQueued = 0;
  std::function<void()> sample = [&] {
    maxQueued = std::max(maxQueued, ends.link.a.OutBufferCount());
    ends.loop->CallAfter(kNsPerSecond / 2, sample);
  };
  sample();
  const double start = ends.Now();
  ASSERT_EQ(ends.Calls({{0, [&] { sim::InProcess(*ends.b).ConnectDirect(); }}})[0], "");
  EXPECT_LT(ends.Now() - start, 40) << "up once the frame that was leaving has left";
  ends.Run(120);
  EXPECT_EQ(Take(*ends.b), std::vector<std::string>{packet});
  EXPECT_LE(maxQueued, 2 * static_cast<int>(link::kMaxFrameLength)) << "bytes waiting in A's output";
}

// Both ways at 300 bit/s: B's full frame takes 35 s to arrive, and its acknowledgements of A's small frames
// queue behind it. A's fifth SendPacket waits on its full window meanwhile: a peer whose frame is still
// arriving is responding, so the 30 s count from when it has arrived, and A is not told that B is silent.
TEST(SlowLine, ASenderIsNotToldItsPeerIsSilentWhileAFrameOfItsArrives) {
  LineConfig line;
  line.bitsPerSecond = 300;
  CableEnds ends(line);
  ASSERT_EQ(ends.ConnectBoth(), "");
  const std::string full = RandomFlow(11, 1, 1024, 1024).packets[0];
  const auto small = Numbered("p", 5);
  const auto out = ends.Calls(
      {{0, [&] { sim::InProcess(*ends.b).SendPacket(full); }}, {0, [&] {
                                                                  for (const auto& p : small)
                                                                    sim::InProcess(*ends.a).SendPacket(p);
                                                                }}});
  EXPECT_EQ(out[0] + out[1], "");
  ends.Run(20);
  EXPECT_EQ(Take(*ends.b), small);
  EXPECT_EQ(Take(*ends.a), std::vector<std::string>{full});
}

// A silent peer is still reported 30 s after the line has gone idle: at once after the last small frame, or
// once a full frame has left at 300 bit/s.
TEST(SlowLine, ASilentPeerIsReportedThirtySecondsAfterTheLineIsIdle) {
  struct Case {
    const char* name;
    std::string last;  // the fourth packet, still leaving when the fifth call starts to wait
    double idleAfter;  // seconds it needs to leave
  };
  const Case cases[] = {{"small frames", "p3", 12 * 10.0 / 300},
                        {"a full frame", std::string(1024, 'f'), 1033 * 10.0 / 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineConfig line;
    line.bitsPerSecond = 300;
    CableEnds ends(line);
    ASSERT_EQ(ends.ConnectBoth(), "");
    sim::InProcess(*ends.b).Disconnect();
    std::string error;
    double waited = 0;
    ends.Calls({{0, [&] {
                   for (const char* p : {"p0", "p1", "p2"}) sim::InProcess(*ends.a).SendPacket(p);
                   sim::InProcess(*ends.a).SendPacket(c.last);
                   const double start = ends.Now();
                   error = Outcome([&] { sim::InProcess(*ends.a).SendPacket("p4"); });
                   waited = ends.Now() - start;
                 }}});
    EXPECT_EQ(error, kNotResponding);
    EXPECT_NEAR(waited, c.idleAfter + 30, 0.5);
  }
}

// ---------------------------------------------------------------------------------------------------------
// A noisy stretch.

// For a minute every copy of B's frames arrives damaged, and A asks for them again with a NAK each time. B's
// SendPacket waiting on its full window is told of a peer that does not respond only when nothing comes from
// it: a NAK is an answer as an ACK is, and the count starts again. Once the noise ends, everything arrives.
TEST(NoisyStretch, ASenderWhosePeerKeepsAskingIsNotToldItIsSilent) {
  LineConfig line;
  line.bitsPerSecond = 1200;
  line.bursts = {{.fromNs = Ns(5), .untilNs = Ns(65), .corruptProbability = 0.01, .dropProbability = 0}};
  CableEnds ends(line);
  ASSERT_EQ(ends.ConnectBoth(), "");
  const auto packets = RandomFlow(9, 5, 1024, 1024).packets;
  std::string error = "not run";
  ends.Calls({{1, [&] {
                 error = Outcome([&] {
                   for (const auto& p : packets) sim::InProcess(*ends.b).SendPacket(p);
                 });
               }}});
  EXPECT_EQ(error, "");
  EXPECT_GT(ends.b->Counters().retransmissionsByNak, 3u) << "A kept asking during the noise";
  ends.Run(60);
  EXPECT_TRUE(Take(*ends.a) == packets);
}

// ---------------------------------------------------------------------------------------------------------
// A receiving client that falls behind.

// A sends 1100 numbered packets while B's client takes none, until A's window stays full.
Flow SendWhileBTakesNothing(CableEnds& ends) {
  Flow ab, none;
  ab.packets = Numbered("packet ", 1100);
  ab.expected = ab.packets.size();
  ends.bTakes = false;
  ends.Exchange(ab, none, 400);
  return ab;
}

// B's client stops taking packets while A goes on sending. The queue fills (1023 packets) and the next
// packets wait unacknowledged in B's window, so A's window fills and A waits; once B's client takes its
// packets again, every packet arrives, in order, none pushed out of the full queue.
TEST(ClientFallsBehind, NoPacketIsLostWhileTheQueueIsFull) {
  struct Case {
    const char* name;
    link::EngineOptions options;
    double corruptProbability;  // per byte
  };
  const Case cases[] = {{"exact", {}, 0},
                        {"tuned", link::TunedOptions(), 0},
                        {"exact, noisy", {}, 1e-4},
                        {"tuned, noisy", link::TunedOptions(), 1e-4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineConfig line;
    line.bitsPerSecond = 115200;
    line.corruptProbability = c.corruptProbability;
    line.seed = TestSeed(7);
    SCOPED_TRACE(SeedMessage(line.seed));
    CableEnds ends(line, c.options);
    ASSERT_EQ(ends.ConnectBoth(), "");
    Flow ab = SendWhileBTakesNothing(ends);
    EXPECT_EQ(ends.b->QueuedPackets(), 1023);
    EXPECT_EQ(ab.sent, 1027u) << "the queue's packets and a window held unacknowledged";
    EXPECT_GT(ends.b->Counters().framesHeldForQueue, 0u);
    ends.bTakes = true;
    Flow none;
    ends.Exchange(ab, none, 600);
    EXPECT_FALSE(ab.error.has_value()) << *ab.error;
    EXPECT_TRUE(ab.received == ab.packets) << ab.received.size() << " packets arrived";
  }
}

// A client that stays behind longer than the sender waits: the sender's next SendPacket reports the silent
// peer, and every packet whose SendPacket had returned still reaches B's client, in order.
TEST(ClientFallsBehind, TheSenderIsToldAndNothingItWasToldSentIsLost) {
  CableEnds ends;
  ASSERT_EQ(ends.ConnectBoth(), "");
  const Flow ab = SendWhileBTakesNothing(ends);
  ASSERT_EQ(ab.sent, 1027u);
  const std::string error = ends.Calls({{0, [&] { sim::InProcess(*ends.a).SendPacket("one too many"); }}})[0];
  EXPECT_EQ(error, kNotResponding);
  const std::vector<std::string> expected(ab.packets.begin(), ab.packets.begin() + 1027);
  EXPECT_TRUE(Take(*ends.b) == expected);
}

// As `ondrel receive` does: B's client takes each packet and, once it has caught up, answers with a receipt
// of its own, A's client takes the receipts. B's client stops for a minute early in the transfer and then
// goes on: with a few full packets the queue holds them all, with 1100 small ones it fills and frames wait in
// B's window. Either way, in both pairings of an exact end and a tuned one, the link carries on and every
// packet arrives once, in order.
TEST(ClientFallsBehind, AReceiverThatAnswersEachPacketCatchesUpAfterAStop) {
  struct Case {
    const char* name;
    link::EngineOptions a, b;
    std::vector<std::string> packets;
  };
  const auto full = RandomFlow(TestSeed(11), 100, 1023, 1023).packets;
  const auto small = Numbered("packet ", 1100);
  const Case cases[] = {{"exact sender, tuned receiver, 100 full", {}, link::TunedOptions(), full},
                        {"tuned sender, exact receiver, 100 full", link::TunedOptions(), {}, full},
                        {"exact sender, tuned receiver, 1100 small", {}, link::TunedOptions(), small},
                        {"tuned sender, exact receiver, 1100 small", link::TunedOptions(), {}, small}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineConfig line;
    line.bitsPerSecond = 115200;
    CableEnds ends(line, c.a, c.b);
    ASSERT_EQ(ends.ConnectBoth(), "");
    const double stopAt = ends.Now() + 0.1, goOnAt = stopAt + 300;
    size_t sent = 0, receiptsOwed = 0, receiptsSent = 0, receiptsTaken = 0;
    std::vector<std::string> received;
    std::string error;
    sim::SendGate gateA, gateB;
    ends.loop->CallAt(Ns(goOnAt), [] {});  // B's client wakes then even on a quiet line
    const int64_t endNs = Ns(goOnAt + 600);
    ends.loop->CallAt(endNs, [] {});
    ends.loop->RunUntil([&] {
      error += Outcome([&] {
        while (sent < c.packets.size() && gateA.Open(*ends.loop, *ends.a, ends.link.a))
          sim::InProcess(*ends.a).SendPacket(c.packets[sent++]);
        const bool stopped = ends.Now() >= stopAt && ends.Now() < goOnAt;
        if (!stopped) {
          for (std::string p = ends.b->GetPacket(); !p.empty(); p = ends.b->GetPacket()) {
            received.push_back(p);
            // A receipt only once caught up, as the command does.
            if (ends.b->QueuedPackets() == 0) ++receiptsOwed;
          }
          while (receiptsOwed > 0 && gateB.Open(*ends.loop, *ends.b, ends.link.b)) {
            sim::InProcess(*ends.b).SendPacket("r");
            --receiptsOwed;
            ++receiptsSent;
          }
        }
        receiptsTaken += Take(*ends.a).size();
      });
      return !error.empty() || ends.loop->NowNs() >= endNs ||
             (received.size() == c.packets.size() && receiptsOwed == 0 && receiptsTaken == receiptsSent);
    });
    EXPECT_EQ(error, "");
    EXPECT_TRUE(received == c.packets) << received.size() << " packets arrived";
    EXPECT_EQ(receiptsTaken, receiptsSent);
    if (c.packets.size() > 1023) {
      EXPECT_GT(ends.b->Counters().framesHeldForQueue, 0u) << "the queue filled";
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Calls nested in a wait.

// A call waiting on its link while other calls nested in its wait end that link (and maybe open another):
// it ends as the link's end says, writes nothing more and leaves the new link alone.
TEST(NestedCalls, AWaitWhoseLinkEndedFailsWithPortClosedAndLeavesTheNewLinkAlone) {
  struct Case {
    const char* name;
    std::function<void(CableEnds&)> prepare;
    std::function<void(CableEnds&)> waiting;
    std::function<void(CableEnds&)> nested;  // runs 2 s into the wait
    bool newLinkUp;
  };
  auto fillWindow = [](CableEnds& e) {
    e.link.cable.Cut();
    for (int i = 0; i < 4; ++i) sim::InProcess(*e.a).SendPacket("unheard " + std::to_string(i));
  };
  const Case cases[] = {
      {"SendPacket on a full window; Disconnect and ConnectDirect nested", fillWindow,
       [](CableEnds& e) { sim::InProcess(*e.a).SendPacket("stale"); },
       [](CableEnds& e) {
         e.link.cable.Restore();
         sim::InProcess(*e.a).Disconnect();
         sim::InProcess(*e.a).ConnectDirect();
       },
       true},
      {"ConnectDirect to a silent peer; Disconnect and a successful ConnectDirect nested",
       [](CableEnds& e) {
         sim::InProcess(*e.a).Disconnect();
         sim::InProcess(*e.b).Disconnect();
       },
       [](CableEnds& e) { sim::InProcess(*e.a).ConnectDirect(); },
       [](CableEnds& e) {
         sim::InProcess(*e.a).Disconnect();
         e.loop->CallAfter(kNsPerSecond / 10, [&e] { sim::InProcess(*e.b).ConnectDirect(); });
         sim::InProcess(*e.a).ConnectDirect();
       },
       true},
      {"SendPacket on a full window; the carrier drops", fillWindow,
       [](CableEnds& e) { sim::InProcess(*e.a).SendPacket("stale"); },
       [](CableEnds& e) { e.link.a.SetCarrier(false); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CableEnds ends;
    ASSERT_EQ(ends.ConnectBoth(), "");
    ends.link.a.SetCarrier(true);
    ends.Run(1);
    c.prepare(ends);
    std::string nested = "not run";
    ends.loop->CallAfter(2 * kNsPerSecond, [&] { nested = Outcome([&] { c.nested(ends); }); });
    const std::string waited = ends.Calls({{0, [&] { c.waiting(ends); }}})[0];
    EXPECT_EQ(nested, "");
    EXPECT_EQ(waited, kPortClosed);
    ends.Run(15);
    EXPECT_EQ(ends.link.a.PortOpen(), c.newLinkUp);
    if (c.newLinkUp) {
      // Nothing of the old call reached the new link, which carries packets both ways.
      EXPECT_TRUE(Take(*ends.b).empty());
      ends.Calls({{0, [&] { sim::InProcess(*ends.a).SendPacket("fresh"); }}});
      ends.Run(5);
      EXPECT_EQ(Take(*ends.b), std::vector<std::string>{"fresh"});
    }
  }
}

// A Disconnect whose guard time runs a nested Disconnect and a successful ConnectDialUp ends there: no escape
// or hang-up of its own goes into the new call, whose port stays open.
TEST(NestedCalls, ADisconnectOvertakenInItsGuardTimeLeavesTheNewCallUp) {
  ModemEnds ends;
  ASSERT_EQ(ends.DialAndAnswer(), std::make_pair(std::string(), std::string()));
  std::vector<std::string> nested;
  ends.loop->CallAfter(kNsPerSecond / 2, [&] {
    nested.push_back(Outcome([&] { sim::InProcess(ends.a).Disconnect(); }));
    // B's engine drops its side when the carrier goes; A places the next call, and B waits for it (its call
    // nested in A's dial, which is already under way when B's modem rings).
    ends.Run(3);
    ends.loop->CallAfter(Ns(0.3), [&] {
      nested.push_back(Outcome([&] { sim::InProcess(ends.b).WaitForCall(ends.speedB); }));
    });
    nested.push_back(Outcome([&] { sim::InProcess(ends.a).ConnectDialUp(ends.speedA); }));
  });
  sim::InProcess(ends.a).Disconnect();
  ends.Run(5);
  EXPECT_EQ(nested, (std::vector<std::string>{"", "", ""}));
  EXPECT_TRUE(ends.modems.a.comm().PortOpen());
  EXPECT_EQ(ends.modems.a.modem().state(), serial::HayesModem::State::kOnline);
  sim::InProcess(ends.a).SendPacket("after");
  ends.Run(5);
  EXPECT_EQ(Take(ends.b), std::vector<std::string>{"after"});
}

// A second connect while WaitForCall waits is refused with 700 and leaves the status window to the call that
// showed it; that call then answers.
TEST(NestedCalls, ASecondConnectLeavesTheWaitingCallsWindowShown) {
  ModemEnds ends;
  std::string second = "not run";
  bool shownAfter = false;
  ends.loop->CallAfter(2 * kNsPerSecond, [&] {
    second = Outcome([&] { sim::InProcess(ends.b).ConnectDirect(); });
    shownAfter = ends.windowB.Visible();
  });
  const auto out = ends.Calls({{0, [&] { sim::InProcess(ends.b).WaitForCall(ends.speedB); }},
                               {4, [&] { sim::InProcess(ends.a).ConnectDialUp(ends.speedA); }}});
  EXPECT_EQ(second, "Can't perform function. Port already open.");
  EXPECT_TRUE(shownAfter);
  EXPECT_EQ(out[0] + out[1], "");
  EXPECT_FALSE(ends.windowB.Visible());
}

// ---------------------------------------------------------------------------------------------------------
// The guard silence of a hang-up.

// A delayed acknowledgement or a retransmission falling due in the guard time before the escape must not be
// written: the modem would not take the escape, and the hang-up command would go to the far end as data.
// Of the hang-up, only the three '+' reach the phone line (they are data until the guard time after them).
TEST(HangUp, NothingIsWrittenInTheGuardTimes) {
  struct Case {
    const char* name;
    std::function<void(ModemEnds&)> prepare;
  };
  const Case cases[] = {
      {"a delayed ACK due",
       [](ModemEnds& e) {
         sim::InProcess(e.b).SendPacket("x");
         e.loop->RunUntil([&] { return e.a.QueuedPackets() == 1; });
       }},
      {"a retransmission due",
       [](ModemEnds& e) {
         e.modems.exchange.CallCable(e.modems.a.modem())->Cut();
         sim::InProcess(e.a).SendPacket("x");
         e.Run(9.5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModemEnds ends;
    ASSERT_EQ(ends.DialAndAnswer(), std::make_pair(std::string(), std::string()));
    ends.Run(3);
    c.prepare(ends);
    const uint64_t before = ends.modems.a.modem().Counters().bytesToLine;
    sim::InProcess(ends.a).Disconnect();
    EXPECT_EQ(ends.modems.a.modem().Counters().bytesToLine - before, 3u);
    EXPECT_EQ(ends.modems.a.modem().state(), serial::HayesModem::State::kCommand) << "ATH0 hung up";
  }
}

// ---------------------------------------------------------------------------------------------------------
// Modem lines and clock readings at the edges.

// A CONNECT line whose speed cannot be read (beyond 32 bits, or no number) ends the dial as any unusable
// CONNECT line does: the call waits, and ends with "No carrier." after TimeOut, the port intact meanwhile.
TEST(Edges, ACONNECTSpeedThatCannotBeReadEndsWithNoCarrier) {
  for (const char* line : {"CONNECT 99999999999", "CONNECT 4294967296", "CONNECT FAST LINK"}) {
    SCOPED_TRACE(line);
    ModemEnds ends;
    ends.a.LetTimeOut(20);
    ends.modems.a.modem().ScriptConnectLine(line);
    bool openMidway = false;
    ends.loop->CallAfter(15 * kNsPerSecond, [&] { openMidway = ends.modems.a.comm().PortOpen(); });
    const double start = ends.Now();
    const auto [outA, outB] = ends.DialAndAnswer();
    EXPECT_EQ(outA, "No carrier.");
    EXPECT_TRUE(openMidway);
    EXPECT_NEAR(ends.Now() - start, 1 + 20 + 2, 1.5) << "TimeOut, then the hang-up";
  }
}

// Near midnight, on a clock that moves at every reading, a wait of a few seconds lasts a few seconds
// whichever reading the day's end falls between.
TEST(Edges, AWaitAcrossMidnightNeverSleepsPastItsTimeOut) {
  constexpr int64_t kDayNs = 86400 * kNsPerSecond;
  constexpr int64_t kReadStepNs = 2 * kNsPerMs;
  for (int64_t offsetNs = 0; offsetNs <= 40 * kNsPerMs; offsetNs += kNsPerMs / 2) {
    SCOPED_TRACE("midnight " + std::to_string(offsetNs) + " ns after the call");
    ModemEnds ends(kDayNs - offsetNs);
    ends.loop->SetVirtualReadStep(kReadStepNs);
    ends.modems.a.modem().SetSilent(true);
    const double start = ends.Now();
    const std::string out = ends.Calls({{0, [&] { sim::InProcess(ends.a).ConnectDialUp(ends.speedA); }}})[0];
    EXPECT_EQ(out, "Modem error.");
    // 5 s for the modem's reply, then the 2 s of the hang-up.
    EXPECT_LT(ends.Now() - start, 7 + 1);
    if (ends.Now() - start >= 8) break;
  }
}

}  // namespace
}  // namespace ondrel::testing
