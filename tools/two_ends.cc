/*
 * Runs two link ends at once, each on its own thread, and has each check the packets it receives
 * against the stream its peer sends. RunTwoEnds starts RunEnd for A (own seed 11, peer seed 22)
 * and for B (seeds swapped), plus a meter thread that reports the shared atomic progress counter.
 * Each end writes only to its own EndReport. RunEnd builds the end, configures it and calls the
 * caller's connect function. It then sends while draining GetPacket, polls until all expected
 * packets have arrived or maxSeconds pass, and disconnects even after an error.
 */
#include "two_ends.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "link/frmOnd.h"
#include "ondrel/client.hpp"
#include "platform/runtime/event_loop.h"
#include "platform/ui/status_window.h"
#include "serial/port_comm.h"
#include "sim/in_process.h"

namespace ondrel::tools {

namespace {

// Both ends derive the same packets from the sender's seed, so the receiver can check each one.
class PacketSource {
 public:
  explicit PacketSource(uint32_t seed) : m_random(seed) {}
  std::string Next() {
    // The length is 1 + (0..1023), so it is never empty. That matters because an empty string from
    // GetPacket means nothing is pending. Each byte takes the low 8 bits of one draw.
    std::string p(1 + m_random() % 1024, '\0');
    for (char& c : p) c = static_cast<char>(m_random() & 0xFF);
    return p;
  }

 private:
  std::mt19937 m_random;
};

// An engine in this process: its own loop, serial port and headless status window.
class EngineEnd final : public LinkEnd {
 public:
  explicit EngineEnd(std::function<void(const std::string&)> onStatus)
      : m_loop(platform::EventLoop::CreateSystem()), m_comm(*m_loop), m_engine(*m_loop, m_comm, m_window) {
    m_window.SetOnStatus(std::move(onStatus));
  }
  void LetPort(int16_t port) override { m_engine.LetPort(port); }
  void LetSpeed(int32_t speed) override { m_engine.LetSpeed(speed); }
  void LetTimeOut(int16_t seconds) override { m_engine.LetTimeOut(seconds); }
  void LetPhoneNumber(const std::string& number) override { m_engine.LetPhoneNumber(number); }
  // Each call goes through a temporary sim::InProcess around the engine. GetPacket goes to the
  // engine directly.
  void ConnectDirect() override { sim::InProcess(m_engine).ConnectDirect(); }
  void ConnectDialUp(int32_t& modembaud) override { sim::InProcess(m_engine).ConnectDialUp(modembaud); }
  void WaitForCall(int32_t& modembaud) override { sim::InProcess(m_engine).WaitForCall(modembaud); }
  void SendPacket(const std::string& p) override { sim::InProcess(m_engine).SendPacket(p); }
  std::string GetPacket() override { return m_engine.GetPacket(); }
  void Disconnect() override { sim::InProcess(m_engine).Disconnect(); }
  void Idle(int ms) override {
    // WaitUntil is repeated until NowNs reaches the deadline, so an early return keeps waiting.
    const int64_t until = m_loop->NowNs() + int64_t{ms} * platform::kNsPerMs;
    while (m_loop->NowNs() < until) m_loop->WaitUntil(until);
  }

 private:
  std::unique_ptr<platform::EventLoop> m_loop;
  serial::PortComm m_comm;
  platform::HeadlessStatusWindow m_window;
  link::frmOnd m_engine;
};

// A server process of its own, reached through the client library; it handles its events by itself.
class ServerEnd final : public LinkEnd {
 public:
  ServerEnd() : m_link(Link::Create()) {}
  void LetPort(int16_t port) override { m_link.LetPort(port); }
  void LetSpeed(int32_t speed) override { m_link.LetSpeed(speed); }
  void LetTimeOut(int16_t seconds) override { m_link.LetTimeOut(seconds); }
  void LetPhoneNumber(const std::string& number) override { m_link.LetPhoneNumber(number); }
  void ConnectDirect() override { m_link.ConnectDirect(); }
  void ConnectDialUp(int32_t& modembaud) override { m_link.ConnectDialUp(modembaud); }
  void WaitForCall(int32_t& modembaud) override { m_link.WaitForCall(modembaud); }
  void SendPacket(const std::string& p) override { m_link.SendPacket(p); }
  std::string GetPacket() override { return m_link.GetPacket(); }
  void Disconnect() override { m_link.Disconnect(); }
  // Only sleeps here, since the server handles its own events.
  void Idle(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  Link m_link;
};

void RunEnd(char name, int16_t port, uint32_t seed, uint32_t peerSeed, const TwoEndsOptions& options,
            const std::function<void(LinkEnd&, EndReport&)>& connect, std::atomic<int>* progress,
            EndReport* report) {
  std::unique_ptr<LinkEnd> end;
  try {
    if (options.kind == EndKind::kEngine) {
      // Captures options by reference. This is valid because RunTwoEnds joins this thread before
      // options can go away.
      end = std::make_unique<EngineEnd>([&options, name](const std::string& text) {
        if (options.onStatus) options.onStatus(name, text);
      });
    } else {
      end = std::make_unique<ServerEnd>();
    }
    end->LetPort(port);
    end->LetSpeed(options.speed);
    // Set before connect so that a connect function reporting modembaud can overwrite it.
    report->speed = options.speed;
    connect(*end, *report);
    report->connected = std::chrono::steady_clock::now();
    PacketSource mine(seed), theirs(peerSeed);
    auto collect = [&] {
      for (std::string p = end->GetPacket(); !p.empty(); p = end->GetPacket()) {
        // Each received packet advances the peer's stream by one, which assumes in-order arrival.
        // A missing packet shifts the comparison, so later packets also count as damaged.
        if (p != theirs.Next()) ++report->damaged;
        ++report->received;
        report->bytesReceived += p.size();
        report->lastAt = std::chrono::steady_clock::now();
        // Recorded so that LineShare can leave out the first packet and the wait before it.
        if (report->received == 1) {
          report->firstAt = report->lastAt;
          report->firstBytes = p.size();
        }
        // Sends and receives of both ends share this counter, so a full run with 200 packets
        // reaches 800.
        ++*progress;
      }
    };
    for (int i = 0; i < options.packets; ++i) {
      end->SendPacket(mine.Next());
      ++report->sent;
      ++*progress;
      collect();
    }
    // The timeout counts from after the last send, not from connecting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.maxSeconds);
    while (report->received < options.packets && std::chrono::steady_clock::now() < deadline) {
      end->Idle(20);
      collect();
    }
    report->finished = std::chrono::steady_clock::now();
    // Stay on the line until the peer has had our last acknowledgements (the delayed ACK goes after 1 s).
    end->Idle(1500);
  } catch (const platform::AutomationError& e) {
    report->error = std::to_string(e.number()) + " " + e.source() + ": " + e.description();
    report->finished = std::chrono::steady_clock::now();
  }
  // Disconnect is attempted even after a failure, and its own errors are dropped. end stays null
  // if building it threw.
  try {
    if (end) end->Disconnect();
  } catch (const platform::AutomationError&) {
  }
}

}  // namespace

bool TwoEndsReport::Ok(int packets) const {
  return a.error.empty() && b.error.empty() && a.received == packets && b.received == packets &&
         a.damaged == 0 && b.damaged == 0;
}

// With 10 line bits per byte, 19200 bps gives 1920 bytes/s. For example, 96000 bytes after the
// first packet over 100 s gives 960 / 1920 = 0.5. If no time passed between the first and last
// packets, the result is 0.
double TwoEndsReport::LineShare(const EndReport& receiver, int32_t lineBitsPerSecond) {
  const double seconds = std::chrono::duration<double>(receiver.lastAt - receiver.firstAt).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(receiver.bytesReceived - receiver.firstBytes) / seconds /
         (lineBitsPerSecond / 10.0);
}

TwoEndsReport RunTwoEnds(const TwoEndsOptions& options, std::function<void(int)> onProgress) {
  TwoEndsReport report;
  std::atomic<int> progress{0};
  std::atomic<bool> done{false};
  // std::cref is needed because std::thread copies its arguments. Each thread gets a distinct
  // report pointer.
  std::thread a(RunEnd, 'A', options.portA, 11u, 22u, std::cref(options), std::cref(options.connectA),
                &progress, &report.a);
  std::thread b(RunEnd, 'B', options.portB, 22u, 11u, std::cref(options), std::cref(options.connectB),
                &progress, &report.b);
  std::thread meter([&] {
    while (!done) {
      // Sleeping in 100 ms steps, up to 20, reports about every 2 s yet lets the meter stop within
      // about 100 ms once done is set.
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done && onProgress) onProgress(progress.load());
    }
  });
  a.join();
  b.join();
  done = true;
  meter.join();
  return report;
}

}  // namespace ondrel::tools
