// Two link engines joined by a simulated cable on one virtual clock, with clients whose calls arrive as
// events of the loop (a call may arrive while another waits, as an automation call would). Used by the
// simulation tests and the throughput benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "link/frmOnd.h"
#include "platform/event_loop.h"
#include "platform/status_window.h"
#include "serial/sim_line.h"

namespace ondrel::testing {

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

class SimPair {
 public:
  SimPair(const serial::sim::LineConfig& line, link::EngineOptions options = {}, int64_t startNs = 0)
      : SimPair(line, options, options, startNs) {}
  // Ends with options of their own (an end with the tuned policies against an exact one).
  SimPair(const serial::sim::LineConfig& line, link::EngineOptions optionsA, link::EngineOptions optionsB,
          int64_t startNs = 0)
      : loop(platform::EventLoop::CreateVirtual(startNs)),
        link(*loop, line),
        a(*loop, link.a, windowA, optionsA),
        b(*loop, link.b, windowB, optionsB) {}

  // Both ends call ConnectDirect, B half a second after A. Returns an error text, or "" when both are up.
  std::string ConnectBoth() {
    std::string error;
    int done = 0;
    auto connect = [&](link::frmOnd& engine) {
      try {
        engine.ConnectDirect();
      } catch (const platform::AutomationError& e) {
        error = e.description();
      }
      ++done;
    };
    loop->CallAfter(0, [&] { connect(a); });
    loop->CallAfter(platform::kNsPerSecond / 2, [&] { connect(b); });
    loop->RunUntil([&] { return done == 2; });
    return error;
  }

  // Runs the flows A to B and B to A at once until every packet has arrived or limitNs of virtual time has
  // passed. Receivers collect every pollNs.
  //
  // Blocking senders call SendPacket as a client would and let it wait; on one thread a call that waits runs
  // the other end's calls nested inside its wait, so one end's call cannot return before the other's.
  // Separate senders behave as two processes would: each end's next call is made only when it would not wait
  // (a free slot and an empty output buffer), so neither end is held up by the other's call. Throughput
  // figures use separate senders; the blocking ones exercise the waits.
  enum class Senders { kBlocking, kSeparate };
  void Transfer(Flow& ab, Flow& ba, int64_t limitNs, Senders senders = Senders::kBlocking,
                int64_t pollNs = 50 * platform::kNsPerMs) {
    const int64_t endNs = loop->NowNs() + limitNs;
    if (senders == Senders::kBlocking) {
      StartSender(a, ab);
      StartSender(b, ba);
    }
    StartReceiver(b, ab, pollNs);
    StartReceiver(a, ba, pollNs);
    loop->RunUntil([&] {
      if (senders == Senders::kSeparate) {
        SendWhileFree(a, link.a, ab);
        SendWhileFree(b, link.b, ba);
      }
      return (ab.Done() && ba.Done()) || loop->NowNs() > endNs;
    });
    m_stopped = true;
  }

  std::unique_ptr<platform::EventLoop> loop;
  serial::sim::SimDirectLink link;
  platform::HeadlessStatusWindow windowA, windowB;
  link::frmOnd a, b;

 private:
  void StartSender(link::frmOnd& engine, Flow& flow) {
    loop->CallAfter(0, [this, &engine, &flow] { SendNext(engine, flow); });
  }
  void SendNext(link::frmOnd& engine, Flow& flow) {
    if (m_stopped || flow.sent >= flow.packets.size() || flow.error) return;
    try {
      engine.SendPacket(flow.packets[flow.sent]);
      ++flow.sent;
    } catch (const platform::AutomationError& e) {
      flow.error = e.description();
      return;
    }
    loop->CallAfter(0, [this, &engine, &flow] { SendNext(engine, flow); });
  }
  void SendWhileFree(link::frmOnd& engine, serial::CommControl& comm, Flow& flow) {
    while (flow.sent < flow.packets.size() && !flow.error) {
      if (engine.SendCount() >= 4) return;  // the acknowledgement that frees a slot is an event of its own
      if (comm.OutBufferCount() > 0) {
        // The output buffer drains without an event: make sure the loop wakes when it has.
        if (m_drainWake == 0 || m_drainWakeAtNs <= loop->NowNs()) {
          m_drainWakeAtNs = loop->NowNs() + std::max<int64_t>(comm.OutputDrainNs(), 1);
          m_drainWake = loop->CallAt(m_drainWakeAtNs, [this] { m_drainWake = 0; });
        }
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
  void StartReceiver(link::frmOnd& engine, Flow& flow, int64_t pollNs) {
    loop->CallAfter(pollNs, [this, &engine, &flow, pollNs] {
      if (m_stopped) return;
      try {
        for (std::string p = engine.GetPacket(); !p.empty(); p = engine.GetPacket())
          flow.received.push_back(p);
      } catch (const platform::AutomationError& e) {
        flow.error = e.description();
        return;
      }
      if (!flow.Done()) StartReceiver(engine, flow, pollNs);
    });
  }
  bool m_stopped = false;
  uint64_t m_drainWake = 0;
  int64_t m_drainWakeAtNs = 0;
};

// The non-empty packets of a flow, in order: what the far end must receive.
inline std::vector<std::string> NonEmpty(const Flow& flow) {
  std::vector<std::string> out;
  for (const auto& p : flow.packets) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

}  // namespace ondrel::testing
