// Two engines on a simulated cable driven by clients whose calls arrive as events of the loop, so that a call
// may arrive while another waits, as automation calls do. An end's engine can be replaced, as when its
// program starts again. Used by the robustness tests and the link explorer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link/frmOnd.h"
#include "link/sim_pair.h"
#include "platform/event_loop.h"
#include "platform/status_window.h"
#include "serial/sim_line.h"

namespace ondrel::testing {

// The error text a call raised, "" when it returned normally.
inline std::string Outcome(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const platform::AutomationError& e) {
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

// Two ends on a cable. An end's engine can be replaced by a new one on the same port, as when its program is
// started again.
class CableEnds : public Clients {
 public:
  explicit CableEnds(const serial::sim::LineConfig& line = {}, link::EngineOptions options = {})
      : CableEnds(line, options, options) {}
  // Ends with options of their own (an end with the tuned policies against an exact one).
  CableEnds(const serial::sim::LineConfig& line, link::EngineOptions optionsA, link::EngineOptions optionsB)
      : link(*loop, line), m_optionsA(optionsA), m_optionsB(optionsB) {
    a = std::make_unique<link::frmOnd>(*loop, link.a, windowA, optionsA);
    b = std::make_unique<link::frmOnd>(*loop, link.b, windowB, optionsB);
  }

  std::string ConnectBoth() {
    auto out = Calls({{0, [&] { a->ConnectDirect(); }}, {0.5, [&] { b->ConnectDirect(); }}});
    return out[0] + out[1];
  }

  // A new engine on the same port, as when that end's program is started again. No call of the old engine
  // may be waiting.
  void NewEngineA() {
    a.reset();
    a = std::make_unique<link::frmOnd>(*loop, link.a, windowA, m_optionsA);
  }
  void NewEngineB() {
    b.reset();
    b = std::make_unique<link::frmOnd>(*loop, link.b, windowB, m_optionsB);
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
      Pump(*a, link.a, ab);
      Pump(*b, link.b, ba);
      return (ab.Done() && ba.Done()) || loop->NowNs() >= end;
    });
  }

  serial::sim::SimDirectLink link;
  platform::HeadlessStatusWindow windowA, windowB;
  std::unique_ptr<link::frmOnd> a, b;
  bool bTakes = true;  // false: B's client stops taking its packets

 private:
  void Collect(link::frmOnd& engine, Flow& flow) {
    if (flow.error) return;
    try {
      for (std::string p = engine.GetPacket(); !p.empty(); p = engine.GetPacket()) flow.received.push_back(p);
    } catch (const platform::AutomationError& e) {
      flow.error = e.description();
    }
  }
  void Pump(link::frmOnd& engine, serial::CommControl& comm, Flow& flow) {
    while (flow.sent < flow.packets.size() && !flow.error) {
      if (engine.SendCount() >= 4) return;
      if (comm.OutBufferCount() > 0) {
        // The output buffer drains without an event: wake the loop when it has.
        loop->CallAfter(std::max<int64_t>(comm.OutputDrainNs(), 1), [] {});
        return;
      }
      try {
        engine.SendPacket(flow.packets[flow.sent]);
        ++flow.sent;
      } catch (const platform::AutomationError& e) {
        flow.error = e.description();
      }
    }
  }
  link::EngineOptions m_optionsA, m_optionsB;
};

}  // namespace ondrel::testing
