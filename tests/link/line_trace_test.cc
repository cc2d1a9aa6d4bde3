// The line trace and the link counters: how frames and modem text are described, and a noisy transfer whose
// trace shows exactly the retransmissions, NAKs and damaged frames that the counters count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "link/frames.h"
#include "link/link_trace.h"
#include "sim/sim_ends.h"
#include "support/test_seed.h"

namespace ondrel::testing {
namespace {

using link::BuildControlFrame;
using link::BuildDataFrame;
using platform::kNsPerSecond;
using sim::CableEnds;
using sim::Flow;
using sim::LineConfig;
using sim::NonEmpty;
using sim::RandomFlow;

TEST(LineTrace, DescribesFramesAndText) {
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {BuildDataFrame("abc", 3, 2), "DATA seq 3 ack 2 len 3"},
      // Doubled DLEs count once: the length is the packet's.
      {BuildDataFrame(std::string(5, '\x10'), 0, 7), "DATA seq 0 ack 7 len 5"},
      {BuildDataFrame("", 1, 0), "DATA seq 1 ack 0 len 0"},
      {BuildControlFrame(link::kACK, 4), "ACK ack 4 len 0"},
      {BuildControlFrame(link::kNAK, 5), "NAK ack 5 len 0"},
      {BuildControlFrame(link::kENQ, 7), "ENQ ack 7 len 0"},
      {std::string("\x16\x16\x01\x09\x00\x00", 6), "TYPE 9 ack 1 len 6"},
      {"\x16\x16\x01", "FRAGMENT len 3"},
      {"ATDT1001\r", "TEXT \"ATDT1001\\r\""},
      {std::string("a\"b\\\x01\xff", 6), "TEXT \"a\\\"b\\\\\\x01\\xFF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(link::DescribeBytes(c.bytes), c.want);
}

std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// The counters line as name -> value.
std::map<std::string, uint64_t> ParseCounters(const std::string& line) {
  std::istringstream in(line);
  std::string word, name;
  in >> word;
  std::map<std::string, uint64_t> values;
  uint64_t value = 0;
  while (in >> name >> value) values[name] = value;
  return values;
}

// A short transfer both ways on a noisy line that is cut for a moment, with a trace on each end: every
// retransmission the counters count is a trace line that says so, every NAK sent and every damaged frame read
// is there, and the trace changes nothing (the same seed without traces gives the same counters).
TEST(LineTrace, NoisyTransferShowsWhatTheCountersCount) {
  const uint64_t seed = TestSeed(20261212);
  SCOPED_TRACE(SeedMessage(seed));
  LineConfig line;
  line.corruptProbability = 2e-4;
  line.dropProbability = 5e-5;
  line.seed = seed;

  auto run = [&](CableEnds& pair) {
    EXPECT_EQ(pair.ConnectBoth(), "");
    // A cut of a few seconds loses whole frames, which only their timers bring back.
    pair.loop->CallAfter(2 * kNsPerSecond, [&pair] { pair.link.cable.Cut(); });
    pair.loop->CallAfter(5 * kNsPerSecond, [&pair] { pair.link.cable.Restore(); });
    Flow ab = RandomFlow(sim::DeriveSeed(seed, 1), 150);
    Flow ba = RandomFlow(sim::DeriveSeed(seed, 2), 150);
    pair.Transfer(ab, ba, 3600 * kNsPerSecond);
    EXPECT_FALSE(ab.error.has_value());
    EXPECT_EQ(ab.received, NonEmpty(ab));
    EXPECT_EQ(ba.received, NonEmpty(ba));
  };

  CableEnds plain(line);
  run(plain);

  CableEnds traced(line);
  const std::string pathA = TempPath("trace-a"), pathB = TempPath("trace-b");
  std::string error;
  auto traceA = link::FileTrace::Open(pathA, *traced.loop, true, &error);
  auto traceB = link::FileTrace::Open(pathB, *traced.loop, true, &error);
  ASSERT_TRUE(traceA && traceB) << error;
  traced.a->SetTrace(traceA.get());
  traced.b->SetTrace(traceB.get());
  run(traced);
  traceA->WriteCounters(traced.a->Counters());
  traceB->WriteCounters(traced.b->Counters());
  traceA.reset();
  traceB.reset();

  uint64_t timeoutResends = 0, nakResends = 0;
  for (const auto& [path, engine, same] :
       {std::tuple{pathA, traced.a.get(), plain.a.get()}, std::tuple{pathB, traced.b.get(), plain.b.get()}}) {
    SCOPED_TRACE(path);
    const link::EngineCounters& c = engine->Counters();
    const std::vector<std::string> lines = ReadLines(path);
    ASSERT_FALSE(lines.empty());
    uint64_t sent = 0, byTimeout = 0, byNak = 0, naksSent = 0, acksSent = 0, enqsSent = 0, dataSent = 0,
             bad = 0, good = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& l = lines[i];
      const bool out = Contains(l, " > ");
      sent += out;
      byTimeout += Contains(l, "retransmit timeout");
      byNak += Contains(l, "retransmit nak");
      naksSent += out && Contains(l, "> NAK ");
      acksSent += out && Contains(l, "> ACK ");
      enqsSent += out && Contains(l, "> ENQ ");
      dataSent += out && Contains(l, "> DATA ") && !Contains(l, "retransmit");
      bad += Contains(l, "< ") && Contains(l, "check bad");
      good += Contains(l, "< ") && Contains(l, "check good");
    }
    EXPECT_EQ(byTimeout, c.retransmissionsByTimeout);
    EXPECT_EQ(byNak, c.retransmissionsByNak);
    EXPECT_EQ(byTimeout + byNak, c.retransmissions);
    EXPECT_EQ(naksSent, c.naksSent);
    EXPECT_EQ(acksSent, c.acksSent);
    EXPECT_EQ(enqsSent, c.enqsSent);
    EXPECT_EQ(dataSent, c.dataFramesSent);
    // Frames dropped for a packet beyond 1024 bytes count as damaged too; none come from a conforming peer.
    EXPECT_EQ(bad, c.badFrames);
    EXPECT_EQ(good, c.framesReceived);
    const auto counters = ParseCounters(lines.back());
    EXPECT_EQ(counters.at("retransmit-timeout"), c.retransmissionsByTimeout);
    EXPECT_EQ(counters.at("retransmit-nak"), c.retransmissionsByNak);
    EXPECT_EQ(counters.at("damaged"), c.badFrames);
    EXPECT_EQ(counters.at("frames-sent"), sent);
    timeoutResends += c.retransmissionsByTimeout;
    nakResends += c.retransmissionsByNak;

    EXPECT_EQ(c.retransmissions, same->Counters().retransmissions);
    EXPECT_EQ(c.badFrames, same->Counters().badFrames);
    EXPECT_EQ(c.acksSent, same->Counters().acksSent);
    std::remove(path.c_str());
  }
  // The line is noisy enough for both kinds of retransmission.
  EXPECT_GT(timeoutResends, 0u);
  EXPECT_GT(nakResends, 0u);
}

}  // namespace
}  // namespace ondrel::testing
