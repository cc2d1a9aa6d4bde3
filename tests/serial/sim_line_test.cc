#include "sim/sim_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/automation/values.h"
#include "support/error_of.h"
#include "support/loop_run.h"
#include "support/test_seed.h"

namespace ondrel::sim {
namespace {

using ondrel::testing::ErrorOf;
using ondrel::testing::SeedMessage;
using ondrel::testing::TestSeed;
using platform::EventLoop;
using platform::kNsPerSecond;
using serial::kComEvCD;
using serial::kComEvReceive;
using serial::kErrCommState;
using serial::kErrInvalidPort;
using serial::kErrPortAlreadyOpen;
using serial::kErrPortNotOpen;

// Time for n bytes at bps, 10 bits each, rounded up to whole nanoseconds.
int64_t BytesNs(int64_t n, int32_t bps) {
  return (n * 10 * kNsPerSecond + bps - 1) / bps;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
  return s;
}

// Two open ends; everything b receives is recorded with the time it came.
struct Fixture {
  explicit Fixture(LineConfig config = {}) : loop(EventLoop::CreateVirtual(0)), link(*loop, config) {
    link.a.SetPortOpen(true);
    link.b.SetPortOpen(true);
    link.b.SetOnComm([this] {
      if (link.b.CommEvent() == kComEvReceive) {
        received += link.b.Input();
        arrivalsNs.push_back(loop->NowNs());
      }
    });
  }
  void RunFor(int64_t ns) { ondrel::testing::RunLoopTo(*loop, loop->NowNs() + ns); }
  std::unique_ptr<EventLoop> loop;
  SimDirectLink link;
  std::string received;
  std::vector<int64_t> arrivalsNs;
};

TEST(SimLineTest, BytesTakeTenBitTimesEachPlusLatency) {
  struct Case {
    int32_t bps;
    int64_t latencyNs;
    size_t bytes;
  };
  for (const Case& c : {Case{19200, 0, 1}, Case{19200, 0, 1000}, Case{2400, 5'000'000, 130}, Case{300, 0, 7},
                        Case{115200, 40'000'000, 4096}}) {
    SCOPED_TRACE(::testing::Message() << c.bps << " bit/s, " << c.bytes << " bytes, latency " << c.latencyNs);
    Fixture f(LineConfig{.bitsPerSecond = c.bps, .latencyNs = c.latencyNs});
    const std::string data = Pattern(c.bytes);
    f.link.a.Output(data);
    const int64_t leaveNs = BytesNs(static_cast<int64_t>(c.bytes), c.bps);
    EXPECT_EQ(f.link.a.OutBufferCount(), static_cast<int>(c.bytes));
    EXPECT_EQ(f.link.a.OutputDrainNs(), leaveNs);

    const int64_t halfNs = BytesNs(static_cast<int64_t>(c.bytes / 2), c.bps);
    f.RunFor(halfNs);
    EXPECT_EQ(f.link.a.OutBufferCount(), static_cast<int>(c.bytes - c.bytes / 2));
    f.RunFor(leaveNs - halfNs);
    EXPECT_EQ(f.link.a.OutBufferCount(), 0);
    EXPECT_EQ(f.link.a.OutputDrainNs(), 0);

    f.RunFor(c.latencyNs + kNsPerSecond);
    EXPECT_EQ(f.received, data);
    ASSERT_FALSE(f.arrivalsNs.empty());
    EXPECT_EQ(f.arrivalsNs.back(), leaveNs + c.latencyNs);
    // Batched: one receive event per piece at most.
    EXPECT_LE(f.arrivalsNs.size(), (c.bytes + kPieceBytes - 1) / kPieceBytes);
  }
}

TEST(SimLineTest, WritesQueueBehindABusyLineAndAnIdleLineStartsAtOnce) {
  Fixture f;
  f.link.a.Output("abc");
  f.RunFor(BytesNs(1, 19200));
  f.link.a.Output("de");  // line busy: leaves after "abc"
  EXPECT_EQ(f.link.a.OutBufferCount(), 4);
  f.RunFor(kNsPerSecond);
  EXPECT_EQ(f.received, "abcde");
  EXPECT_EQ(f.arrivalsNs.back(), BytesNs(5, 19200));

  const int64_t idleStartNs = f.loop->NowNs();
  f.link.a.Output("f");
  f.RunFor(kNsPerSecond);
  EXPECT_EQ(f.arrivalsNs.back(), idleStartNs + BytesNs(1, 19200));
}

TEST(SimLineTest, ClearOutBufferKeepsOnlyBytesAlreadyStarted) {
  Fixture f(LineConfig{.bitsPerSecond = 1000});  // 10 ms a byte
  const std::string data = Pattern(300);
  f.link.a.Output(data);
  f.RunFor(BytesNs(70, 1000) + 3'000'000);  // 70 bytes gone, the 71st on the wire
  f.link.a.ClearOutBuffer();
  EXPECT_EQ(f.link.a.OutBufferCount(), 1);
  f.RunFor(kNsPerSecond);
  EXPECT_EQ(f.received, data.substr(0, 71));
  EXPECT_EQ(f.link.cable.FromA().Counters().bytesSent, 71u);

  // A new write after the discard follows the byte that was on the wire.
  f.link.a.ClearOutBuffer();
  f.link.a.Output("xyz");
  f.RunFor(kNsPerSecond);
  EXPECT_EQ(f.received, data.substr(0, 71) + "xyz");
}

TEST(SimLineTest, NoiseIsReproducibleFromTheSeed) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedMessage(seed));
  const std::string data = Pattern(20000);
  auto run = [&](uint64_t s) {
    Fixture f(
        LineConfig{.bitsPerSecond = 115200, .corruptProbability = 0.01, .dropProbability = 0.005, .seed = s});
    f.link.a.Output(data);
    f.RunFor(3 * kNsPerSecond);
    return std::make_pair(f.received, f.link.cable.FromA().Counters());
  };
  auto [first, counters] = run(seed);
  auto [again, countersAgain] = run(seed);
  auto [other, countersOther] = run(seed + 1);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(counters.bytesDropped, countersAgain.bytesDropped);

  // The counters add up, and the rates are those asked for (bounds ~6 standard deviations wide).
  EXPECT_EQ(counters.bytesDelivered + counters.bytesDropped, data.size());
  EXPECT_EQ(first.size(), counters.bytesDelivered);
  EXPECT_NEAR(static_cast<double>(counters.bytesDropped), 100, 60);
  EXPECT_NEAR(static_cast<double>(counters.bytesCorrupted), 200, 85);

  // Each corrupted byte has exactly one bit flipped: with no drops the damage is visible byte by byte.
  Fixture f(LineConfig{.bitsPerSecond = 115200, .corruptProbability = 0.05, .seed = seed});
  f.link.a.Output(data);
  f.RunFor(3 * kNsPerSecond);
  ASSERT_EQ(f.received.size(), data.size());
  uint64_t damaged = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned diff = static_cast<unsigned char>(data[i] ^ f.received[i]);
    if (diff == 0) continue;
    ++damaged;
    EXPECT_EQ(diff & (diff - 1), 0u) << "byte " << i;
  }
  EXPECT_EQ(damaged, f.link.cable.FromA().Counters().bytesCorrupted);
}

// A noisy stretch damages and drops only the bytes that arrive within it, at its own rates; the line is
// clean before and after.
TEST(SimLineTest, ABurstOfNoiseTouchesOnlyTheBytesArrivingInIt) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedMessage(seed));
  // At 9600 bit/s byte i arrives (i + 1) * 10 / 9600 s after the start: bytes 959 to 1918 arrive in [1 s, 2
  // s).
  const std::string data = Pattern(2880);
  constexpr size_t kFirst = 959, kLast = 1918;
  auto run = [&](double corrupt, double drop) {
    LineConfig line{.bitsPerSecond = 9600, .seed = seed};
    line.bursts = {{.fromNs = kNsPerSecond,
                    .untilNs = 2 * kNsPerSecond,
                    .corruptProbability = corrupt,
                    .dropProbability = drop}};
    auto f = std::make_unique<Fixture>(line);
    f->link.a.Output(data);
    f->RunFor(4 * kNsPerSecond);
    return f;
  };
  auto damaged = run(0.2, 0);
  ASSERT_EQ(damaged->received.size(), data.size());
  size_t inBurst = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (damaged->received[i] == data[i]) continue;
    EXPECT_TRUE(i >= kFirst && i <= kLast) << "byte " << i << " damaged outside the burst";
    ++inBurst;
  }
  EXPECT_NEAR(static_cast<double>(inBurst), 192, 75);  // 0.2 of 960, ~6 standard deviations

  auto dropped = run(0, 0.1);
  const uint64_t lost = dropped->link.cable.FromA().Counters().bytesDropped;
  EXPECT_NEAR(static_cast<double>(lost), 96, 55);
  ASSERT_EQ(dropped->received.size(), data.size() - lost);
  EXPECT_EQ(dropped->received.substr(0, kFirst), data.substr(0, kFirst));
  const size_t after = data.size() - kLast - 1;
  EXPECT_EQ(dropped->received.substr(dropped->received.size() - after), data.substr(kLast + 1));
}

TEST(SimLineTest, DirectionsAreIndependentStreams) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedMessage(seed));
  Fixture f(LineConfig{.bitsPerSecond = 115200, .corruptProbability = 0.05, .seed = seed});
  std::string atA;
  f.link.a.SetOnComm([&] { atA += f.link.a.Input(); });
  const std::string data = Pattern(5000);
  f.link.a.Output(data);
  f.link.b.Output(data);
  f.RunFor(kNsPerSecond);
  // The same bytes, both damaged (no byte dropped), and damaged differently.
  ASSERT_EQ(f.received.size(), data.size());
  ASSERT_EQ(atA.size(), data.size());
  EXPECT_NE(f.received, data);
  EXPECT_NE(atA, data);
  EXPECT_NE(f.received, atA);
}

TEST(SimLineTest, CutLosesBytesInFlightAndWrittenUntilRestored) {
  Fixture f(
      LineConfig{.bitsPerSecond = 1000, .latencyNs = 100'000'000});  // 10 ms a byte, 10 bytes travelling
  f.link.a.Output("early");
  f.RunFor(200'000'000);  // all of "early" has arrived
  f.link.a.Output("in-flight");
  f.RunFor(BytesNs(9, 1000));  // left the sender, still travelling
  f.link.cable.Cut();
  EXPECT_TRUE(f.link.cable.IsCut());
  f.link.a.Output("while-cut");
  f.link.b.Output("other-way");
  f.RunFor(kNsPerSecond);
  f.link.cable.Restore();
  f.link.a.Output("after");
  f.RunFor(kNsPerSecond);
  EXPECT_EQ(f.received, "earlyafter");
  EXPECT_EQ(f.link.cable.FromA().Counters().bytesLostToCut, 18u);
  EXPECT_EQ(f.link.cable.FromB().Counters().bytesLostToCut, 9u);

  // A cut that heals before queued bytes start to leave does not touch them.
  // A short cut takes exactly the bytes on the line at that moment: those travelling (latency 50 ms = 5
  // bytes) and the one being sent.
  f.received.clear();
  f.link.a.Output(std::string(100, 'q'));
  f.link.a.Output("tail");
  f.RunFor(BytesNs(10, 1000) + 3'000'000);
  f.link.cable.Cut();
  f.link.cable.Restore();
  f.RunFor(2 * kNsPerSecond);
  EXPECT_EQ(f.received, std::string(89, 'q') + "tail");
  EXPECT_EQ(f.link.cable.FromA().Counters().bytesLostToCut, 18u + 11u);
}

TEST(SimCommTest, CarrierEventOnlyWhileOpen) {
  auto loop = EventLoop::CreateVirtual(0);
  SimDirectLink link(*loop, {});
  std::vector<int16_t> events;
  link.a.SetOnComm([&] { events.push_back(link.a.CommEvent()); });

  link.a.SetCarrier(true);  // closed: the line changes, no event
  loop->ProcessPendingEvents();
  EXPECT_FALSE(link.a.CDHolding());
  link.a.SetPortOpen(true);
  EXPECT_TRUE(link.a.CDHolding());

  link.a.SetCarrier(false);
  link.a.SetCarrier(false);  // no change, no event
  EXPECT_TRUE(events.empty()) << "raised from the loop, not inside SetCarrier";
  loop->ProcessPendingEvents();
  EXPECT_EQ(events, std::vector<int16_t>{kComEvCD});
  EXPECT_FALSE(link.a.CDHolding());

  link.a.SetCarrier(true);
  link.a.SetPortOpen(false);  // closed before the event is delivered: dropped
  loop->ProcessPendingEvents();
  EXPECT_EQ(events.size(), 1u);
}

TEST(SimCommTest, PortStateAndErrorNumbers) {
  auto loop = EventLoop::CreateVirtual(0);
  SimDirectLink link(*loop, {});
  std::vector<bool> dtr;
  link.a.SetOnDtrChange([&](bool up) { dtr.push_back(up); });

  EXPECT_EQ(ErrorOf([&] { link.a.Output("x"); }), kErrPortNotOpen);
  EXPECT_EQ(ErrorOf([&] { link.a.Input(); }), kErrPortNotOpen);
  EXPECT_EQ(ErrorOf([&] { link.a.SetPortOpen(false); }), 0);  // closing a closed port is fine

  link.a.SetSettings("19200,e,7,1");
  EXPECT_EQ(ErrorOf([&] { link.a.SetPortOpen(true); }), kErrCommState);
  link.a.SetSettings("9600,n,8,1");
  link.a.SetOpenError(3, kErrInvalidPort);
  link.a.SetCommPort(3);
  EXPECT_EQ(ErrorOf([&] { link.a.SetPortOpen(true); }), kErrInvalidPort);
  EXPECT_FALSE(link.a.PortOpen());
  EXPECT_TRUE(dtr.empty());

  link.a.SetOpenError(3, 0);
  EXPECT_EQ(ErrorOf([&] { link.a.SetPortOpen(true); }), 0);
  EXPECT_EQ(ErrorOf([&] { link.a.SetPortOpen(true); }), kErrPortAlreadyOpen);
  EXPECT_TRUE(link.a.Dtr());
  link.a.SetPortOpen(false);
  EXPECT_EQ(dtr, (std::vector<bool>{true, false}));
}

TEST(SimCommTest, ClosedPortHearsNothingAndClosingDropsUnsentOutput) {
  Fixture f(LineConfig{.bitsPerSecond = 1000});
  f.link.b.SetPortOpen(false);
  f.link.a.Output("lost");
  f.RunFor(kNsPerSecond);
  f.link.b.SetPortOpen(true);
  f.link.a.Output("heard");
  f.RunFor(BytesNs(2, 1000) + 1);
  f.link.a.SetPortOpen(false);  // "he" gone, "a" on the wire, "rd" never sent
  f.RunFor(kNsPerSecond);
  EXPECT_EQ(f.received, "hea");
}

TEST(SimCommTest, LongTransferArrivesWholeAndInOrder) {
  Fixture f(LineConfig{.bitsPerSecond = 19200});
  std::string data;
  for (int i = 0; i < 200; ++i) data += Pattern(1000 + i);
  // Written in the engine's way: a frame, then a sleep until the output buffer is empty.
  for (size_t offset = 0; offset < data.size(); offset += 1030) {
    f.link.a.Output(std::string_view(data).substr(offset, 1030));
    f.RunFor(f.link.a.OutputDrainNs());
    EXPECT_EQ(f.link.a.OutBufferCount(), 0);
  }
  f.RunFor(kNsPerSecond);
  EXPECT_EQ(f.received.size(), data.size());
  EXPECT_TRUE(f.received == data);
  // Back-to-back frames at the line rate (each write rounds up by under 1 ns).
  EXPECT_NEAR(static_cast<double>(f.loop->NowNs() - kNsPerSecond),
              static_cast<double>(BytesNs(static_cast<int64_t>(data.size()), 19200)), 200);
}

}  // namespace
}  // namespace ondrel::sim
