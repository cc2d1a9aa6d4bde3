// Two engines joined by a simulated cable on the virtual clock: the handshake at both ends and packets both
// ways on clean and noisy lines, checked end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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

TEST(TwoEnds, HandshakeCompletesAtBothEnds) {
  CableEnds pair(LineConfig{});
  ASSERT_EQ(pair.ConnectBoth(), "");
  EXPECT_EQ(pair.a->LinkEvent(), 19200);
  EXPECT_EQ(pair.b->LinkEvent(), 19200);
  EXPECT_EQ(pair.windowA.StatusText(), "Connect 19200");
  EXPECT_EQ(pair.windowB.StatusText(), "Connect 19200");
  EXPECT_FALSE(pair.a->EnqTimerEnabled());
  EXPECT_FALSE(pair.b->EnqTimerEnabled());
  EXPECT_EQ(pair.a->Phase(), link::LinkPhase::kUp);
  EXPECT_EQ(pair.b->Phase(), link::LinkPhase::kUp);
}

TEST(TwoEnds, PacketsCrossBothWaysIntactOnACleanLine) {
  CableEnds pair(LineConfig{});
  ASSERT_EQ(pair.ConnectBoth(), "");
  Flow ab = RandomFlow(1, 200), ba = RandomFlow(2, 200);
  pair.Transfer(ab, ba, 3600 * kNsPerSecond);
  EXPECT_FALSE(ab.error.has_value()) << *ab.error;
  EXPECT_EQ(ab.received, NonEmpty(ab));
  EXPECT_EQ(ba.received, NonEmpty(ba));
  EXPECT_EQ(pair.a->Counters().retransmissions + pair.b->Counters().retransmissions, 0u);
}

// The soak: thousands of random packets each way at once through a noisy 19200 bit/s line. Every packet must
// arrive once, in order and intact, between exact ends, between ends with the tuned policies, and between one
// of each (the policies must stay wire-compatible). ONDREL_SOAK_PACKETS runs a longer soak by hand.
struct SoakCase {
  const char* name;
  bool tunedA;
  bool tunedB;
};

class SoakOnANoisyLine : public ::testing::TestWithParam<SoakCase> {};

TEST_P(SoakOnANoisyLine, EveryPacketArrivesOnceInOrderIntact) {
  const SoakCase& c = GetParam();
  const uint64_t seed = TestSeed(20261211);
  const char* countEnv = std::getenv("ONDREL_SOAK_PACKETS");
  const size_t count = countEnv ? std::strtoull(countEnv, nullptr, 10) : 20000;
  SCOPED_TRACE(SeedMessage(seed));
  LineConfig line;
  line.bitsPerSecond = 19200;
  line.corruptProbability = 1e-4;
  line.dropProbability = 1e-5;
  line.seed = seed;
  const link::EngineOptions exact, tuned = link::TunedOptions();
  CableEnds pair(line, c.tunedA ? tuned : exact, c.tunedB ? tuned : exact);
  ASSERT_EQ(pair.ConnectBoth(), "");
  Flow ab = RandomFlow(sim::DeriveSeed(seed, 100), count);
  Flow ba = RandomFlow(sim::DeriveSeed(seed, 101), count);
  const int64_t startNs = pair.loop->NowNs();
  pair.Transfer(ab, ba, 48 * 3600 * kNsPerSecond);
  const double seconds = static_cast<double>(pair.loop->NowNs() - startNs) / kNsPerSecond;
  const double lineBytes = seconds * line.bitsPerSecond / 10.0;
  const uint64_t resent = pair.a->Counters().retransmissions + pair.b->Counters().retransmissions;
  std::printf(
      "soak %s seed=%llu packets=%zu each way, virtual time %.0f s, efficiency A->B %.3f B->A %.3f, "
      "retransmissions %llu\n",
      c.name, static_cast<unsigned long long>(seed), count, seconds, ab.payloadBytes / lineBytes,
      ba.payloadBytes / lineBytes, static_cast<unsigned long long>(resent));
  ASSERT_FALSE(ab.error.has_value()) << *ab.error;
  ASSERT_FALSE(ba.error.has_value()) << *ba.error;
  const auto wantAb = NonEmpty(ab), wantBa = NonEmpty(ba);
  ASSERT_EQ(ab.received.size(), wantAb.size());
  ASSERT_EQ(ba.received.size(), wantBa.size());
  for (size_t i = 0; i < wantAb.size(); ++i) ASSERT_EQ(ab.received[i], wantAb[i]) << "A->B packet " << i;
  for (size_t i = 0; i < wantBa.size(); ++i) ASSERT_EQ(ba.received[i], wantBa[i]) << "B->A packet " << i;
}

INSTANTIATE_TEST_SUITE_P(TwoEnds, SoakOnANoisyLine,
                         ::testing::Values(SoakCase{"Exact", false, false}, SoakCase{"Tuned", true, true},
                                           SoakCase{"TunedToExact", true, false},
                                           SoakCase{"ExactToTuned", false, true}),
                         [](const ::testing::TestParamInfo<SoakCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ondrel::testing
