#include "two_ends.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "platform/event_loop.h"
#include "platform/status_window.h"
#include "serial/termios_comm.h"

namespace ondrel::tools {

namespace {

// Both ends derive the same packets from the sender's seed, so the receiver can check each one.
class PacketSource {
 public:
  explicit PacketSource(uint32_t seed) : m_random(seed) {}
  std::string Next() {
    std::string p(1 + m_random() % 1024, '\0');
    for (char& c : p) c = static_cast<char>(m_random() & 0xFF);
    return p;
  }

 private:
  std::mt19937 m_random;
};

void RunEnd(char name, int16_t port, uint32_t seed, uint32_t peerSeed, const TwoEndsOptions& options,
            const std::function<void(link::frmOnd&, EndReport&)>& connect, std::atomic<int>* progress,
            EndReport* report) {
  auto loop = platform::EventLoop::CreateSystem();
  serial::TermiosComm comm(*loop);
  platform::HeadlessStatusWindow window;
  window.SetOnStatus([&](const std::string& text) {
    if (options.onStatus) options.onStatus(name, text);
  });
  link::frmOnd engine(*loop, comm, window);
  try {
    engine.LetPort(port);
    engine.LetSpeed(options.speed);
    report->speed = options.speed;
    connect(engine, *report);
    report->connected = std::chrono::steady_clock::now();
    PacketSource mine(seed), theirs(peerSeed);
    auto collect = [&] {
      for (std::string p = engine.GetPacket(); !p.empty(); p = engine.GetPacket()) {
        if (p != theirs.Next()) ++report->damaged;
        ++report->received;
        report->bytesReceived += p.size();
        ++*progress;
      }
    };
    for (int i = 0; i < options.packets; ++i) {
      engine.SendPacket(mine.Next());
      ++report->sent;
      ++*progress;
      collect();
    }
    const int64_t deadline = loop->NowNs() + int64_t{options.maxSeconds} * platform::kNsPerSecond;
    while (report->received < options.packets && loop->NowNs() < deadline) {
      loop->WaitUntil(loop->NowNs() + 20 * platform::kNsPerMs);
      collect();
    }
    report->finished = std::chrono::steady_clock::now();
    // Stay on the line until the peer has had our last acknowledgements (the delayed ACK goes after 1 s).
    const int64_t settle = loop->NowNs() + 1500 * platform::kNsPerMs;
    while (loop->NowNs() < settle) loop->WaitUntil(settle);
  } catch (const platform::AutomationError& e) {
    report->error = std::to_string(e.number()) + " " + e.source() + ": " + e.description();
    report->finished = std::chrono::steady_clock::now();
  }
  engine.Disconnect();
}

}  // namespace

bool TwoEndsReport::Ok(int packets) const {
  return a.error.empty() && b.error.empty() && a.received == packets && b.received == packets && a.damaged == 0 &&
         b.damaged == 0;
}

double TwoEndsReport::LineShare(const EndReport& receiver, const EndReport& sender, int32_t lineBitsPerSecond) {
  const double seconds =
      std::chrono::duration<double>(receiver.finished - std::max(receiver.connected, sender.connected)).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(receiver.bytesReceived) / seconds / (lineBitsPerSecond / 10.0);
}

TwoEndsReport RunTwoEnds(const TwoEndsOptions& options, std::function<void(int)> onProgress) {
  TwoEndsReport report;
  std::atomic<int> progress{0};
  std::atomic<bool> done{false};
  std::thread a(RunEnd, 'A', options.portA, 11u, 22u, std::cref(options), std::cref(options.connectA), &progress,
                &report.a);
  std::thread b(RunEnd, 'B', options.portB, 22u, 11u, std::cref(options), std::cref(options.connectB), &progress,
                &report.b);
  std::thread meter([&] {
    while (!done) {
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
