// Two link engines joined by a simulated cable on one virtual clock, driven by clients whose calls arrive as
// events of the loop, so that a call may arrive while another waits, as automation calls do. An end's engine
// can be replaced, as when its program starts again. Used by the simulation tests, the link explorer and the
// throughput benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "link/frmOnd.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/status_window.h"
#include "sim/in_process.h"
#include "sim/sim_line.h"
#include "sim/sim_modem.h"

namespace ondrel::sim {

// One direction of a bulk transfer: what the sending client hands to SendPacket and what the receiving client
// takes with GetPacket.
struct Flow {
  std::vector<std::string> packets;
  size_t sent = 0;
  std::vector<std::string> received;
  uint64_t payloadBytes = 0;  // of the non-empty packets (empty ones are never sent)
  size_t expected = 0;
  std::optional<std::string> error;  // the first error a call raised
  bool Done() const { return received.size() >= expected || error.has_value(); }
};

// Random packets of lengths minLength..maxLength with every byte value (DLE, ETX and SYN included).
inline Flow RandomFlow(uint64_t seed, size_t count, size_t minLength = 0, size_t maxLength = 1024) {
  std::mt19937_64 random(seed);
  Flow flow;
  for (size_t i = 0; i < count; ++i) {
    size_t length = minLength + random() % (maxLength - minLength + 1);
    std::string p(length, '\0');
    for (char& c : p) c = static_cast<char>(random() & 0xFF);
    if (!p.empty()) {
      ++flow.expected;
      flow.payloadBytes += p.size();
    }
    flow.packets.push_back(std::move(p));
  }
  return flow;
}

// The non-empty packets of a flow, in order: what the far end must receive.
inline std::vector<std::string> NonEmpty(const Flow& flow) {
  std::vector<std::string> out;
  for (const auto& p : flow.packets) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// The error text a call raised, "" when it returned normally.
inline std::string Outcome(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const base::Error& e) {
    return e.description();
  }
}

inline int64_t Ns(double seconds) {
  return static_cast<int64_t>(seconds * platform::kNsPerSecond);
}

// What both kinds of fixture share: client calls that arrive as events of the loop, so that a call may arrive
// while another waits, as automation calls do.
class Clients {
 public:
  explicit Clients(int64_t startNs = 0) : loop(platform::EventLoop::CreateVirtual(startNs)) {}

  // Runs each call as an event `at` seconds from now; returns when all have returned, with their outcomes.
  std::vector<std::string> Calls(const std::vector<std::pair<double, std::function<void()>>>& calls) {
    std::vector<std::string> out(calls.size(), "pending");
    size_t done = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      loop->CallAfter(Ns(calls[i].first), [&, i] {
        out[i] = Outcome(calls[i].second);
        ++done;
      });
    }
    loop->RunUntil([&] { return done == calls.size(); });
    return out;
  }

  void Run(double seconds) {
    const int64_t end = loop->NowNs() + Ns(seconds);
    loop->CallAt(end, [] {});
    while (loop->NowNs() < end) loop->WaitUntil(end);
  }

  double Now() const { return static_cast<double>(loop->NowNs()) / platform::kNsPerSecond; }

  std::unique_ptr<platform::EventLoop> loop;
};

// Every packet waiting at an end (GetPacket returns "" for none).
inline std::vector<std::string> Take(link::frmOnd& engine) {
  std::vector<std::string> out;
  for (std::string p = engine.GetPacket(); !p.empty(); p = engine.GetPacket()) out.push_back(p);
  return out;
}

// Tells whether SendPacket would be answered at once, as a client with a thread of its own asks before each
// call: the engine says (MaySendNow). The output drains without an event of its own, so while it holds bytes
// the loop is told to wake when they have left. One per sending end: a wake pending for one end must not
// stand in for the other's.
class SendGate {
 public:
  bool Open(platform::EventLoop& loop, link::frmOnd& engine, serial::CommControl& comm) {
    if (engine.MaySendNow()) return true;
    if (comm.OutBufferCount() > 0 && (m_wake == 0 || m_wakeAtNs <= loop.NowNs())) {
      m_wakeAtNs = loop.NowNs() + std::max<int64_t>(comm.OutputDrainNs(), 1);
      m_wake = loop.CallAt(m_wakeAtNs, [this] { m_wake = 0; });
    }
    return false;
  }

 private:
  uint64_t m_wake = 0;
  int64_t m_wakeAtNs = 0;
};

// Two ends on a cable. An end's engine can be replaced by a new one on the same port, as when its program is
// started again.
class CableEnds : public Clients {
 public:
  explicit CableEnds(const LineConfig& line = {}, link::EngineOptions options = {})
      : CableEnds(line, options, options) {}
  // Ends with options of their own (an end with the tuned policies against an exact one).
  CableEnds(const LineConfig& line, link::EngineOptions optionsA, link::EngineOptions optionsB)
      : link(*loop, line), m_optionsA(optionsA), m_optionsB(optionsB) {
    a = std::make_unique<link::frmOnd>(*loop, link.a, windowA, optionsA);
    b = std::make_unique<link::frmOnd>(*loop, link.b, windowB, optionsB);
  }

  std::string ConnectBoth() {
    auto out = Calls({{0, [&] { sim::InProcess(*a).ConnectDirect(); }},
                      {0.5, [&] { sim::InProcess(*b).ConnectDirect(); }}});
    return out[0] + out[1];
  }

  // A new engine on the same port, as when that end's program is started again. No call of the old engine
  // may be waiting.
  void NewEngineA() { NewEngineA(m_optionsA); }
  void NewEngineB() { NewEngineB(m_optionsB); }
  // With options of its own: a program started again with other settings, or a layer seed of its own.
  void NewEngineA(const link::EngineOptions& options) {
    a.reset();
    a = std::make_unique<link::frmOnd>(*loop, link.a, windowA, options);
  }
  void NewEngineB(const link::EngineOptions& options) {
    b.reset();
    b = std::make_unique<link::frmOnd>(*loop, link.b, windowB, options);
  }

  // Runs the flows A to B and B to A at once until every packet has arrived or limitNs of virtual time has
  // passed. Receivers collect every pollNs. The senders call SendPacket as a client would and let it wait; on
  // one thread a call that waits runs the other end's calls nested inside its wait, so one end's call cannot
  // return before the other's. This exercises the waits; Exchange has senders that never wait.
  void Transfer(Flow& ab, Flow& ba, int64_t limitNs, int64_t pollNs = 50 * platform::kNsPerMs) {
    const int64_t endNs = loop->NowNs() + limitNs;
    StartSender(*a, ab);
    StartSender(*b, ba);
    StartReceiver(*b, ab, pollNs);
    StartReceiver(*a, ba, pollNs);
    loop->RunUntil([&] { return (ab.Done() && ba.Done()) || loop->NowNs() > endNs; });
    m_stopped = true;
  }

  // Flows A to B and B to A at once until both have arrived or limitSeconds have passed. Each end's next
  // SendPacket is made when it would not wait, as two separate programs would; receivers take their packets
  // after every pass.
  void Exchange(Flow& ab, Flow& ba, double limitSeconds) {
    const int64_t end = loop->NowNs() + Ns(limitSeconds);
    loop->CallAt(end, [] {});  // an idle line still ends the exchange at its limit
    loop->RunUntil([&] {
      if (bTakes) Collect(*b, ab);
      Collect(*a, ba);
      SendWhileOpen(*a, link.a, ab, m_gateA);
      SendWhileOpen(*b, link.b, ba, m_gateB);
      return (ab.Done() && ba.Done()) || loop->NowNs() >= end;
    });
  }

  SimDirectLink link;
  platform::HeadlessStatusWindow windowA, windowB;
  std::unique_ptr<link::frmOnd> a, b;
  bool bTakes = true;  // false: B's client stops taking its packets

 private:
  void Collect(link::frmOnd& engine, Flow& flow) {
    if (flow.error) return;
    try {
      for (std::string p = engine.GetPacket(); !p.empty(); p = engine.GetPacket()) flow.received.push_back(p);
    } catch (const base::Error& e) {
      flow.error = e.description();
    }
  }
  // The flow's next packet; false when the call raised an error, which the flow keeps.
  static bool SendOne(link::frmOnd& engine, Flow& flow) {
    try {
      sim::InProcess(engine).SendPacket(flow.packets[flow.sent]);
      ++flow.sent;
      return true;
    } catch (const base::Error& e) {
      flow.error = e.description();
      return false;
    }
  }
  void SendWhileOpen(link::frmOnd& engine, serial::CommControl& comm, Flow& flow, SendGate& gate) {
    while (flow.sent < flow.packets.size() && !flow.error && gate.Open(*loop, engine, comm))
      SendOne(engine, flow);
  }
  void StartSender(link::frmOnd& engine, Flow& flow) {
    loop->CallAfter(0, [this, &engine, &flow] { SendNext(engine, flow); });
  }
  void SendNext(link::frmOnd& engine, Flow& flow) {
    if (m_stopped || flow.sent >= flow.packets.size() || flow.error) return;
    if (!SendOne(engine, flow)) return;
    loop->CallAfter(0, [this, &engine, &flow] { SendNext(engine, flow); });
  }
  void StartReceiver(link::frmOnd& engine, Flow& flow, int64_t pollNs) {
    loop->CallAfter(pollNs, [this, &engine, &flow, pollNs] {
      if (m_stopped) return;
      Collect(engine, flow);
      if (!flow.Done()) StartReceiver(engine, flow, pollNs);
    });
  }
  link::EngineOptions m_optionsA, m_optionsB;
  SendGate m_gateA, m_gateB;
  bool m_stopped = false;
};

// Two ends behind Hayes modems on a simulated telephone exchange; A dials B.
class ModemEnds : public Clients {
 public:
  explicit ModemEnds(int64_t startNs = 0, const LineConfig& phone = {})
      : Clients(startNs),
        modems(*loop, phone, "5550001", "5550002"),
        a(*loop, modems.a.comm(), windowA),
        b(*loop, modems.b.comm(), windowB) {
    a.LetPhoneNumber("5550002");
  }

  // B waits for the call, A dials a second later; when A's dial fails, B gives up waiting a second after.
  // Returns both outcomes, A's first, with the speeds in speedA and speedB.
  std::pair<std::string, std::string> DialAndAnswer() {
    std::string outA = "pending", outB = "pending";
    loop->CallAfter(0, [&] { outB = Outcome([&] { sim::InProcess(b).WaitForCall(speedB); }); });
    loop->CallAfter(platform::kNsPerSecond, [&] {
      outA = Outcome([&] { sim::InProcess(a).ConnectDialUp(speedA); });
      if (!outA.empty()) loop->CallAfter(platform::kNsPerSecond, [&] { sim::InProcess(b).Disconnect(); });
    });
    loop->RunUntil([&] { return outA != "pending" && outB != "pending"; });
    return {outA, outB};
  }

  SimModemLink modems;
  platform::HeadlessStatusWindow windowA, windowB;
  link::frmOnd a, b;
  int32_t speedA = 0, speedB = 0;
};

}  // namespace ondrel::sim
