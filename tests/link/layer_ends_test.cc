// Two engines with the link layer on, and one with it against an end without it, joined by a simulated
// cable on the virtual clock: the layer is agreed only when both offer it, carries every packet once, in
// order and intact, through damage and lost bytes, and an end that starts over is not handed old packets.
#include <gtest/gtest.h>

#include <cstdio>

#include "link/frames.h"
#include "sim/sim_ends.h"
#include "support/test_seed.h"

namespace ondrel::testing {
namespace {

using platform::kNsPerSecond;
using sim::CableEnds;
using sim::Flow;
using sim::LineConfig;
using sim::NonEmpty;
using sim::RandomFlow;

link::EngineOptions Layered(uint64_t seed) {
  link::EngineOptions options = link::LayeredOptions();
  options.layerSeed = seed;
  return options;
}

TEST(LayerEnds, BothOfferingAgreeAndCarryPacketsBothWays) {
  CableEnds pair(LineConfig{}, Layered(1), Layered(2));
  ASSERT_EQ(pair.ConnectBoth(), "");
  ASSERT_NE(pair.a->Layer(), nullptr);
  ASSERT_NE(pair.b->Layer(), nullptr);
  EXPECT_TRUE(pair.a->Layer()->Sending());
  EXPECT_TRUE(pair.b->Layer()->Sending());
  Flow ab = RandomFlow(1, 300), ba = RandomFlow(2, 300);
  pair.Exchange(ab, ba, 600);
  EXPECT_FALSE(ab.error.has_value()) << *ab.error;
  EXPECT_FALSE(ba.error.has_value()) << *ba.error;
  EXPECT_EQ(ab.received, NonEmpty(ab));
  EXPECT_EQ(ba.received, NonEmpty(ba));
  // Not one packet went by the exact protocol's data frames.
  EXPECT_EQ(pair.a->Counters().dataFramesSent + pair.b->Counters().dataFramesSent, 0u);
  EXPECT_GT(pair.a->Counters().layerDataFramesSent, 0u);
  EXPECT_EQ(pair.a->Counters().layerFramesResent + pair.b->Counters().layerFramesResent, 0u);
  EXPECT_EQ(pair.windowA.StatusText(), "Connect 19200, link layer on");
}

// Against an end without the layer nothing changes on the wire but the offer, which that end reads as text
// between frames: no frame of it is damaged, and every packet goes by the exact protocol.
TEST(LayerEnds, AnEndWithoutTheLayerSeesTheExactProtocol) {
  for (const bool tunedPeer : {false, true}) {
    SCOPED_TRACE(tunedPeer ? "tuned peer" : "exact peer");
    CableEnds pair(LineConfig{}, Layered(1), tunedPeer ? link::TunedOptions() : link::EngineOptions{});
    ASSERT_EQ(pair.ConnectBoth(), "");
    Flow ab = RandomFlow(3, 100), ba = RandomFlow(4, 100);
    pair.Exchange(ab, ba, 600);
    EXPECT_EQ(ab.received, NonEmpty(ab));
    EXPECT_EQ(ba.received, NonEmpty(ba));
    EXPECT_EQ(pair.a->Counters().layerDataFramesSent + pair.a->Counters().layerAcksSent, 0u);
    EXPECT_EQ(pair.b->Counters().badFrames, 0u);
    EXPECT_EQ(pair.windowA.StatusText(), "Connect 19200");
  }
}

// Damage and lost bytes in both directions: the layer repairs what its parity can and sends again only what
// was lost; every packet arrives once, in order, intact.
TEST(LayerEnds, EveryPacketArrivesOnceInOrderIntactThroughDamage) {
  struct Case {
    const char* name;
    double corrupt;
    double drop;
  };
  const Case cases[] = {{"one flip per 1000 bytes", 1e-3, 0},
                        {"one flip per 100 bytes", 1e-2, 0},
                        {"one byte in 10000 lost", 0, 1e-4},
                        {"flips and losses", 1e-3, 1e-4}};
  for (const Case& c : cases) {
    const uint64_t seed = TestSeed(20261214);
    SCOPED_TRACE(std::string(c.name) + ", " + SeedMessage(seed));
    LineConfig line;
    line.corruptProbability = c.corrupt;
    line.dropProbability = c.drop;
    line.seed = seed;
    CableEnds pair(line, Layered(seed * 2 + 1), Layered(seed * 2 + 2));
    ASSERT_EQ(pair.ConnectBoth(), "");
    Flow ab = RandomFlow(sim::DeriveSeed(seed, 1), 400), ba = RandomFlow(sim::DeriveSeed(seed, 2), 400);
    const int64_t startNs = pair.loop->NowNs();
    pair.Exchange(ab, ba, 3600);
    EXPECT_FALSE(ab.error.has_value()) << *ab.error;
    EXPECT_FALSE(ba.error.has_value()) << *ba.error;
    EXPECT_EQ(ab.received, NonEmpty(ab));
    EXPECT_EQ(ba.received, NonEmpty(ba));
    const double seconds = static_cast<double>(pair.loop->NowNs() - startNs) / kNsPerSecond;
    std::printf("%s: efficiency A->B %.3f, repaired %llu, resent %llu, frame %zu parity %d\n", c.name,
                ab.payloadBytes / (seconds * 1920.0),
                static_cast<unsigned long long>(pair.b->Counters().layerBytesRepaired),
                static_cast<unsigned long long>(pair.a->Counters().layerFramesResent),
                pair.a->Layer()->FrameData(), pair.a->Layer()->Parity());
  }
}

// A peer that starts over with the layer turned off enquires without an offer. The surviving end, up and
// sending by the layer, could not tell its enquiry from a handshake still going on (it had sent nothing
// since), kept its layer link and sent its frames to a peer that no longer reads them, for ever: every packet
// queued behind the lost one waited with it, and no call failed. It must take the peer for one that started
// over: what was outstanding is dropped (counted as abandoned), and what follows goes by the exact protocol.
TEST(LayerEnds, APeerThatStartsOverWithoutTheLayerGetsThePacketsThatFollow) {
  for (const bool newEngine : {false, true}) {
    SCOPED_TRACE(newEngine ? "a new engine without the layer" : "the layer turned off, then connect again");
    CableEnds pair(LineConfig{}, Layered(5), Layered(6));
    ASSERT_EQ(pair.ConnectBoth(), "");
    ASSERT_TRUE(pair.a->Layer() && pair.a->Layer()->Sending());
    // A's packet never reaches B, which starts over without the layer meanwhile.
    pair.link.cable.FromA().Cut();
    ASSERT_EQ(pair.Calls({{0, [&] { sim::InProcess(*pair.a).SendPacket("lost with the old link"); }}})[0],
              "");
    // A program started again enquires later than an enquiry period after the link came up (one within it
    // is taken for the handshake's, whose offer may have been damaged).
    pair.Run(6);
    ASSERT_EQ(pair.a->PacketsOutstanding(), 1u);
    ASSERT_EQ(pair.Calls({{0, [&] { sim::InProcess(*pair.b).Disconnect(); }}})[0], "");
    if (newEngine) {
      link::EngineOptions options = link::TunedOptions();
      options.layerSeed = 7;
      pair.NewEngineB(options);
    } else {
      pair.b->LetLinkLayer(0);
    }
    pair.link.cable.FromA().Restore();
    ASSERT_EQ(pair.Calls({{0, [&] { sim::InProcess(*pair.b).ConnectDirect(); }}})[0], "");
    pair.Run(5);
    ASSERT_EQ(pair.Calls({{0, [&] { sim::InProcess(*pair.a).SendPacket("after the restart"); }}})[0], "");
    pair.Run(60);
    EXPECT_EQ(sim::Take(*pair.b), std::vector<std::string>{"after the restart"});
    EXPECT_EQ(pair.a->PacketsOutstanding(), 0u);
    EXPECT_EQ(pair.a->Counters().packetsAbandoned, 1u);
  }
}

// The other reading of an enquiry without an offer: the peer's own handshake enquiry, its offer damaged on
// the way, after its answer brought us up. The peer still reads the layer and writes to the nonce we left,
// which would be dropped as stale for ever; hearing it, we enquire with our new offer, and both ends meet
// again.
TEST(LayerEnds, APeerStillOnTheLeftLinkHearsOurNewNonce) {
  CableEnds pair(LineConfig{}, Layered(8), Layered(9));
  ASSERT_EQ(pair.ConnectBoth(), "");
  // Within an enquiry period of the link's start, an enquiry without an offer is the handshake's, its offer
  // damaged: A keeps its link.
  pair.link.b.Output(link::BuildControlFrame(link::kENQ, 7));
  pair.Run(1);
  ASSERT_EQ(pair.a->Counters().peerRestarts, 0u);
  // Later, it is taken for a peer that started over without the layer (here B has not: its enquiry arrives
  // as if its offer had been lost): A, up and sending by the layer, leaves the link.
  pair.Run(5);
  pair.link.b.Output(link::BuildControlFrame(link::kENQ, 7));
  pair.Run(2);
  ASSERT_EQ(pair.a->Counters().peerRestarts, 1u);
  ASSERT_TRUE(pair.b->Layer() && pair.b->Layer()->Sending());
  // B, which knows nothing of that, writes to the nonce A left.
  ASSERT_EQ(pair.Calls({{0, [&] { sim::InProcess(*pair.b).SendPacket("to the left link"); }}})[0], "");
  pair.Run(10);
  ASSERT_EQ(pair.Calls({{0, [&] { sim::InProcess(*pair.b).SendPacket("after meeting again"); }}})[0], "");
  pair.Run(60);
  const std::vector<std::string> taken = sim::Take(*pair.a);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), "after meeting again");
  EXPECT_LE(taken.size(), 2u);
  EXPECT_EQ(pair.b->PacketsOutstanding(), 0u);
  ASSERT_NE(pair.a->Layer(), nullptr);
  EXPECT_TRUE(pair.a->Layer()->Sending());
}

// An end whose peer's offer came with none of the frames before the answer that brought it up (damaged on
// the way) sends by the exact protocol; the peer's next enquiry carries the offer again. Ignored, a noisy
// line kept one way on the exact protocol for the whole link, whose full frames a flip in 200 bytes hardly
// ever lets through (explorer seed 894 never settled). A's side is written by hand.
TEST(LayerEnds, AnOfferHeardOnceUpTurnsTheLayerOn) {
  CableEnds pair(LineConfig{}, Layered(10), Layered(11));
  pair.a.reset();
  pair.link.a.SetPortOpen(true);
  const auto out = pair.Calls({{0, [&] { sim::InProcess(*pair.b).ConnectDirect(); }},
                               {0.2, [&] { pair.link.a.Output(link::BuildControlFrame(link::kACK, 7)); }}});
  ASSERT_EQ(out[0], "");
  ASSERT_NE(pair.b->Layer(), nullptr);
  ASSERT_FALSE(pair.b->Layer()->Sending());
  pair.link.a.Output(link::layer::EncodeOffer(0x5eed0001) + link::BuildControlFrame(link::kENQ, 7));
  pair.Run(1);
  ASSERT_NE(pair.b->Layer(), nullptr);
  EXPECT_TRUE(pair.b->Layer()->Sending());
  EXPECT_EQ(pair.b->Layer()->Ids().to, 0x5eed0001u);
  EXPECT_EQ(pair.b->Counters().peerRestarts, 0u);
}

// A peer still in its handshake (our answer on its way behind our data) reads our layer's frames and
// acknowledges them as soon as it has heard our offer; its next enquiry, holding nothing, carries the offer
// of the nonce our link names. That is no start-over: taken for one, our outstanding packets were dropped on
// a clean line (explorer seed 2352).
TEST(LayerEnds, AnEnquiryWithTheOfferOfOurLinksPeerIsNoStartOver) {
  CableEnds pair(LineConfig{}, Layered(12), Layered(13));
  ASSERT_EQ(pair.ConnectBoth(), "");
  ASSERT_EQ(pair.Calls({{0, [&] { sim::InProcess(*pair.b).SendPacket("acknowledged"); }}})[0], "");
  pair.Run(2);
  ASSERT_EQ(pair.b->PacketsOutstanding(), 0u);
  const uint32_t nonceA = pair.b->Layer()->Ids().to;
  ASSERT_EQ(pair.Calls({{0, [&] { sim::InProcess(*pair.b).SendPacket("outstanding"); }}})[0], "");
  // A's enquiry, as one of its handshake arrives late behind everything else.
  pair.link.a.Output(link::layer::EncodeOffer(nonceA) + link::BuildControlFrame(link::kENQ, 7));
  pair.Run(10);
  EXPECT_EQ(pair.b->Counters().peerRestarts, 0u);
  EXPECT_EQ(pair.b->Counters().packetsAbandoned, 0u);
  EXPECT_EQ(sim::Take(*pair.a), (std::vector<std::string>{"acknowledged", "outstanding"}));
}

// An answer with an offer of a new nonce: the peer started a new link on an enquiry (its old nonce is gone,
// and frames to it are dropped as stale there for ever). An end already up ignored the offer and wrote to the
// old nonce while the peer had nothing to say (explorer seed 2352, before the fix above).
TEST(LayerEnds, AnAnswerWithANewNonceMovesOurLinkToIt) {
  CableEnds pair(LineConfig{}, Layered(14), Layered(15));
  ASSERT_EQ(pair.ConnectBoth(), "");
  pair.link.b.Output(link::layer::EncodeOffer(0x5eed0003) + link::BuildControlFrame(link::kACK, 7));
  pair.Run(1);
  ASSERT_NE(pair.a->Layer(), nullptr);
  EXPECT_TRUE(pair.a->Layer()->Sending());
  EXPECT_EQ(pair.a->Layer()->Ids().to, 0x5eed0003u);
}

// The other end of that: a peer that offered the layer but sends by the exact protocol did not hear our
// offer, and if our next one is damaged too (or we enquire no more) it never will. A frame of the layer
// naming it tells it (explorer seed 2194, a flip in 100 bytes, never settled). B's side is written by hand.
TEST(LayerEnds, ExactDataFromAPeerThatOfferedDrawsALayerFrame) {
  CableEnds pair(LineConfig{}, Layered(16), Layered(17));
  pair.b.reset();
  pair.link.b.SetPortOpen(true);
  const auto out = pair.Calls({{0, [&] { sim::InProcess(*pair.a).ConnectDirect(); }},
                               {0.2,
                                [&] {
                                  pair.link.b.Output(link::layer::EncodeOffer(0x5eed0002) +
                                                     link::BuildControlFrame(link::kENQ, 7));
                                }},
                               {0.3, [&] { pair.link.b.Output(link::BuildControlFrame(link::kACK, 7)); }}});
  ASSERT_EQ(out[0], "");
  ASSERT_TRUE(pair.a->Layer() && pair.a->Layer()->Sending());
  const uint64_t acksBefore = pair.a->Counters().layerAcksSent;
  pair.link.b.Output(link::BuildDataFrame("by the exact protocol", 0, 7));
  pair.Run(1);
  EXPECT_EQ(sim::Take(*pair.a), std::vector<std::string>{"by the exact protocol"});
  EXPECT_GT(pair.a->Counters().layerAcksSent, acksBefore);
}

// An end whose program starts over while its peer sends: frames of the old link still on their way are
// dropped by the new one, the peer abandons what the old end had not acknowledged, and no packet reaches the
// receiving client twice. What it lost is one run of packets, those its peer held unacknowledged.
TEST(LayerEnds, APeerThatStartsOverIsHandedNoPacketTwice) {
  for (const bool layeredAgain : {true, false}) {
    SCOPED_TRACE(layeredAgain ? "starts over with the layer" : "starts over without it");
    link::EngineOptions optionsB = Layered(2);
    CableEnds pair(LineConfig{}, Layered(1), optionsB);
    ASSERT_EQ(pair.ConnectBoth(), "");
    Flow ab = RandomFlow(5, 400), none;
    pair.Exchange(ab, none, 20);
    ASSERT_GT(ab.received.size(), 0u);
    ASSERT_LT(ab.received.size(), 400u);
    std::vector<std::string> received = ab.received;
    ab.received.clear();
    // A program started again draws nonces of its own (the system's random source); the same layer seed would
    // repeat the old engine's, and a nonce names one link.
    pair.NewEngineB(Layered(3));
    if (!layeredAgain) pair.b->LetLinkLayer(0);
    ASSERT_EQ(pair.Calls({{0, [&] { sim::InProcess(*pair.b).ConnectDirect(); }}})[0], "");
    ab.expected = 400 - received.size();
    pair.Exchange(ab, none, 600);
    received.insert(received.end(), ab.received.begin(), ab.received.end());
    // What arrived is the packets sent, in order, with one run missing at most.
    const auto sent = NonEmpty(ab);
    size_t i = 0, skipped = 0;
    for (const std::string& p : received) {
      while (i < sent.size() && sent[i] != p) ++i, ++skipped;
      ASSERT_LT(i, sent.size()) << "a packet arrived twice or out of order";
      ++i;
    }
    EXPECT_EQ(skipped, pair.a->Counters().packetsAbandoned);
    EXPECT_EQ(pair.a->Counters().peerRestarts, 1u);
    EXPECT_EQ(pair.a->Layer()->Sending(), layeredAgain);
  }
}

}  // namespace
}  // namespace ondrel::testing
