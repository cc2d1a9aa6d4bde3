// Throughput of two link engines on the simulated paced line (virtual clock): bulk transfers of 1024-byte
// packets (random bytes, or all DLE) one way and both ways at once, at the usual line rates from 300 bit/s
// up, clean and with seeded noise. Each figure is the payload carried per second as a share of the line's
// bytes per second (bit/s / 10), set next to the most the protocol's fixed constants (a window of four
// frames, a delayed ACK of one second) allow at that rate.
//
// The two timer choices the engine leaves open are flipped here to compare them: whether a data frame
// arriving while tmrACK runs restarts its period, and whether a NAK's retransmission restarts the frame's 10
// s period.
//
// The senders behave as two separate processes would: each end's next SendPacket is made as soon as it would
// not wait (a free slot and an empty output buffer). Receivers take their packets after every pass of the
// loop, so each delivery is stamped with the virtual time it happened at.
//
// After the benchmarks a compact table of every run is printed.
//
// --latency_ms=N delays every byte of the transfers' lines by N ms each way (a long line, at the same rate);
// the bounds then count the delay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/frames.h"
#include "sim/in_process.h"
#include "sim/sim_ends.h"

namespace {

using namespace ondrel;
using platform::kNsPerSecond;
using sim::LineConfig;

constexpr int kPayloadBytes = 1024;
constexpr double kAckDelaySeconds = 1.0;
constexpr int kWindowFrames = link::kWindowFrames;
constexpr int kControlFrameBytes = 6;
constexpr int kBitsPerByte = 10;  // start, 8 data, stop

// Each byte's delay on the transfers' lines (--latency_ms).
int64_t g_latencyNs = 0;

// Mean length on the wire of the data frames for these packets: the header, the data with every DLE doubled,
// DLE ETX and the check value (1033 bytes for a 1024-byte packet without DLE).
double MeanFrameBytes(const std::vector<std::string>& packets) {
  double total = 0;
  for (const auto& p : packets) {
    total +=
        static_cast<double>(p.size() + 9 + std::count(p.begin(), p.end(), static_cast<char>(link::kDLE)));
  }
  return packets.empty() ? 0 : total / static_cast<double>(packets.size());
}

// The most a conforming pair of ends can carry, as a share of the line's bytes per second.
//
// Let T = 10 / bps be one byte's time, Tf = F·T the time of a data frame of F bytes, Ta = 6·T the time of an
// ACK frame and D = 1 s the delayed-ACK period. Only a data frame or an ACK carries an acknowledgement.
//
// One way, nothing flows back, so a frame is acknowledged by the delayed ACK alone: the receiver's tmrACK
// fires D after the first frame that arrives while it is stopped, and its ACK arrives Ta later. A send slot
// is thus held from the start of its frame for at most Tf + D + Ta, and four slots keep the line busy when
// that fits into the time of four frames, 4·Tf >= Tf + D + Ta: then only the framing costs, and the share is
// 1024 / F. At higher rates (3·Tf < D + Ta) the window closes after four frames; the first of them arrives at
// Tf and starts the receiver's ACK timer with the line idle behind the fourth, the ACK leaves at Tf + D
// having seen all four (4·Tf <= Tf + D) and arrives Ta later, when the next four can start. One cycle of Tf +
// D + Ta carries 4·1024 payload bytes, so
//
//   one way:    bound = min(1024 / F, 4·1024·T / (Tf + D + Ta))
//
// Both ways at once, every data frame carries the acknowledgement number of what its sender has received, so
// a frame is acknowledged by the next frame the other end starts after it arrived, about one frame time
// later; the window of four never closes and
//
//   both ways:  bound = 1024 / F  in each direction.
//
// A line that delays every byte by L makes each acknowledgement come 2·L later: one way the cycle is Tf + D +
// Ta + 2·L; both ways a frame is at best acknowledged by a frame the other end starts as it arrives, 2·Tf +
// 2·L after it started, so four frames keep the line busy only while 4·Tf >= 2·Tf + 2·L. Beyond that both
// windows close together, neither end has a frame to carry an acknowledgement, and each waits for the
// other's delayed ACK as one way.
double ProtocolBound(int32_t bitsPerSecond, double frameBytes, bool bothWays, double latencySeconds) {
  const double byteSeconds = static_cast<double>(kBitsPerByte) / bitsPerSecond;
  const double framing = kPayloadBytes / frameBytes;
  const double frameSeconds = frameBytes * byteSeconds;
  if (bothWays && kWindowFrames * frameSeconds >= 2 * frameSeconds + 2 * latencySeconds) return framing;
  const double ackSeconds = kControlFrameBytes * byteSeconds;
  const double cycleSeconds = frameSeconds + kAckDelaySeconds + ackSeconds + 2 * latencySeconds;
  return std::min(framing, kWindowFrames * kPayloadBytes * byteSeconds / cycleSeconds);
}

// One direction of a transfer.
struct Direction {
  Direction(link::frmOnd& from, serial::CommControl& fromComm, link::frmOnd& to)
      : sender(&from), senderComm(&fromComm), receiver(&to) {}
  link::frmOnd* sender;
  serial::CommControl* senderComm;
  link::frmOnd* receiver;
  std::vector<std::string> packets;
  size_t sent = 0;
  size_t received = 0;
  size_t damaged = 0;              // packets delivered out of order or changed: must stay 0
  std::vector<int64_t> arrivedNs;  // virtual time of each delivery
  std::optional<std::string> error;
  sim::SendGate gate;
  bool Done() const { return received >= packets.size() || error.has_value(); }
};

struct Outcome {
  double efficiencyAb = 0;
  double efficiencyBa = 0;
  double bound = 0;
  uint64_t packets = 0;  // sent in all directions
  uint64_t retransmissions = 0;
  bool ok = true;
  std::string why;
  double wholeAb = 0;     // from the first packet sent to the last delivered, A to B
  uint64_t repaired = 0;  // bytes B's parity repaired
};

struct Scenario {
  int32_t bitsPerSecond = 19200;
  bool bothWays = false;
  bool allDle = false;  // packets of 1024 DLE bytes, each doubled on the wire (2057-byte frames)
  double corruptProbability = 0;
  double dropProbability = 0;
  int64_t latencyNs = g_latencyNs;  // each way
  size_t packets = 400;
  uint64_t seed = 1;
  link::EngineOptions options;
  std::optional<link::EngineOptions> optionsB;  // B's own options; A's when unset
};

class Bulk {
 public:
  explicit Bulk(const Scenario& s)
      : m_scenario(s), m_pair(Line(s), s.options, s.optionsB.value_or(s.options)) {}

  Outcome Run() {
    Outcome out;
    if (std::string e = m_pair.ConnectBoth(); !e.empty()) return Fail(out, "connect: " + e);
    m_upNs = m_pair.loop->NowNs();
    Direction ab(*m_pair.a, m_pair.link.a, *m_pair.b);
    Direction ba(*m_pair.b, m_pair.link.b, *m_pair.a);
    ab.packets = Packets(1);
    if (m_scenario.bothWays) ba.packets = Packets(2);
    const int32_t bps = m_scenario.bitsPerSecond;
    // Ten times the clean transfer time at the line rate: only a stuck transfer reaches it.
    const int64_t frameBytes = m_scenario.allDle ? 2 * kPayloadBytes + 16 : kPayloadBytes + 16;
    const int64_t limitNs =
        m_pair.loop->NowNs() +
        10 * static_cast<int64_t>(m_scenario.packets) * frameBytes * kBitsPerByte * kNsPerSecond / bps +
        600 * kNsPerSecond;
    m_pair.loop->RunUntil([&] {
      Collect(ab);
      Collect(ba);
      Pump(ab);
      Pump(ba);
      return (ab.Done() && ba.Done()) || m_pair.loop->NowNs() > limitNs;
    });
    for (Direction* d : {&ab, &ba}) {
      if (d->error) return Fail(out, *d->error);
      if (!d->Done()) return Fail(out, "transfer did not finish");
      if (d->damaged) return Fail(out, "packets damaged or out of order");
    }
    out.efficiencyAb = SteadyEfficiency(ab);
    out.efficiencyBa = m_scenario.bothWays ? SteadyEfficiency(ba) : 0;
    std::vector<std::string> all = ab.packets;
    all.insert(all.end(), ba.packets.begin(), ba.packets.end());
    out.bound = ProtocolBound(bps, MeanFrameBytes(all), m_scenario.bothWays,
                              static_cast<double>(m_scenario.latencyNs) / kNsPerSecond);
    out.packets = ab.packets.size() + ba.packets.size();
    out.retransmissions = m_pair.a->Counters().retransmissions + m_pair.b->Counters().retransmissions +
                          m_pair.a->Counters().layerFramesResent + m_pair.b->Counters().layerFramesResent;
    out.wholeAb = WholeEfficiency(ab);
    out.repaired = m_pair.b->Counters().layerBytesRepaired;
    return out;
  }

 private:
  std::vector<std::string> Packets(uint64_t stream) const {
    if (m_scenario.allDle) {
      return std::vector<std::string>(m_scenario.packets,
                                      std::string(kPayloadBytes, static_cast<char>(link::kDLE)));
    }
    return sim::RandomFlow(sim::DeriveSeed(m_scenario.seed, stream), m_scenario.packets, kPayloadBytes,
                           kPayloadBytes)
        .packets;
  }

  static LineConfig Line(const Scenario& s) {
    LineConfig line;
    line.bitsPerSecond = s.bitsPerSecond;
    line.corruptProbability = s.corruptProbability;
    line.dropProbability = s.dropProbability;
    line.latencyNs = s.latencyNs;
    line.seed = s.seed;
    return line;
  }
  static Outcome Fail(Outcome out, std::string why) {
    out.ok = false;
    out.why = std::move(why);
    return out;
  }

  // Payload share of the line between the end of the first window's worth of deliveries and the last one: a
  // whole number of send cycles, free of the start-up before the first frame has arrived.
  double SteadyEfficiency(const Direction& d) const {
    const size_t first = kWindowFrames - 1;
    const size_t last = d.arrivedNs.size() - 1;
    const double seconds = static_cast<double>(d.arrivedNs[last] - d.arrivedNs[first]) / kNsPerSecond;
    const double payload = static_cast<double>((last - first) * kPayloadBytes);
    const double lineBytesPerSecond = static_cast<double>(m_scenario.bitsPerSecond) / kBitsPerByte;
    return payload / seconds / lineBytesPerSecond;
  }

  // Payload share of the line from the link being up to the last delivery: what a user waits for.
  double WholeEfficiency(const Direction& d) const {
    const double seconds = static_cast<double>(d.arrivedNs.back() - m_upNs) / kNsPerSecond;
    const double lineBytesPerSecond = static_cast<double>(m_scenario.bitsPerSecond) / kBitsPerByte;
    double payload = 0;
    for (const auto& p : d.packets) payload += static_cast<double>(p.size());
    return payload / seconds / lineBytesPerSecond;
  }

  void Collect(Direction& d) {
    if (d.packets.empty() || d.error) return;
    try {
      for (std::string p = d.receiver->GetPacket(); !p.empty(); p = d.receiver->GetPacket()) {
        if (d.received >= d.packets.size() || p != d.packets[d.received]) ++d.damaged;
        ++d.received;
        d.arrivedNs.push_back(m_pair.loop->NowNs());
      }
    } catch (const base::Error& e) {
      d.error = e.description();
    }
  }

  // Sends while the call would not wait, as a client with a thread of its own would.
  void Pump(Direction& d) {
    while (d.sent < d.packets.size() && !d.error && d.gate.Open(*m_pair.loop, *d.sender, *d.senderComm)) {
      try {
        sim::InProcess(*d.sender).SendPacket(d.packets[d.sent]);
        ++d.sent;
      } catch (const base::Error& e) {
        d.error = e.description();
      }
    }
  }

  Scenario m_scenario;
  sim::CableEnds m_pair;
  int64_t m_upNs = 0;
};

// Every run, for the table printed at the end.
struct Row {
  std::string name;
  Outcome outcome;
};
std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}

void Report(benchmark::State& state, const Outcome& o) {
  if (!o.ok) {
    state.SkipWithError(o.why.c_str());
    return;
  }
  state.counters["eff_ab"] = o.efficiencyAb;
  if (o.efficiencyBa > 0) state.counters["eff_ba"] = o.efficiencyBa;
  state.counters["bound"] = o.bound;
  const double worst = o.efficiencyBa > 0 ? std::min(o.efficiencyAb, o.efficiencyBa) : o.efficiencyAb;
  state.counters["of_bound"] = worst / o.bound;
  state.counters["retx_per_pkt"] = static_cast<double>(o.retransmissions) / static_cast<double>(o.packets);
}

// Clean line. Arguments: bit/s, 1 one way or 2 both ways, restartAckTimer, 1 for packets full of DLE.
void BM_Clean(benchmark::State& state) {
  Scenario s;
  s.bitsPerSecond = static_cast<int32_t>(state.range(0));
  s.bothWays = state.range(1) == 2;
  s.options.restartAckTimer = state.range(2) != 0;
  s.allDle = state.range(3) != 0;
  // Long enough at every rate for the start and end to matter little; a multiple of the window.
  s.packets = 400;
  Outcome o;
  for (auto _ : state) o = Bulk(s).Run();
  Report(state, o);
  Rows().push_back({std::to_string(s.bitsPerSecond) + (s.bothWays ? " both ways" : " one way") +
                        (s.allDle ? " all-DLE" : "") + (s.options.restartAckTimer ? " ackRestart" : ""),
                    o});
}
// 300 bit/s is the speed a short CONNECT line falls back to; there one full packet takes 35 s to leave.
BENCHMARK(BM_Clean)
    ->ArgNames({"bps", "ways", "ackRestart", "dle"})
    ->ArgsProduct({{300, 1200, 2400, 9600, 19200, 57600, 115200}, {1, 2}, {0, 1}, {0}})
    ->ArgsProduct({{300, 1200, 2400, 19200, 115200}, {1, 2}, {0}, {1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 19200 bit/s with one flipped bit per 10,000 (1) or per 1,000 (2) bytes, summed over several seeds.
// Arguments: noise, 1 one way or 2 both ways, restartAckTimer, restartFrameTimerOnNak.
void BM_Noisy(benchmark::State& state) {
  constexpr uint64_t kSeeds[] = {20261211, 7, 1234567};
  Scenario s;
  s.bitsPerSecond = 19200;
  s.corruptProbability = state.range(0) == 1 ? 1e-4 : 1e-3;
  s.bothWays = state.range(1) == 2;
  s.options.restartAckTimer = state.range(2) != 0;
  s.options.restartFrameTimerOnNak = state.range(3) != 0;
  s.packets = 1000;
  Outcome sum;
  for (auto _ : state) {
    sum = Outcome{};
    double ab = 0, ba = 0;
    for (uint64_t seed : kSeeds) {
      s.seed = seed;
      Outcome o = Bulk(s).Run();
      if (!o.ok) {
        sum = o;
        break;
      }
      ab += o.efficiencyAb;
      ba += o.efficiencyBa;
      sum.bound = o.bound;
      sum.packets += o.packets;
      sum.retransmissions += o.retransmissions;
    }
    sum.efficiencyAb = ab / std::size(kSeeds);
    sum.efficiencyBa = ba / std::size(kSeeds);
  }
  Report(state, sum);
  Rows().push_back({std::string("19200 noise ") + (state.range(0) == 1 ? "1e-4" : "1e-3") +
                        (s.bothWays ? " both ways" : " one way") +
                        (s.options.restartAckTimer ? " ackRestart" : "") +
                        (s.options.restartFrameTimerOnNak ? " nakRestart" : ""),
                    sum});
}
BENCHMARK(BM_Noisy)
    ->ArgNames({"noise", "ways", "ackRestart", "nakRestart"})
    ->ArgsProduct({{1, 2}, {1, 2}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The exact protocol beside the wire-compatible policies (link::TunedOptions()), one way A to B: both ends
// exact, both tuned, and each kind sending to the other. Arguments: bit/s, noise (0 clean, 1 one flipped bit
// per 10,000 bytes, 2 per 1,000 bytes), seed index (noise only).
struct PolicyRow {
  std::string name;
  Outcome outcomes[4];  // exact, tuned, tuned>exact, exact>tuned
};
std::vector<PolicyRow>& PolicyRows() {
  static std::vector<PolicyRow> rows;
  return rows;
}

void BM_Policies(benchmark::State& state) {
  constexpr uint64_t kSeeds[] = {20261211, 7, 1234567};
  Scenario s;
  s.bitsPerSecond = static_cast<int32_t>(state.range(0));
  const int64_t noise = state.range(1);
  s.corruptProbability = noise == 0 ? 0 : noise == 1 ? 1e-4 : 1e-3;
  s.seed = noise == 0 ? 1 : kSeeds[state.range(2)];
  s.packets = noise == 0 ? 400 : 1000;
  const link::EngineOptions exact, tuned = link::TunedOptions();
  const std::pair<link::EngineOptions, link::EngineOptions> pairings[] = {
      {exact, exact}, {tuned, tuned}, {tuned, exact}, {exact, tuned}};
  PolicyRow row;
  row.name = std::to_string(s.bitsPerSecond) +
             (noise == 0 ? " clean"
                         : std::string(" noise ") + (noise == 1 ? "1e-4" : "1e-3") + " seed " +
                               std::to_string(s.seed));
  for (auto _ : state) {
    for (size_t i = 0; i < std::size(pairings); ++i) {
      s.options = pairings[i].first;
      s.optionsB = pairings[i].second;
      row.outcomes[i] = Bulk(s).Run();
    }
  }
  Report(state, row.outcomes[1]);
  state.counters["exact"] = row.outcomes[0].efficiencyAb;
  PolicyRows().push_back(row);
}
BENCHMARK(BM_Policies)
    ->ArgNames({"bps", "noise", "seed"})
    ->ArgsProduct({{2400, 9600, 19200, 57600, 115200}, {0}, {0}})
    ->ArgsProduct({{19200}, {1, 2}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void PrintPolicyTable() {
  if (PolicyRows().empty()) return;
  std::printf("\nOne way, payload share of the line: exact protocol and tuned policies (sender>receiver)\n");
  std::printf("%-30s %8s %8s %12s %12s %8s %8s\n", "run", "exact", "tuned", "tuned>exact", "exact>tuned",
              "retx ex", "retx tu");
  for (const PolicyRow& r : PolicyRows()) {
    std::printf("%-30s", r.name.c_str());
    for (int i = 0; i < 4; ++i) {
      const Outcome& o = r.outcomes[i];
      if (o.ok) {
        std::printf(" %*.4f", i < 2 ? 8 : 12, o.efficiencyAb);
      } else {
        std::printf(" %*s", i < 2 ? 8 : 12, "failed");
      }
    }
    for (int i = 0; i < 2; ++i) {
      const Outcome& o = r.outcomes[i];
      std::printf(" %8.3f",
                  o.ok ? static_cast<double>(o.retransmissions) / static_cast<double>(o.packets) : 0);
    }
    std::printf("\n");
  }
}

// Link start-up: the time from the later end's ConnectDirect to both ends up, the earlier end having called
// it half a second before (its first tick then falls 2.5 s after the later end's call). Pairings: both exact,
// both tuned, and one end of each (the tuned one first, then the exact one first). Arguments: bit/s (0
// unpaced: the simulated line at 1 Gbit/s), pairing.
struct StartRow {
  std::string name;
  double seconds[4] = {-1, -1, -1, -1};  // exact, tuned, tuned then exact, exact then tuned
};
std::vector<StartRow>& StartRows() {
  static std::vector<StartRow> rows;
  return rows;
}

// Seconds from the later ConnectDirect to both ends up; negative when a connect failed.
double StartUpSeconds(int32_t bitsPerSecond, const link::EngineOptions& first,
                      const link::EngineOptions& later) {
  constexpr int64_t kLaterNs = kNsPerSecond / 2;
  LineConfig line;
  line.bitsPerSecond = bitsPerSecond;
  sim::CableEnds pair(line, first, later);
  int done = 0;
  bool failed = false;
  int64_t upNs[2] = {-1, -1};
  auto look = [&] {
    if (upNs[0] < 0 && pair.a->Phase() == link::LinkPhase::kUp) upNs[0] = pair.loop->NowNs();
    if (upNs[1] < 0 && pair.b->Phase() == link::LinkPhase::kUp) upNs[1] = pair.loop->NowNs();
  };
  auto connect = [&](link::frmOnd& engine) {
    try {
      sim::InProcess(engine).ConnectDirect();
    } catch (const base::Error&) {
      failed = true;
    }
    ++done;
  };
  // Read every 100 us while the calls wait (one waiting call runs the other's in its wait).
  std::function<void()> watch = [&] {
    look();
    if (done < 2) pair.loop->CallAfter(100 * 1000, watch);
  };
  pair.loop->CallAt(0, watch);
  pair.loop->CallAt(0, [&] { connect(*pair.a); });
  pair.loop->CallAt(kLaterNs, [&] { connect(*pair.b); });
  pair.loop->RunUntil([&] { return done == 2; });
  look();
  if (failed || upNs[0] < 0 || upNs[1] < 0) return -1;
  return static_cast<double>(std::max(upNs[0], upNs[1]) - kLaterNs) / kNsPerSecond;
}

void BM_LinkStart(benchmark::State& state) {
  const int32_t bps = static_cast<int32_t>(state.range(0));
  const link::EngineOptions exact, tuned = link::TunedOptions();
  const std::pair<link::EngineOptions, link::EngineOptions> pairings[] = {
      {exact, exact}, {tuned, tuned}, {tuned, exact}, {exact, tuned}};
  StartRow row;
  row.name = bps == 0 ? "unpaced" : std::to_string(bps);
  for (auto _ : state) {
    for (size_t i = 0; i < std::size(pairings); ++i) {
      row.seconds[i] =
          StartUpSeconds(bps == 0 ? 1000 * 1000 * 1000 : bps, pairings[i].first, pairings[i].second);
    }
  }
  state.counters["exact_s"] = row.seconds[0];
  state.counters["tuned_s"] = row.seconds[1];
  StartRows().push_back(row);
}
BENCHMARK(BM_LinkStart)->ArgNames({"bps"})->Arg(0)->Arg(19200)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintStartTable() {
  if (StartRows().empty()) return;
  std::printf(
      "\nLink start-up: seconds from the later end's ConnectDirect (0.5 s after the earlier's) to both up\n");
  std::printf("%-30s %8s %8s %12s %12s\n", "run", "exact", "tuned", "tuned,exact", "exact,tuned");
  for (const StartRow& r : StartRows()) {
    std::printf("%-30s", r.name.c_str());
    for (int i = 0; i < 4; ++i) {
      if (r.seconds[i] < 0) {
        std::printf(" %*s", i < 2 ? 8 : 12, "failed");
      } else {
        std::printf(" %*.3f", i < 2 ? 8 : 12, r.seconds[i]);
      }
    }
    std::printf("\n");
  }
}

// The link layer beside the exact protocol and the tuned policies, one way A to B, on the lines of the
// layer's goals: clean at 19200 and 115200 bit/s, one flipped bit per 10,000, 1,000 and 100 bytes, one byte
// in 10,000 lost, and a quarter second each way at 115200 bit/s. The figure is the payload's share of the line
// from the link being up to the last delivery (whole), beside the steady share. Arguments: line, system
// (0 exact, 1 tuned, 2 layer).
struct LayerLine {
  const char* name;
  int32_t bps;
  double corrupt;
  double drop;
  int64_t latencyNs;
  size_t packets;
};
constexpr LayerLine kLayerLines[] = {
    {"clean 19200", 19200, 0, 0, 0, 120},
    {"clean 115200", 115200, 0, 0, 0, 400},
    {"flip 1/10000 bytes", 19200, 1e-4, 0, 0, 200},
    {"flip 1/1000 bytes", 19200, 1e-3, 0, 0, 200},
    {"flip 1/100 bytes", 19200, 1e-2, 0, 0, 100},
    {"lost 1/10000 bytes", 19200, 0, 1e-4, 0, 200},
    {"115200, 0.25 s each way", 115200, 0, 0, kNsPerSecond / 4, 600},
};
struct LayerRow {
  std::string name;
  Outcome outcomes[3];
};
std::vector<LayerRow>& LayerRows() {
  static std::vector<LayerRow> rows;
  return rows;
}

void BM_Layer(benchmark::State& state) {
  const LayerLine& l = kLayerLines[state.range(0)];
  Scenario s;
  s.bitsPerSecond = l.bps;
  s.corruptProbability = l.corrupt;
  s.dropProbability = l.drop;
  s.latencyNs = l.latencyNs;
  s.packets = l.packets;
  s.seed = 20261214;
  link::EngineOptions layered = link::LayeredOptions();
  layered.layerSeed = 7;
  link::EngineOptions layeredB = layered;
  layeredB.layerSeed = 8;
  const std::pair<link::EngineOptions, link::EngineOptions> systems[] = {
      {{}, {}}, {link::TunedOptions(), link::TunedOptions()}, {layered, layeredB}};
  LayerRow row;
  row.name = l.name;
  for (auto _ : state) {
    for (size_t i = 0; i < std::size(systems); ++i) {
      s.options = systems[i].first;
      s.optionsB = systems[i].second;
      row.outcomes[i] = Bulk(s).Run();
    }
  }
  state.counters["exact"] = row.outcomes[0].ok ? row.outcomes[0].wholeAb : 0;
  state.counters["tuned"] = row.outcomes[1].ok ? row.outcomes[1].wholeAb : 0;
  state.counters["layer"] = row.outcomes[2].ok ? row.outcomes[2].wholeAb : 0;
  LayerRows().push_back(row);
}
BENCHMARK(BM_Layer)->ArgNames({"line"})->DenseRange(0, std::size(kLayerLines) - 1)->Iterations(1)->Unit(
    benchmark::kMillisecond);

void PrintLayerTable() {
  if (LayerRows().empty()) return;
  std::printf("\nOne way, payload share of the line from link up to last delivery (steady share in brackets)\n");
  std::printf("%-26s %16s %16s %16s %10s\n", "line", "exact", "tuned", "layer", "repaired");
  for (const LayerRow& r : LayerRows()) {
    std::printf("%-26s", r.name.c_str());
    for (const Outcome& o : r.outcomes) {
      if (o.ok) {
        std::printf("  %6.4f (%6.4f)", o.wholeAb, o.efficiencyAb);
      } else {
        std::printf(" %16s", "failed");
      }
    }
    std::printf(" %10llu\n", static_cast<unsigned long long>(r.outcomes[2].repaired));
  }
}

void PrintTable() {
  if (g_latencyNs > 0)
    std::printf("\nEvery line delays each byte by %lld ms each way.",
                static_cast<long long>(g_latencyNs / 1000000));
  std::printf("\n%-52s %8s %8s %8s %8s %9s\n", "run", "eff a>b", "eff b>a", "bound", "of bound", "retx/pkt");
  for (const Row& r : Rows()) {
    const Outcome& o = r.outcome;
    if (!o.ok) {
      std::printf("%-52s failed: %s\n", r.name.c_str(), o.why.c_str());
      continue;
    }
    const double worst = o.efficiencyBa > 0 ? std::min(o.efficiencyAb, o.efficiencyBa) : o.efficiencyAb;
    char ba[16] = "-";
    if (o.efficiencyBa > 0) std::snprintf(ba, sizeof ba, "%.4f", o.efficiencyBa);
    std::printf("%-52s %8.4f %8s %8.4f %8.4f %9.4f\n", r.name.c_str(), o.efficiencyAb, ba, o.bound,
                worst / o.bound, static_cast<double>(o.retransmissions) / static_cast<double>(o.packets));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flag, taken out before the library sees the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    constexpr const char* kLatency = "--latency_ms=";
    if (std::strncmp(argv[i], kLatency, std::strlen(kLatency)) == 0) {
      char* end = nullptr;
      const long ms = std::strtol(argv[i] + std::strlen(kLatency), &end, 10);
      if (*end != '\0' || ms < 0 || ms > 60000) {
        std::fprintf(stderr, "link_bench: --latency_ms wants milliseconds from 0 to 60000\n");
        return 1;
      }
      g_latencyNs = ms * 1000 * 1000;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  PrintPolicyTable();
  PrintStartTable();
  PrintLayerTable();
  return 0;
}
