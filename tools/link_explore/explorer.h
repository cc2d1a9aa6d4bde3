// The link explorer: one seed drives a whole random scenario of two engines on a simulated cable (line rate,
// latency, noise and noisy stretches, cuts, packet sizes and contents, exact, tuned and layered ends, senders
// that wait in SendPacket or call only when it would not wait, receiving clients that pause, an end that
// starts over alone, perhaps without the link layer), and the outcome is checked against what the link
// promises. Thousands of seeds cost seconds on
// the virtual clock; a seed that breaks a promise replays the same way every time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_line.h"

namespace ondrel::explore {

enum class Sender {
  kSeparate,  // calls SendPacket only when it would not wait, as a program with a thread of its own
  kBlocking,  // calls SendPacket as an event and lets it wait, its wait running the other calls
};

// A cut of one or both directions of the cable.
struct Cut {
  double atSeconds = 0;
  double seconds = 0;
  bool aToB = true;
  bool bToA = true;
};

// A receiving client that takes no packets for a while.
struct Pause {
  bool endA = false;
  double atSeconds = 0;
  double seconds = 0;
};

// An end that starts over alone while the other stays up: its client disconnects (or its program starts
// again with a new engine) and connects again after a while.
struct Restart {
  bool endA = false;
  bool newEngine = false;
  double atSeconds = 0;
  double reconnectAfterSeconds = 0;
};

// What an end's engine runs: the exact protocol, its wire-compatible policies, or those and the link layer.
enum class EndKind { kExact, kTuned, kLayered };

struct Scenario {
  uint64_t seed = 0;
  sim::LineConfig line;
  EndKind endA = EndKind::kExact;
  EndKind endB = EndKind::kExact;
  // A layered end that turns the layer off when it starts over: its later links come up without it.
  bool layerOffOnRestartA = false;
  bool layerOffOnRestartB = false;
  Sender senderA = Sender::kSeparate;
  Sender senderB = Sender::kSeparate;
  double pollSecondsA = 0.05;  // how often each receiving client looks for packets
  double pollSecondsB = 0.05;
  std::vector<std::string> packetsAB;  // in the order A's client sends them; empty ones are never sent
  std::vector<std::string> packetsBA;
  std::string mixAB, mixBA;  // what kinds of packets the flows hold, for people
  std::vector<Cut> cuts;
  std::vector<Pause> pauses;
  std::vector<Restart> restarts;
  // Every disturbance lies before this time; the run then lets the link finish on a quiet line.
  double horizonSeconds = 0;
};

// The scenario of a seed; the same seed gives the same scenario on every machine. Some seeds give ends with
// the link layer (drawn from a stream of their own, so the other choices of a seed stay what they were before
// the layer came); withLayer false keeps every seed's ends exact or tuned, as they were then.
Scenario Generate(uint64_t seed, bool withLayer = true);

// Whether an end of the scenario offers the link layer.
bool Layered(const Scenario& scenario);

// The scenario in a few lines of text.
std::string Describe(const Scenario& scenario);

// What a broken promise is about, for telling which ones a damaged frame that passed the check value can
// explain.
enum class Broken {
  kDelivery,  // a packet changed, made up, lost, repeated or out of order: a missed damage can do that
  kState,     // a bound exceeded, an engine not idle, a run that does not settle: no damage excuses these;
              // nor a wrong delivery of packets that only the layer's frames (32-bit check) carried
};

struct Outcome {
  // Broken promises; empty when the run kept every one.
  std::vector<std::string> violations;
  // Whether one of them is of a kind no damage explains (Broken::kState).
  bool stateBroken = false;
  // A damaged frame passed the check value (a CRC-16 cannot catch every damage): a wrong delivery that
  // follows is the check value's limit, not the engine's fault. Counted apart.
  uint64_t checkMisses = 0;
  // Errors that calls reported, beyond the ones the scenario's own restarts cause.
  std::vector<std::string> errors;
  // The first error, when no cut, pause or restart of the scenario came shortly before it.
  std::vector<std::string> unexplainedErrors;
  uint64_t packetsSent = 0;       // SendPacket returned, both ways
  uint64_t packetsDelivered = 0;  // taken by the receiving clients
  uint64_t packetsUnsure = 0;     // not delivered, and allowed to be lost by a restart
  // Delivered a second time by a new link: its sender could not tell the restart from a handshake still
  // going on, and sent them again. Only the exact protocol's frames may do that.
  uint64_t packetsRepeated = 0;
  uint64_t damagedDeliveries = 0;  // packets taken that their sender never sent (changed or made up)
  uint64_t restarts = 0;           // ends that started over (disconnected alone, or a new engine)
  // Packets an engine dropped as its peer's start-over before either end of the run had started over: an
  // engine that took its peer's handshake for one (a damaged offer can make the layer do that).
  uint64_t packetsDroppedUnprompted = 0;
  // The link layer, both ends and every engine of the run: links on which packets went by it, its data
  // frames written and written again, bytes its parity repaired, frames of an earlier link dropped.
  uint64_t layerLinks = 0;
  uint64_t layerFrames = 0;
  uint64_t layerFramesResent = 0;
  uint64_t layerBytesRepaired = 0;
  uint64_t layerFramesStale = 0;
  uint64_t badFrames = 0;
  uint64_t retransmissions = 0;
  uint64_t passes = 0;  // passes of the event loop at the top level
  double virtualSeconds = 0;
  bool Failed() const { return !violations.empty(); }
  // Whether every broken promise is a delivery that a damage the check value missed explains.
  bool MissExplains() const { return Failed() && checkMisses > 0 && !stateBroken; }
};

// Runs the scenario. With log, every client call, disturbance and (with frames) every frame is written there.
Outcome Run(const Scenario& scenario, std::string* log = nullptr, bool frames = false);

}  // namespace ondrel::explore
