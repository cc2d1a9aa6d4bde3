#include "link_explore/explorer.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <unordered_set>

#include "link/frames.h"
#include "link/frmOnd.h"
#include "link/link_trace.h"
#include "platform/automation/values.h"
#include "sim/sim_ends.h"

namespace ondrel::explore {

namespace {

using platform::kNsPerSecond;
using sim::DeriveSeed;

constexpr double kStartSeconds = 5;  // disturbances begin once the ends have had time to connect
constexpr const char* kPortClosed = "Can't perform function. Port closed.";

int64_t Ns(double seconds) {
  return static_cast<int64_t>(seconds * kNsPerSecond);
}

// Random choices from one stream, the same on every standard library.
class Dice {
 public:
  explicit Dice(uint64_t seed) : m_random(seed) {}
  double Uniform() { return static_cast<double>(m_random() >> 11) * 0x1.0p-53; }
  double Between(double low, double high) { return low + (high - low) * Uniform(); }
  // Spread evenly over the orders of magnitude between low and high.
  double LogBetween(double low, double high) { return low * std::pow(high / low, Uniform()); }
  bool Chance(double p) { return Uniform() < p; }
  uint64_t Below(uint64_t n) { return m_random() % n; }
  uint8_t Byte() { return static_cast<uint8_t>(m_random() & 0xFF); }

 private:
  std::mt19937_64 m_random;
};

// ---------------------------------------------------------------------------------------------------------
// Packets. Each carries its index where its length allows (two bytes at the front, or for a packet of DLE,
// ETX and SYN only, the index in base 3 written in those three bytes), so that a packet delivered twice or
// out of order is told apart from its neighbours.

constexpr char kAwkward[] = {static_cast<char>(link::kDLE), static_cast<char>(link::kETX),
                             static_cast<char>(link::kSYN)};

enum class Kind { kEmpty, kTiny, kRandom, kFull, kAwkward, kAwkwardFull };

std::string MakePacket(Dice& dice, Kind kind, size_t index) {
  std::string p;
  switch (kind) {
    case Kind::kEmpty:
      return p;
    case Kind::kTiny:
      p.resize(1 + dice.Below(8));
      break;
    case Kind::kRandom:
      p.resize(dice.Below(link::kMaxPacketLength + 1));
      break;
    case Kind::kFull:
      p.resize(link::kMaxPacketLength);
      break;
    case Kind::kAwkward:
    case Kind::kAwkwardFull: {
      const size_t length = kind == Kind::kAwkwardFull ? link::kMaxPacketLength : 1 + dice.Below(1024);
      // Runs of one awkward byte, or the three mixed.
      while (p.size() < length) {
        const size_t run = 1 + dice.Below(dice.Chance(0.5) ? 4 : 200);
        const bool mixed = dice.Chance(0.3);
        const char c = kAwkward[dice.Below(3)];
        for (size_t i = 0; i < run && p.size() < length; ++i)
          p.push_back(mixed ? kAwkward[dice.Below(3)] : c);
      }
      if (p.size() >= 8) {
        size_t n = index;
        for (int i = 0; i < 8; ++i, n /= 3) p[static_cast<size_t>(i)] = kAwkward[n % 3];
      }
      return p;
    }
  }
  for (char& c : p) c = static_cast<char>(dice.Byte());
  if (p.size() == 1) p[0] = static_cast<char>(index & 0xFF);  // told apart from its 255 neighbours
  if (p.size() >= 2) {
    p[0] = static_cast<char>(index & 0xFF);
    p[1] = static_cast<char>((index >> 8) & 0xFF);
  }
  return p;
}

// Bytes a packet takes on the line: header, trailer, check value and every DLE doubled.
double WireBytes(const std::string& p) {
  return 9.0 + static_cast<double>(p.size() + std::count(p.begin(), p.end(), static_cast<char>(link::kDLE)));
}

struct Mix {
  const char* name;
  // Weights of empty, tiny, random, full, awkward, awkward full.
  double weights[6];
};

constexpr Mix kMixes[] = {
    {"random lengths", {0.05, 0.1, 0.85, 0, 0, 0}},     {"small", {0.05, 0.8, 0.15, 0, 0, 0}},
    {"full 1024-byte", {0, 0, 0, 0.8, 0, 0.2}},         {"DLE/ETX/SYN runs", {0.02, 0, 0, 0, 0.6, 0.38}},
    {"everything", {0.05, 0.2, 0.25, 0.2, 0.15, 0.15}},
};

Kind PickKind(Dice& dice, const Mix& mix) {
  double x = dice.Uniform();
  for (int i = 0; i < 6; ++i) {
    x -= mix.weights[i];
    if (x < 0) return static_cast<Kind>(i);
  }
  return Kind::kRandom;
}

// A flow that keeps the line busy for about lineSeconds, and its bytes on the line.
double MakeFlow(Dice& dice, int32_t bps, std::vector<std::string>& packets, std::string& mixName) {
  const Mix& mix = kMixes[dice.Below(std::size(kMixes))];
  mixName = mix.name;
  const double lineSeconds = dice.LogBetween(2, 400);
  const size_t maxCount = 1 + dice.Below(150);
  double wire = 0;
  while (packets.size() < maxCount && (packets.empty() || wire * 10 / bps < lineSeconds)) {
    packets.push_back(MakePacket(dice, PickKind(dice, mix), packets.size()));
    wire += WireBytes(packets.back());
  }
  return wire;
}

// The link layer, on a stream of its own: nearly half the seeds get a layered end, most of them two, and
// ends that both keep the layer get the damage it is made for, up to a flip in a hundred bytes and a byte in
// a thousand lost. An end without the layer keeps the noise the exact protocol copes with.
void AddLayer(Scenario& s, Dice layer) {
  if (!layer.Chance(0.45)) return;
  const double pairing = layer.Uniform();
  const bool firstIsA = layer.Chance(0.5);
  EndKind& first = firstIsA ? s.endA : s.endB;
  EndKind& second = firstIsA ? s.endB : s.endA;
  first = EndKind::kLayered;
  if (pairing < 0.55) {
    second = EndKind::kLayered;
    s.line.corruptProbability = layer.Chance(0.8) ? layer.LogBetween(1e-6, 1e-2) : 0;
    s.line.dropProbability = layer.Chance(0.6) ? layer.LogBetween(1e-7, 1e-3) : 0;
    s.line.latencyNs = layer.Chance(0.3) ? 0 : Ns(layer.Between(0, 0.3));
    return;
  }
  if (pairing < 0.8) return;  // against the exact or tuned end the seed drew
  // Both layered, and the first turns the layer off when it starts over, which it does at least once.
  second = EndKind::kLayered;
  (firstIsA ? s.layerOffOnRestartA : s.layerOffOnRestartB) = true;
  const bool restarts =
      std::any_of(s.restarts.begin(), s.restarts.end(), [&](const Restart& r) { return r.endA == firstIsA; });
  if (!restarts) {
    Restart restart;
    restart.endA = firstIsA;
    restart.newEngine = layer.Chance(0.5);
    restart.atSeconds = layer.Between(kStartSeconds + 1, s.horizonSeconds);
    restart.reconnectAfterSeconds = layer.Chance(0.3) ? 0 : layer.Between(0, 10);
    s.restarts.push_back(restart);
  }
}

const char* KindName(EndKind kind) {
  return kind == EndKind::kLayered ? "layered" : kind == EndKind::kTuned ? "tuned" : "exact";
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

}  // namespace

Scenario Generate(uint64_t seed, bool withLayer) {
  Scenario s;
  s.seed = seed;
  Dice line(DeriveSeed(seed, 1)), ends(DeriveSeed(seed, 2)), flows(DeriveSeed(seed, 3)),
      trouble(DeriveSeed(seed, 4));

  static constexpr int32_t kRates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  s.line.bitsPerSecond = kRates[line.Below(std::size(kRates))];
  s.line.latencyNs = line.Chance(0.5) ? 0 : Ns(line.Between(0, 0.3));
  if (line.Chance(0.65)) s.line.corruptProbability = line.LogBetween(1e-6, 5e-4);
  if (line.Chance(0.4)) s.line.dropProbability = line.LogBetween(1e-7, 1e-4);
  s.line.seed = DeriveSeed(seed, 5);

  s.endA = ends.Chance(0.5) ? EndKind::kTuned : EndKind::kExact;
  s.endB = ends.Chance(0.5) ? EndKind::kTuned : EndKind::kExact;
  s.senderA = ends.Chance(0.6) ? Sender::kSeparate : Sender::kBlocking;
  s.senderB = ends.Chance(0.6) ? Sender::kSeparate : Sender::kBlocking;
  s.pollSecondsA = ends.LogBetween(0.005, 0.3);
  s.pollSecondsB = ends.LogBetween(0.005, 0.3);

  // Both ways, or one. One seed in ten floods one way with small packets while its receiver pauses long
  // enough for the queue to fill.
  const bool flood = flows.Chance(0.1) && s.line.bitsPerSecond >= 9600;
  const double way = flows.Uniform();
  const bool ab = flood ? way < 0.5 : way < 0.8;
  const bool ba = flood ? !ab : way >= 0.6;
  double wireAB = 0, wireBA = 0;
  if (flood) {
    auto& packets = ab ? s.packetsAB : s.packetsBA;
    const size_t count = 1100 + flows.Below(300);
    for (size_t i = 0; i < count; ++i) {
      std::string p(2 + flows.Below(7), '\0');
      for (char& c : p) c = static_cast<char>(flows.Byte());
      p[0] = static_cast<char>(i & 0xFF);
      p[1] = static_cast<char>(i >> 8);
      (ab ? wireAB : wireBA) += WireBytes(p);
      packets.push_back(std::move(p));
    }
    (ab ? s.mixAB : s.mixBA) = "a flood of small packets";
  } else {
    if (ab) wireAB = MakeFlow(flows, s.line.bitsPerSecond, s.packetsAB, s.mixAB);
    if (ba) wireBA = MakeFlow(flows, s.line.bitsPerSecond, s.packetsBA, s.mixBA);
  }

  // How long the transfer takes on a quiet line, roughly: its bytes at the line rate, or four packets a
  // second when the delayed acknowledgement holds the window.
  const double busiest = std::max(wireAB, wireBA) * 10 / s.line.bitsPerSecond;
  const double paced = static_cast<double>(std::max(s.packetsAB.size(), s.packetsBA.size())) / 4;
  const double latency = static_cast<double>(s.line.latencyNs) / kNsPerSecond;
  s.horizonSeconds = kStartSeconds + 1.3 * std::max(busiest, paced) + 20 * latency + 5;
  auto when = [&] { return trouble.Between(kStartSeconds, s.horizonSeconds); };

  if (trouble.Chance(0.45)) {
    for (uint64_t n = 1 + trouble.Below(3); n > 0; --n) {
      sim::NoiseBurst burst;
      burst.fromNs = Ns(when());
      burst.untilNs = burst.fromNs + Ns(trouble.Between(0.3, 6));
      burst.corruptProbability = trouble.Chance(0.8) ? trouble.LogBetween(1e-3, 5e-2) : 0;
      burst.dropProbability = trouble.Chance(0.5) ? trouble.LogBetween(1e-4, 2e-2) : 0;
      s.line.bursts.push_back(burst);
    }
  }
  if (trouble.Chance(0.5)) {
    for (uint64_t n = 1 + trouble.Below(3); n > 0; --n) {
      Cut cut;
      cut.atSeconds = when();
      const double kind = trouble.Uniform();
      cut.seconds = kind < 0.6   ? trouble.LogBetween(0.01, 3)
                    : kind < 0.9 ? trouble.Between(3, 25)
                                 : trouble.Between(25, 120);
      const double dirs = trouble.Uniform();
      cut.aToB = dirs < 0.85;
      cut.bToA = dirs < 0.7 || dirs >= 0.85;
      s.cuts.push_back(cut);
    }
  }
  if (flood) {
    // The receiving client stops taking packets soon after the start, for longer than the queue takes to
    // fill.
    s.pauses.push_back(Pause{!ab, kStartSeconds + trouble.Between(0, 5), trouble.Between(300, 700)});
  } else if (trouble.Chance(0.4)) {
    for (uint64_t n = 1 + trouble.Below(2); n > 0; --n) {
      Pause pause;
      pause.endA = ba && (!ab || trouble.Chance(0.5));
      pause.atSeconds = when();
      pause.seconds = trouble.Chance(0.8) ? trouble.Between(0.5, 40) : trouble.Between(40, 400);
      s.pauses.push_back(pause);
    }
  }
  if (trouble.Chance(0.35)) {
    for (uint64_t n = 1 + (trouble.Chance(0.3) ? 1 : 0); n > 0; --n) {
      Restart restart;
      restart.endA = trouble.Chance(0.5);
      restart.newEngine = trouble.Chance(0.5);
      restart.atSeconds = trouble.Between(kStartSeconds + 1, s.horizonSeconds);
      const double delay = trouble.Uniform();
      restart.reconnectAfterSeconds = delay < 0.3   ? 0
                                      : delay < 0.9 ? trouble.Between(0, 10)
                                                    : trouble.Between(10, 90);
      s.restarts.push_back(restart);
    }
  }
  if (withLayer) AddLayer(s, Dice(DeriveSeed(seed, 6)));
  return s;
}

bool Layered(const Scenario& s) {
  return s.endA == EndKind::kLayered || s.endB == EndKind::kLayered;
}

std::string Describe(const Scenario& s) {
  std::string out;
  char text[512];
  std::snprintf(
      text, sizeof text,
      "line %d bit/s, latency %s s, corrupt %.3g drop %.3g per byte; ends %s/%s, senders %s/%s, "
      "receivers poll every %s/%s s\n",
      s.line.bitsPerSecond, Seconds(static_cast<double>(s.line.latencyNs) / kNsPerSecond).c_str(),
      s.line.corruptProbability, s.line.dropProbability,
      (std::string(KindName(s.endA)) + (s.layerOffOnRestartA ? " (off once restarted)" : "")).c_str(),
      (std::string(KindName(s.endB)) + (s.layerOffOnRestartB ? " (off once restarted)" : "")).c_str(),
      s.senderA == Sender::kSeparate ? "separate" : "blocking",
      s.senderB == Sender::kSeparate ? "separate" : "blocking", Seconds(s.pollSecondsA).c_str(),
      Seconds(s.pollSecondsB).c_str());
  out += text;
  auto flow = [&](const char* name, const std::vector<std::string>& packets, const std::string& mix) {
    size_t bytes = 0, full = 0, empty = 0;
    for (const auto& p : packets) {
      bytes += p.size();
      full += p.size() == link::kMaxPacketLength;
      empty += p.empty();
    }
    std::snprintf(text, sizeof text, "%s: %zu packets (%s), %zu bytes, %zu full, %zu empty\n", name,
                  packets.size(), packets.empty() ? "none" : mix.c_str(), bytes, full, empty);
    out += text;
  };
  flow("A->B", s.packetsAB, s.mixAB);
  flow("B->A", s.packetsBA, s.mixBA);
  for (const auto& b : s.line.bursts) {
    std::snprintf(text, sizeof text, "noisy stretch %s..%s s: corrupt %.3g drop %.3g per byte\n",
                  Seconds(static_cast<double>(b.fromNs) / kNsPerSecond).c_str(),
                  Seconds(static_cast<double>(b.untilNs) / kNsPerSecond).c_str(), b.corruptProbability,
                  b.dropProbability);
    out += text;
  }
  for (const auto& c : s.cuts) {
    out += "cut " +
           std::string(c.aToB && c.bToA ? "both ways"
                       : c.aToB         ? "A->B"
                                        : "B->A") +
           " at " + Seconds(c.atSeconds) + " s for " + Seconds(c.seconds) + " s\n";
  }
  for (const auto& p : s.pauses) {
    out += std::string(p.endA ? "A" : "B") + "'s client takes nothing from " + Seconds(p.atSeconds) +
           " s for " + Seconds(p.seconds) + " s\n";
  }
  for (const auto& r : s.restarts) {
    out += std::string(r.endA ? "A" : "B") +
           (r.newEngine ? " starts again with a new engine" : " disconnects alone") + " at " +
           Seconds(r.atSeconds) + " s and connects again " + Seconds(r.reconnectAfterSeconds) + " s later\n";
  }
  out += "quiet from " + Seconds(s.horizonSeconds) + " s\n";
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// The run.

namespace {

// The frames each end wrote, so that a frame read with a good check value can be told to be one of them: one
// that is not is damage the check value missed.
class FrameLedger final : public link::LineTrace {
 public:
  FrameLedger(const platform::EventLoop& loop, char name, std::string* log, bool frames)
      : m_loop(loop), m_name(name), m_log(log), m_frames(frames) {}
  void SetPeer(const FrameLedger* peer) { m_peer = peer; }
  void Sent(std::string_view bytes, Resend resend) override {
    m_sent.emplace(bytes);
    if (m_log && m_frames) {
      Line("> " + link::DescribeBytes(bytes) +
           (resend == Resend::kTimeout ? " retransmit timeout"
            : resend == Resend::kNak   ? " retransmit nak"
                                       : ""));
    }
  }
  // The line that brings the peer's frames: what it lost or damaged since the last frame read whole.
  void SetIncoming(const sim::SimLine* line) { m_incoming = line; }
  bool PeerFrameLostSinceLastGood() const { return m_incoming && Losses() > m_lossesAtLastGood; }
  void Received(std::string_view frame, bool checkGood) override {
    const bool miss = checkGood && m_peer && !m_peer->m_sent.count(std::string(frame));
    if (miss) ++misses;
    if (checkGood && !miss && m_incoming) m_lossesAtLastGood = Losses();
    if (m_log && (m_frames || miss)) {
      Line("< " + link::DescribeBytes(frame) + (checkGood ? " check good" : " check bad") +
           (miss ? " (damaged, missed by the check value)" : ""));
    }
  }
  void TextReceived(std::string_view) override {}
  // The layer's frames carry a 32-bit check value: they are shown, not kept.
  void LayerSent(std::string_view description) override {
    if (m_log && m_frames) Line("> " + std::string(description));
  }
  void LayerReceived(std::string_view description) override {
    if (m_log && m_frames) Line("< " + std::string(description));
  }
  uint64_t misses = 0;

 private:
  void Line(const std::string& text) {
    char head[48];
    std::snprintf(head, sizeof head, "%12.6f %c ", static_cast<double>(m_loop.NowNs()) / kNsPerSecond,
                  m_name);
    *m_log += head + text + "\n";
  }
  const platform::EventLoop& m_loop;
  char m_name;
  std::string* m_log;
  bool m_frames;
  uint64_t Losses() const {
    const sim::LineCounters& c = m_incoming->Counters();
    return c.bytesCorrupted + c.bytesDropped + c.bytesLostToCut;
  }
  const FrameLedger* m_peer = nullptr;
  std::unordered_set<std::string> m_sent;
  const sim::SimLine* m_incoming = nullptr;
  uint64_t m_lossesAtLastGood = 0;
};

// One direction: what the sending client handed over and what the receiving client took.
struct Direction {
  const std::vector<std::string>* packets = nullptr;
  size_t next = 0;              // the next packet the sending client hands over
  std::vector<size_t> sent;     // packets whose SendPacket returned, in order (empty ones left out)
  std::vector<bool> unsure;     // by packet: a restart may have lost it
  std::vector<bool> delivered;  // by packet
  // By packet: outstanding at the sender when the receiving end started over. If the sender cannot tell the
  // restart from a handshake still going on (nothing of the old link's acknowledgements or data reached it),
  // it sends them again behind its answer to the enquiry, and the new link may deliver them a second time.
  std::vector<bool> mayRepeat;
  size_t matched = 0;    // position in `sent` after the last packet delivered
  bool stopped = false;  // a call failed: the client gives up
  uint64_t deliveredCount = 0;
};

struct End {
  bool isA = false;
  Sender sender = Sender::kSeparate;
  double pollSeconds = 0.05;
  bool up = false;  // its client's connect returned, and it has not started over since
  bool connecting = false;
  uint64_t incarnation = 0;
  uint64_t chain = 0;  // the blocking sender's current run of calls
  uint64_t abandonedSeen = 0;
  int paused = 0;
  // Restarts with a new engine waiting for the top of the loop, each with its delay before connecting again.
  std::deque<double> newEngines;
  int restartsPending = 0;
  EndKind kind = EndKind::kExact;
  bool layerOffOnRestart = false;
  uint64_t engines = 1;  // engines this end has had, the one running included
  // Exact data frames written by the engines this end has had before the one running: a packet that went by
  // the exact protocol may be changed by damage its 16-bit check missed; one the layer alone carried may not.
  uint64_t exactDataFramesBefore = 0;
  sim::SendGate gate;
  std::unique_ptr<FrameLedger> ledger;
};

// An end's options; every engine of a run gets a layer seed of its own, from the scenario's seed, so that two
// engines never draw the same link nonces and a run replays the same way.
link::EngineOptions OptionsFor(EndKind kind, uint64_t seed, bool isA, uint64_t engine) {
  link::EngineOptions options = kind == EndKind::kLayered ? link::LayeredOptions()
                                : kind == EndKind::kTuned ? link::TunedOptions()
                                                          : link::EngineOptions{};
  options.layerSeed = DeriveSeed(seed, 100 + 2 * engine + (isA ? 0 : 1)) | 1;
  return options;
}

class Runner {
 public:
  Runner(const Scenario& s, std::string* log, bool frames)
      : m_s(s),
        m_log(log),
        m_ends(s.line, OptionsFor(s.endA, s.seed, true, 0), OptionsFor(s.endB, s.seed, false, 0)) {
    m_a.isA = true;
    m_a.kind = s.endA;
    m_b.kind = s.endB;
    m_a.layerOffOnRestart = s.layerOffOnRestartA;
    m_b.layerOffOnRestart = s.layerOffOnRestartB;
    SetPortSpeed(m_a);
    SetPortSpeed(m_b);
    m_a.sender = s.senderA;
    m_b.sender = s.senderB;
    m_a.pollSeconds = s.pollSecondsA;
    m_b.pollSeconds = s.pollSecondsB;
    m_a.ledger = std::make_unique<FrameLedger>(*m_ends.loop, 'A', log, frames);
    m_b.ledger = std::make_unique<FrameLedger>(*m_ends.loop, 'B', log, frames);
    m_a.ledger->SetPeer(m_b.ledger.get());
    m_b.ledger->SetPeer(m_a.ledger.get());
    m_a.ledger->SetIncoming(&m_ends.link.cable.FromB());
    m_b.ledger->SetIncoming(&m_ends.link.cable.FromA());
    m_ends.a->SetTrace(m_a.ledger.get());
    m_ends.b->SetTrace(m_b.ledger.get());
    m_ab.packets = &s.packetsAB;
    m_ba.packets = &s.packetsBA;
    for (Direction* d : {&m_ab, &m_ba}) {
      d->unsure.assign(d->packets->size(), false);
      d->delivered.assign(d->packets->size(), false);
      d->mayRepeat.assign(d->packets->size(), false);
    }
  }

  Outcome Go();

 private:
  link::frmOnd& Engine(const End& e) { return e.isA ? *m_ends.a : *m_ends.b; }
  sim::SimComm& Comm(const End& e) { return e.isA ? m_ends.link.a : m_ends.link.b; }
  End& Other(const End& e) { return e.isA ? m_b : m_a; }
  Direction& Outgoing(const End& e) { return e.isA ? m_ab : m_ba; }
  Direction& Incoming(const End& e) { return e.isA ? m_ba : m_ab; }
  char Name(const End& e) const { return e.isA ? 'A' : 'B'; }
  double Now() const { return static_cast<double>(m_ends.loop->NowNs()) / kNsPerSecond; }

  void Log(const End* e, const std::string& text) {
    if (!m_log) return;
    char head[48];
    std::snprintf(head, sizeof head, "%12.6f %c ", Now(), e ? Name(*e) : '-');
    *m_log += head + text + "\n";
  }
  // A wrong delivery of packets from an end whose engines never wrote an exact data frame: only the layer's
  // frames carried them, and no damage excuses it.
  Broken DeliveryFrom(const End& sender) {
    const uint64_t exact = sender.exactDataFramesBefore + Engine(sender).Counters().dataFramesSent;
    return exact > 0 ? Broken::kDelivery : Broken::kState;
  }
  // Whether both engines carry their packets by the layer now.
  bool LayeredBothWays() {
    const link::layer::LayerLink* a = m_ends.a->Layer();
    const link::layer::LayerLink* b = m_ends.b->Layer();
    return a && b && a->Sending() && b->Sending();
  }
  // A layered end's client opens its port at the line's rate, as a client of a real port must: the layer
  // sizes its waits for a frame's bytes from it. (Exact and tuned ends keep the default their scenarios
  // always had.)
  void SetPortSpeed(End& e) {
    if (e.kind == EndKind::kLayered) Engine(e).LetSpeed(m_s.line.bitsPerSecond);
  }
  // Adds what an engine's layer did to the run's totals (when it is replaced, and at the end).
  void CountLayer(const link::frmOnd& engine) {
    const link::EngineCounters& c = engine.Counters();
    m_out.layerLinks += c.layerLinks;
    m_out.layerFrames += c.layerDataFramesSent;
    m_out.layerFramesResent += c.layerFramesResent;
    m_out.layerBytesRepaired += c.layerBytesRepaired;
    m_out.layerFramesStale += c.layerFramesStale;
  }
  void Violation(Broken kind, const std::string& text) {
    Log(nullptr, "VIOLATION " + text);
    if (kind == Broken::kState) m_out.stateBroken = true;
    if (m_out.violations.size() < 12) m_out.violations.push_back(text);
  }
  void Error(End& e, const std::string& call, const std::string& text) {
    Log(&e, call + " failed: " + text);
    const std::string what =
        std::string(1, Name(e)) + " " + call + ": " + text + " at " + Seconds(Now()) + " s";
    m_out.errors.push_back(what);
    // The first error of a run with nothing to explain it: worth a look, though not a broken promise.
    if (m_lastErrorSeconds < 0 && !Explained(Now()) && !AnswerLostOnASlowLine(e, call) &&
        !AnswerBehindAPeersFrame(e, call))
      m_out.unexplainedErrors.push_back(what);
    m_lastErrorSeconds = Now();
  }
  // Whether a disturbance of the scenario in the last minute and a half (cuts of ten seconds or more in all,
  // a pause of ten seconds or more, a restart) may have made a call fail at this time. Cuts add up: two
  // short ones can take every copy an exact end sends in its 30 s, one 10 s apart from the next.
  bool Explained(double at) const {
    auto recent = [&](double from, double seconds) { return from <= at && from + seconds >= at - 90; };
    double cutSeconds = 0;
    for (const Cut& c : m_s.cuts) {
      if (recent(c.atSeconds, c.seconds)) cutSeconds += c.seconds;
    }
    if (cutSeconds >= 10) return true;
    for (const Pause& p : m_s.pauses) {
      if (p.seconds >= 10 && recent(p.atSeconds, p.seconds)) return true;
    }
    for (const Restart& r : m_s.restarts) {
      if (recent(r.atSeconds, r.reconnectAfterSeconds + 10)) return true;
    }
    return false;
  }

  // Whether a SendPacket failed on a line where a frame sent again cannot be answered within the wait, after
  // the line lost or damaged something the peer sent since this end last read a frame whole: the peer may
  // have answered, and only a copy of ours can draw its answer again. The copy leaves 10 s after the last one
  // has left, and a full frame takes longer than the rest of the wait's 30 s at 300 bit/s (35 s): however
  // short the cut or noisy stretch that took the answer, the wait can run out before the copy has reached the
  // peer.
  bool AnswerLostOnASlowLine(End& e, const std::string& call) const {
    const double fullFrameSeconds =
        static_cast<double>(link::kFullFrameLength) * 10 / static_cast<double>(m_s.line.bitsPerSecond);
    return call == "SendPacket" && 10 + fullFrameSeconds >= 30 && e.ledger->PeerFrameLostSinceLastGood();
  }

  // Whether a ConnectDirect timed out while its peer, up already, still had bytes of its own leaving, behind
  // which its answers to this end's enquiries queue: the exact protocol answers an enquiry behind what the
  // output holds, and on a slow line one frame can take longer than the whole time-out (a packet of DLE runs,
  // doubled on the wire, takes 68 s at 300 bit/s). An end that came up sends at once, before its peer is up.
  bool AnswerBehindAPeersFrame(End& e, const std::string& call) {
    End& peer = Other(e);
    return call == "ConnectDirect" && Engine(peer).Phase() == link::LinkPhase::kUp &&
           Engine(peer).Counters().enqsReceived > 0 && Comm(peer).OutputDrainNs() > 0;
  }

  // Packets the engine dropped because its peer started over: the last ones its client handed over.
  void ObserveAbandoned(End& e) {
    const uint64_t now = Engine(e).Counters().packetsAbandoned;
    if (now <= e.abandonedSeen) return;
    MarkLastSentUnsure(Outgoing(e), static_cast<size_t>(now - e.abandonedSeen));
    if (m_out.restarts == 0) m_out.packetsDroppedUnprompted += now - e.abandonedSeen;
    Log(&e, "dropped " + std::to_string(now - e.abandonedSeen) +
                " unacknowledged packets: its peer started over");
    e.abandonedSeen = now;
  }
  void MarkLastSentUnsure(Direction& d, size_t count) {
    for (size_t i = d.sent.size(); i > 0 && count > 0; --i, --count) d.unsure[d.sent[i - 1]] = true;
  }

  void Connect(End& e);
  void Connected(End& e);
  void StartReceiver(End& e);
  void Receive(End& e);
  void Deliver(Direction& d, const std::string& packet, const End& receiver);
  void SendNext(End& e, uint64_t chain);
  void Pump(End& e);
  // One SendPacket; then(false) once it is answered with an error that stops the sender, then(true) else.
  void Send(End& e, std::function<void(bool)> then);
  void RestartNow(End& e, bool newEngine, double reconnectAfter);
  void ScheduleDisturbances();
  bool Settled(End& from, Direction& d);
  bool Finished();
  void CheckBounds(End& e);
  void CheckIdle();
  void CheckDirection(const char* name, Direction& d, const End& sender);

  const Scenario& m_s;
  std::string* m_log;
  sim::CableEnds m_ends;
  End m_a, m_b;
  Direction m_ab, m_ba;
  Outcome m_out;
  bool m_stopped = false;
  int m_cutDepth[2] = {0, 0};
  int m_disturbancesPending = 0;
  double m_lastErrorSeconds = -1;
  bool m_boundsReported = false;
  // The restarts' attempts, which try again while their end is not up.
  std::vector<std::unique_ptr<std::function<void()>>> m_attempts;
};

void Runner::Connect(End& e) {
  e.connecting = true;
  Log(&e, "ConnectDirect");
  const uint64_t incarnation = e.incarnation;
  Engine(e).ConnectDirect([this, &e, incarnation](std::exception_ptr error) {
    e.connecting = false;
    if (error) {
      if (incarnation == e.incarnation)
        Error(e, "ConnectDirect", sim::Outcome([&] { std::rethrow_exception(error); }));
      return;
    }
    Connected(e);
  });
}

void Runner::Connected(End& e) {
  Log(&e, "connected");
  e.up = true;
  if (e.sender == Sender::kBlocking) {
    const uint64_t chain = ++e.chain;
    m_ends.loop->CallAfter(0, [this, &e, chain] { SendNext(e, chain); });
  }
}

void Runner::StartReceiver(End& e) {
  m_ends.loop->CallAfter(Ns(e.pollSeconds), [this, &e] {
    if (m_stopped) return;
    Receive(e);
    StartReceiver(e);
  });
}

void Runner::Receive(End& e) {
  if (!e.up || e.paused > 0) return;
  Direction& d = Incoming(e);
  try {
    for (std::string p = Engine(e).GetPacket(); !p.empty(); p = Engine(e).GetPacket()) Deliver(d, p, e);
  } catch (const base::Error& error) {
    // The engine ended its link itself (its own SendPacket reported the peer silent, or the carrier went).
    e.up = false;
    Error(e, "GetPacket", error.description());
  }
}

void Runner::Deliver(Direction& d, const std::string& packet, const End& receiver) {
  ++d.deliveredCount;
  ++m_out.packetsDelivered;
  const char from = receiver.isA ? 'B' : 'A';
  for (size_t i = d.matched; i < d.sent.size(); ++i) {
    const size_t index = d.sent[i];
    if ((*d.packets)[index] != packet) continue;
    for (size_t j = d.matched; j < i; ++j) {
      if (m_log) Log(&receiver, "packet " + std::to_string(d.sent[j]) + " from " + from + " skipped");
    }
    d.delivered[index] = true;
    d.matched = i + 1;
    if (m_log)
      Log(&receiver,
          "took packet " + std::to_string(index) + " (" + std::to_string(packet.size()) + " bytes)");
    return;
  }
  // An earlier packet: one that may come again after a restart, or else a broken promise. Packets too short
  // to carry their index may look alike; the latest of them is taken.
  std::optional<size_t> earlier;
  for (size_t i = d.matched; i > 0; --i) {
    const size_t index = d.sent[i - 1];
    if ((*d.packets)[index] != packet) continue;
    if (d.delivered[index] && d.mayRepeat[index]) {
      ++m_out.packetsRepeated;
      Log(&receiver, "took packet " + std::to_string(index) + " again: " + from +
                         " could not tell that this end had started over");
      return;
    }
    if (!earlier) earlier = index;
  }
  const Broken wrong = DeliveryFrom(Other(receiver));
  if (earlier) {
    Violation(wrong, std::string(1, Name(receiver)) + " took packet " + std::to_string(*earlier) + " from " +
                         from + (d.delivered[*earlier] ? " a second time" : " out of order") + " at " +
                         Seconds(Now()) + " s");
    return;
  }

  for (size_t i = d.next; i < d.packets->size(); ++i) {
    if ((*d.packets)[i] == packet) {
      Violation(wrong, std::string(1, Name(receiver)) + " took packet " + std::to_string(i) + " from " +
                           from + " before its SendPacket returned, at " + Seconds(Now()) + " s");
      return;
    }
  }
  ++m_out.damagedDeliveries;
  Violation(wrong, std::string(1, Name(receiver)) + " took a packet of " + std::to_string(packet.size()) +
                       " bytes that " + from + " never sent (damaged or made up) at " + Seconds(Now()) +
                       " s");
}

void Runner::Send(End& e, std::function<void(bool)> then) {
  Direction& d = Outgoing(e);
  const size_t index = d.next;
  ObserveAbandoned(e);
  const uint64_t incarnation = e.incarnation;
  Engine(e).SendPacket(
      (*d.packets)[index], [this, &e, &d, index, incarnation, then](std::exception_ptr error) {
        if (error) {
          const std::string description = sim::Outcome([&] { std::rethrow_exception(error); });
          // A restart of this end (its Disconnect ran while the call waited) ends the call with "Port
          // closed": the client hands the packet over again once connected.
          if (incarnation != e.incarnation && description == kPortClosed) return then(false);
          Error(e, "SendPacket", description);
          e.up = Comm(e).PortOpen();
          d.stopped = true;
          return then(false);
        }
        const std::string& p = (*d.packets)[index];
        // Packets dropped while this call waited were handed over before it.
        ObserveAbandoned(e);
        if (!p.empty()) {
          d.sent.push_back(index);
          ++m_out.packetsSent;
        }
        if (m_log)
          Log(&e, "sent packet " + std::to_string(index) + " (" + std::to_string(p.size()) + " bytes)");
        ++d.next;
        then(true);
      });
}

void Runner::SendNext(End& e, uint64_t chain) {
  Direction& d = Outgoing(e);
  if (m_stopped || chain != e.chain || !e.up || d.stopped || d.next >= d.packets->size()) return;
  Send(e, [this, &e, chain](bool ok) {
    if (!ok || chain != e.chain) return;
    m_ends.loop->CallAfter(0, [this, &e, chain] { SendNext(e, chain); });
  });
}

void Runner::Pump(End& e) {
  Direction& d = Outgoing(e);
  link::frmOnd& engine = Engine(e);
  serial::CommControl& comm = Comm(e);
  // The gate lets a call through only when it is answered at once.
  auto ok = std::make_shared<bool>(true);
  while (*ok && e.up && !d.stopped && d.next < d.packets->size() && e.gate.Open(*m_ends.loop, engine, comm)) {
    Send(e, [ok](bool sent) { *ok = sent; });
  }
}

void Runner::RestartNow(End& e, bool newEngine, double reconnectAfter) {
  Direction& out = Outgoing(e);
  Direction& in = Incoming(e);
  ObserveAbandoned(e);
  // What this end had outstanding, by either protocol, may or may not have reached the peer's client.
  MarkLastSentUnsure(out, Engine(e).PacketsOutstanding());
  // What the peer has outstanding may come again when its packets go by the exact protocol, which cannot
  // always tell a restart from a handshake still going on. The layer names each link: the peer drops them.
  End& peer = Other(e);
  ObserveAbandoned(peer);
  if (!LayeredBothWays()) {
    for (size_t i = in.sent.size(), n = static_cast<size_t>(Engine(peer).SendCount()); i > 0 && n > 0;
         --i, --n)
      in.mayRepeat[in.sent[i - 1]] = true;
  }
  ++m_out.restarts;
  ++e.incarnation;
  ++e.chain;
  e.up = false;
  if (newEngine) {
    // The old program's unread packets go with it, and so does whatever was on its way to it.
    for (size_t i = in.matched; i < in.sent.size(); ++i) in.unsure[in.sent[i]] = true;
    Log(&e, "starts again with a new engine");
    CountLayer(Engine(e));
    e.exactDataFramesBefore += Engine(e).Counters().dataFramesSent;
    link::EngineOptions options = OptionsFor(e.kind, m_s.seed, e.isA, e.engines++);
    if (e.layerOffOnRestart) {
      options.linkLayer = false;
      Log(&e, "the new engine runs without the link layer");
    }
    if (e.isA) {
      m_ends.NewEngineA(options);
    } else {
      m_ends.NewEngineB(options);
    }
    SetPortSpeed(e);
    Engine(e).SetTrace(e.ledger.get());
    e.abandonedSeen = 0;
  } else {
    Log(&e, "Disconnect");
    // A cable has no guard times: the link has ended when the call returns.
    Engine(e).Disconnect([](std::exception_ptr) {});
    if (e.layerOffOnRestart && Engine(e).LinkLayer() != 0) {
      // Its next link comes up without the layer.
      Log(&e, "turns the link layer off");
      Engine(e).LetLinkLayer(0);
    }
  }
  m_ends.loop->CallAfter(Ns(reconnectAfter), [this, &e] {
    --e.restartsPending;
    Connect(e);
  });
}

void Runner::ScheduleDisturbances() {
  auto& loop = *m_ends.loop;
  for (const Cut& c : m_s.cuts) {
    ++m_disturbancesPending;
    loop.CallAt(Ns(c.atSeconds), [this, c] {
      Log(nullptr, std::string("cut ") + (c.aToB && c.bToA ? "both ways" : c.aToB ? "A->B" : "B->A"));
      if (c.aToB && m_cutDepth[0]++ == 0) m_ends.link.cable.FromA().Cut();
      if (c.bToA && m_cutDepth[1]++ == 0) m_ends.link.cable.FromB().Cut();
    });
    m_ends.loop->CallAt(Ns(c.atSeconds + c.seconds), [this, c] {
      Log(nullptr, std::string("restored ") + (c.aToB && c.bToA ? "both ways" : c.aToB ? "A->B" : "B->A"));
      if (c.aToB && --m_cutDepth[0] == 0) m_ends.link.cable.FromA().Restore();
      if (c.bToA && --m_cutDepth[1] == 0) m_ends.link.cable.FromB().Restore();
      --m_disturbancesPending;
    });
  }
  for (const Pause& p : m_s.pauses) {
    End& e = p.endA ? m_a : m_b;
    ++m_disturbancesPending;
    loop.CallAt(Ns(p.atSeconds), [this, &e] {
      Log(&e, "client pauses");
      ++e.paused;
    });
    loop.CallAt(Ns(p.atSeconds + p.seconds), [this, &e] {
      Log(&e, "client takes packets again");
      --e.paused;
      --m_disturbancesPending;
    });
  }
  for (const Restart& r : m_s.restarts) {
    End& e = r.endA ? m_a : m_b;
    ++e.restartsPending;
    // The client starts over once it is up; a new engine only when no call of the old one waits, which holds
    // between passes of the loop.
    m_attempts.push_back(std::make_unique<std::function<void()>>());
    std::function<void()>* attempt = m_attempts.back().get();
    *attempt = [this, &e, r, attempt] {
      if (m_stopped) return;
      if (!e.up) {
        m_ends.loop->CallAfter(kNsPerSecond, [attempt] { (*attempt)(); });
        return;
      }
      if (r.newEngine) {
        e.newEngines.push_back(r.reconnectAfterSeconds);
      } else {
        RestartNow(e, false, r.reconnectAfterSeconds);
      }
    };
    loop.CallAt(Ns(r.atSeconds), [attempt] { (*attempt)(); });
  }
}

// Nothing of the direction is on its way: everything handed over is acknowledged and taken.
bool Runner::Settled(End& from, Direction& d) {
  if (d.stopped) return true;
  End& to = Other(from);
  const link::layer::LayerLink* layer = Engine(to).Layer();
  return d.next >= d.packets->size() && from.up && to.up && Engine(from).PacketsOutstanding() == 0 &&
         Engine(to).QueuedPackets() == 0 && (!layer || layer->PacketsReady() == 0) &&
         std::none_of(Engine(to).RecvSlots().begin(), Engine(to).RecvSlots().end(),
                      [](const link::FrameSlot& s) { return s.Present; });
}

bool Runner::Finished() {
  if (Now() < m_s.horizonSeconds || m_disturbancesPending > 0) return false;
  // After an error the client gave up: what is still on its way is given two minutes.
  if (m_lastErrorSeconds >= 0) return Now() >= m_lastErrorSeconds + 120;
  if (m_a.restartsPending > 0 || m_b.restartsPending > 0) return false;
  return Settled(m_a, m_ab) && Settled(m_b, m_ba);
}

void Runner::CheckBounds(End& e) {
  link::frmOnd& engine = Engine(e);
  // A frame being assembled never outgrows the longest frame, and text between frames is kept short.
  const size_t buffer = engine.Recogniser().BufferedBytes();
  if (buffer > std::max<size_t>(link::kMaxFrameLength, 2048) && !m_boundsReported) {
    m_boundsReported = true;
    Violation(Broken::kState,
              std::string(1, Name(e)) + "'s recogniser holds " + std::to_string(buffer) + " bytes");
  }
  if (engine.QueuedPackets() > 1023 && !m_boundsReported) {
    m_boundsReported = true;
    Violation(Broken::kState, std::string(1, Name(e)) + "'s queue holds " +
                                  std::to_string(engine.QueuedPackets()) + " packets");
  }
}

void Runner::CheckIdle() {
  for (End* e : {&m_a, &m_b}) {
    link::frmOnd& engine = Engine(*e);
    std::string busy;
    if (engine.SendCount() != 0) busy += " frames outstanding";
    if (engine.PacketsOutstanding() != static_cast<size_t>(engine.SendCount()))
      busy += " packets outstanding in the layer";
    if (engine.Layer() && engine.Layer()->PacketsReady() != 0) busy += " packets held by the layer";
    if (engine.EnqTimerEnabled()) busy += " tmrENQ";
    if (engine.AckTimerEnabled()) busy += " tmrACK";
    for (int i = 0; i < 4; ++i) {
      if (engine.FrameTimerEnabled(i)) busy += " tmrFrame(" + std::to_string(i) + ")";
    }
    for (const auto& slot : engine.RecvSlots()) {
      if (slot.Present) busy += " a frame held in the receive window";
    }
    if (engine.QueuedPackets() != 0) busy += " packets in the queue";
    if (Comm(*e).InputOverflowBytes() != 0) busy += " input lost to a full receive buffer";
    if (!busy.empty())
      Violation(Broken::kState, std::string(1, Name(*e)) + " is not idle once the run has settled:" + busy);
  }
  if (m_ends.loop->NextDeadline() != platform::kNever) {
    Violation(Broken::kState, "something is still scheduled once the run has settled, at " +
                                  Seconds(static_cast<double>(m_ends.loop->NextDeadline()) / kNsPerSecond) +
                                  " s");
  }
}

void Runner::CheckDirection(const char* name, Direction& d, const End& sender) {
  uint64_t lost = 0;
  std::string which;
  for (size_t index : d.sent) {
    if (d.delivered[index]) continue;
    if (d.unsure[index]) {
      ++m_out.packetsUnsure;
      continue;
    }
    if (++lost <= 5) which += " " + std::to_string(index);
  }
  if (lost > 0) {
    Violation(DeliveryFrom(sender), std::string(name) + ": " + std::to_string(lost) + " of " +
                                        std::to_string(d.sent.size()) +
                                        " packets whose SendPacket returned never arrived (packets" + which +
                                        (lost > 5 ? " ..." : "") + ")");
  }
  if (!d.stopped && d.next < d.packets->size()) {
    Violation(Broken::kDelivery, std::string(name) + ": only " + std::to_string(d.next) + " of " +
                                     std::to_string(d.packets->size()) + " packets were handed over");
  }
}

Outcome Runner::Go() {
  auto& loop = *m_ends.loop;
  loop.CallAt(0, [this] { Connect(m_a); });
  loop.CallAt(kNsPerSecond / 2, [this] { Connect(m_b); });
  StartReceiver(m_a);
  StartReceiver(m_b);
  ScheduleDisturbances();

  // Bounds that end a run which would not end by itself.
  double disturbed = 0;
  for (const auto& c : m_s.cuts) disturbed += c.seconds;
  for (const auto& p : m_s.pauses) disturbed += p.seconds;
  for (const auto& r : m_s.restarts) disturbed += r.reconnectAfterSeconds;
  const double limitSeconds = 4 * m_s.horizonSeconds + disturbed + 3600;
  constexpr uint64_t kMaxPasses = 20'000'000;
  bool outOfBounds = false;

  const uint64_t limitWake = loop.CallAt(Ns(limitSeconds), [] {});
  loop.RunUntil([&] {
    ++m_out.passes;
    for (End* e : {&m_a, &m_b}) {
      ObserveAbandoned(*e);
      if (!e->newEngines.empty() && e->up) {
        const double reconnectAfter = e->newEngines.front();
        e->newEngines.pop_front();
        RestartNow(*e, true, reconnectAfter);
      }
      if (e->sender == Sender::kSeparate) Pump(*e);
      CheckBounds(*e);
    }
    if (Finished()) return true;
    if (Now() >= limitSeconds || m_out.passes >= kMaxPasses) {
      outOfBounds = true;
      return true;
    }
    return false;
  });
  m_stopped = true;
  loop.Cancel(limitWake);
  if (outOfBounds) {
    Violation(Broken::kState,
              "the run did not settle: " + Seconds(Now()) + " s of virtual time, " +
                  std::to_string(m_out.passes) + " passes (A->B " + std::to_string(m_ab.deliveredCount) +
                  " of " + std::to_string(m_ab.packets->size()) + " taken, B->A " +
                  std::to_string(m_ba.deliveredCount) + " of " + std::to_string(m_ba.packets->size()) + ")");
  }
  const bool clean = m_out.errors.empty() && !outOfBounds;
  if (clean) {
    // Everything has settled: both engines must fall idle with nothing left scheduled, within a minute and
    // the time a few of the longest frames take on this line (the waits after a NAK count in frames).
    const double frameSeconds = static_cast<double>(link::kMaxFrameLength) * 10 / m_s.line.bitsPerSecond;
    const int64_t quietEnd = loop.NowNs() + Ns(60 + 4 * frameSeconds);
    while (loop.NowNs() < quietEnd && loop.NextDeadline() != platform::kNever) loop.WaitUntil(quietEnd);
    CheckIdle();
    CheckDirection("A->B", m_ab, m_a);
    CheckDirection("B->A", m_ba, m_b);
  }
  m_out.checkMisses = m_a.ledger->misses + m_b.ledger->misses;
  for (End* e : {&m_a, &m_b}) {
    CountLayer(Engine(*e));
    m_out.badFrames += Engine(*e).Counters().badFrames;
    m_out.retransmissions += Engine(*e).Counters().retransmissions;
  }
  m_out.virtualSeconds = Now();
  return m_out;
}

}  // namespace

Outcome Run(const Scenario& scenario, std::string* log, bool frames) {
  Runner runner(scenario, log, frames);
  return runner.Go();
}

}  // namespace ondrel::explore
