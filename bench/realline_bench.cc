// The link engine on real ttys in real time, on the system event loop:
//
// 1. Idle cost: an engine whose peer has gone silent waits 30 s in SendPacket with a full window
// (retransmitting
//    every 10 s) until "Remote computer not responding."; the CPU time its thread used meanwhile, as a share
//    of one core. The peer is a pseudo-terminal that answered the handshake and then stays quiet.
// 2. Transfer cost and speed: two engines in two threads joined by ondrel-nullmodem, bulk of 1024-byte
//    packets: one way paced at 19200 and 115200 bit/s with the exact protocol and with the tuned policies
//    (the receiving end's CPU seconds per MB, wake-ups per KB and CPU per wake-up), once with the cable
//    handing over each byte as it comes off the line and once as a UART with an 8-byte receive FIFO does;
//    both ways paced at 19200 and unpaced: payload share of the line (paced) and CPU seconds per MB.
// 3. Latency of a 64-byte packet on an idle unpaced line, exact and tuned.
//
//   realline_bench [--nullmodem PATH] [--idle-only] [--paced-packets N] [--unpaced-packets N]
//                  [--latency-packets N] [--latency-only] [--receive-only] [--speed N] [--policy exact|tuned]
//                  [--fifo N] [--rounds N]
//
// --speed, --policy and --fifo keep only the receive rows that match (for a profiler on one of them);
// --rounds runs the receive rows that many times over and prints the median of each. CPU is the receiving
// thread's own (CLOCK_THREAD_CPUTIME_ID), so other work on the machine changes it little, but it does change
// how many bytes each wake-up finds: the load average is printed with the figures. It takes about six
// minutes. The simulated figure to compare the paced share with comes from link_bench.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "link/frames.h"
#include "link/frmOnd.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/status_window.h"
#include "real_line.h"
#include "serial/termios_comm.h"
#include "sim/in_process.h"

namespace {

using namespace ondrel;
using namespace ondrel::bench;
using platform::kNsPerMs;
using platform::kNsPerSecond;

// 1. A silent peer: the handshake is answered from the master side of a pseudo-terminal, then nothing more.
int IdleWait() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  PortDir dir;
  std::filesystem::create_symlink(ttyname(slave), dir.path + "/COM1");

  // The peer: answers the first ENQ with an ACK, then only reads (so that the engine's output never backs
  // up).
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    bool answered = false;
    std::string seen;
    char buf[4096];
    while (!stop) {
      pollfd fd{master, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) continue;
      if (answered) continue;
      seen.append(buf, static_cast<size_t>(n));
      if (seen.find(static_cast<char>(link::kENQ)) != std::string::npos) {
        const std::string ack = link::BuildControlFrame(link::kACK, 7);
        if (write(master, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) std::perror("write");
        answered = true;
      }
    }
  });

  auto loop = platform::EventLoop::CreateSystem();
  serial::TermiosComm comm(*loop, serial::PortMap(dir.path));
  platform::HeadlessStatusWindow window;
  link::frmOnd engine(*loop, comm, window);
  int rc = 0;
  try {
    engine.LetPort(1);
    engine.LetSpeed(19200);
    engine.LetTimeOut(10);
    sim::InProcess(engine).ConnectDirect();
    const std::string packet(kPayloadBytes, 'x');
    for (int i = 0; i < 4; ++i) sim::InProcess(engine).SendPacket(packet);
    const double cpu0 = ThreadCpuSeconds(), wall0 = WallSeconds();
    std::string outcome = "returned";
    try {
      sim::InProcess(engine).SendPacket(packet);
    } catch (const platform::AutomationError& e) {
      outcome = e.description();
    }
    const double cpu = ThreadCpuSeconds() - cpu0, wall = WallSeconds() - wall0;
    std::printf(
        "idle wait: %.1f s waiting in SendPacket (%s), %llu retransmissions, CPU %.4f s = %.3f%% of a core\n",
        wall, outcome.c_str(), static_cast<unsigned long long>(engine.Counters().retransmissions), cpu,
        100 * cpu / wall);
  } catch (const platform::AutomationError& e) {
    std::printf("idle wait: failed: %s\n", e.description().c_str());
    rc = 1;
  }
  stop = true;
  peer.join();
  close(master);
  close(slave);
  return rc;
}

// One way (A to B) or both ways at once, paced at `baud` or unpaced (baud 0), the cable handing bytes over
// through a receive FIFO of `fifo` bytes. Prints the payload share of the line and the CPU time of both ends;
// one way, also the receiving end's CPU seconds per MB received.
// The receiving end's figures of a one-way row, for the medians over rounds.
struct ReceiveFigures {
  double secondsPerMb = 0;
  double taskSecondsPerMb = 0;  // by the task clock; negative when unavailable
  double wakeUpsPerKb = 0;
  double usPerWakeUp = 0;
};

int Transfer(const std::string& tool, int baud, size_t count, bool bothWays, bool tuned, int fifo = 1,
             ReceiveFigures* figures = nullptr) {
  PortDir dir;
  NullModem cable(tool, dir.path, baud, "COM1", "COM2", fifo);
  if (!cable.Ready()) {
    std::printf("transfer: %s did not start\n", tool.c_str());
    return 1;
  }
  const int32_t speed = baud > 0 ? baud : 115200;
  const std::vector<std::string> ab = Packets(count, 20261211);
  const std::vector<std::string> ba = bothWays ? Packets(count, 7) : std::vector<std::string>{};
  const link::EngineOptions options = tuned ? link::TunedOptions() : link::EngineOptions{};
  std::atomic<int> connected{0};
  EndResult a, b;
  std::thread ta([&] { RunEnd(dir.path, 1, speed, ab, ba.size(), connected, a, options); });
  std::thread tb([&] { RunEnd(dir.path, 2, speed, ba, ab.size(), connected, b, options); });
  ta.join();
  tb.join();
  if (!a.error.empty() || !b.error.empty()) {
    std::printf("transfer: failed: %s %s\n", a.error.c_str(), b.error.c_str());
    return 1;
  }
  const double megabytes = static_cast<double>((ab.size() + ba.size()) * kPayloadBytes) / 1e6;
  const double cpu = a.cpuSeconds + b.cpuSeconds;
  const double lineBytesPerSecond = baud > 0 ? baud / 10.0 : 1.0;
  char rates[96];
  if (bothWays) {
    std::snprintf(rates, sizeof rates, "a>b %.4f, b>a %.4f", Rate(b.deliveredAt) / lineBytesPerSecond,
                  Rate(a.deliveredAt) / lineBytesPerSecond);
  } else {
    std::snprintf(rates, sizeof rates, "a>b %.4f", Rate(b.deliveredAt) / lineBytesPerSecond);
  }
  char receive[200] = "";
  if (!bothWays && figures) {
    *figures = {b.cpuSeconds / megabytes, b.taskClockSeconds < 0 ? -1 : b.taskClockSeconds / megabytes,
                b.wakeUps / (megabytes * 1000), 1e6 * b.cpuSeconds / std::max(b.wakeUps, 1L)};
  }
  if (!bothWays) {
    std::snprintf(
        receive, sizeof receive,
        ", receive %.3f s per MB (%.0f%% system; task clock %.3f), %.0f wake-ups per KB (%.1f us each)",
        b.cpuSeconds / megabytes, 100 * b.systemSeconds / std::max(b.cpuSeconds, 1e-9),
        b.taskClockSeconds / megabytes, b.wakeUps / (megabytes * 1000),
        1e6 * b.cpuSeconds / std::max(b.wakeUps, 1L));
  }
  const std::string line = baud > 0 ? "paced " + std::to_string(baud) + " bit/s" +
                                          (fifo > 1 ? ", FIFO " + std::to_string(fifo) : ", byte by byte")
                                    : "unpaced";
  std::printf("%s %s %s, %zu packets a way: %s %s, CPU %.3f s (a %.3f, b %.3f) = %.3f s per MB%s\n",
              tuned ? "tuned" : "exact", line.c_str(), bothWays ? "both ways" : "one way", count,
              baud > 0 ? "share of the line" : "payload bytes/s", rates, cpu, a.cpuSeconds, b.cpuSeconds,
              cpu / megabytes, receive);
  return 0;
}

// Latency of a small packet on an idle unpaced line: A sends a 64-byte packet every 20 ms or, when its
// window is full (the exact protocol acknowledges after a second), as soon as a slot is free; B takes each as
// soon as its loop wakes. The time from A's SendPacket to B's GetPacket, over `count` packets.
int SmallPacketLatency(const std::string& tool, size_t count, bool tuned) {
  PortDir dir;
  NullModem cable(tool, dir.path, 0);
  if (!cable.Ready()) {
    std::printf("latency: %s did not start\n", tool.c_str());
    return 1;
  }
  const link::EngineOptions options = tuned ? link::TunedOptions() : link::EngineOptions{};
  std::atomic<int> connected{0};
  std::atomic<bool> stop{false};
  std::vector<double> sentAt(count, 0), gotAt(count, 0);
  std::atomic<size_t> got{0};
  std::string error;
  auto end = [&](int16_t port, bool sender) {
    auto loop = platform::EventLoop::CreateSystem();
    serial::TermiosComm comm(*loop, serial::PortMap(dir.path));
    platform::HeadlessStatusWindow window;
    link::frmOnd engine(*loop, comm, window, options);
    try {
      engine.LetPort(port);
      engine.LetSpeed(115200);
      engine.LetTimeOut(30);
      sim::InProcess(engine).ConnectDirect();
      ++connected;
      while (connected < 2) loop->WaitUntil(loop->NowNs() + 10 * kNsPerMs);
      if (sender) {
        const std::string packet(64, 'p');
        for (size_t i = 0; i < count && error.empty() && !stop; ++i) {
          // Only when the call would not wait (a free slot, an empty output buffer): the figure is the
          // line's, not the window's. A receiver that gave up ends the wait (its end acknowledges no more).
          while ((engine.SendCount() >= 4 || comm.OutBufferCount() > 0) && !stop) {
            loop->WaitUntil(loop->NowNs() + kNsPerMs);
          }
          if (stop) break;
          const int64_t next = loop->NowNs() + 20 * kNsPerMs;
          sentAt[i] = WallSeconds();
          sim::InProcess(engine).SendPacket(packet);
          while (loop->NowNs() < next) loop->WaitUntil(next);
        }
        while (got < count && !stop) loop->WaitUntil(loop->NowNs() + 100 * kNsPerMs);
      } else {
        // The exact protocol acknowledges four packets a second.
        const int64_t limit = loop->NowNs() + (60 + static_cast<int64_t>(count) / 2) * kNsPerSecond;
        while (got < count && loop->NowNs() < limit) {
          loop->WaitUntil(loop->NowNs() + kNsPerSecond);
          for (std::string p = engine.GetPacket(); !p.empty(); p = engine.GetPacket())
            gotAt[got++] = WallSeconds();
        }
        stop = true;
      }
      sim::InProcess(engine).Disconnect();
    } catch (const platform::AutomationError& e) {
      error = e.description();
      ++connected;
      stop = true;
    }
  };
  std::thread ta([&] { end(1, true); });
  std::thread tb([&] { end(2, false); });
  ta.join();
  tb.join();
  if (!error.empty() || got < count) {
    std::printf("latency: failed: %s (%zu of %zu)\n", error.c_str(), got.load(), count);
    return 1;
  }
  std::vector<double> ms;
  for (size_t i = 0; i < count; ++i) ms.push_back((gotAt[i] - sentAt[i]) * 1e3);
  std::sort(ms.begin(), ms.end());
  std::printf(
      "%s unpaced, idle line: 64-byte packet latency over %zu packets: median %.3f ms, 90%% %.3f ms, max "
      "%.3f ms\n",
      tuned ? "tuned" : "exact", count, ms[count / 2], ms[count * 9 / 10], ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool = ONDREL_NULLMODEM_PATH;
  bool idleOnly = false, latencyOnly = false, receiveOnly = false;
  int onlySpeed = 0;       // --speed: the receive rows of this speed only
  std::string onlyPolicy;  // --policy exact|tuned: the receive rows of this policy only
  int onlyFifo = 0;        // --fifo: the receive rows of this delivery only
  int rounds = 1;          // --rounds: the receive rows this many times over, then their medians
  size_t pacedPackets = 40, unpacedPackets = 1000, latencyPackets = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--nullmodem" && i + 1 < argc) {
      tool = argv[++i];
    } else if (arg == "--idle-only") {
      idleOnly = true;
    } else if (arg == "--paced-packets" && i + 1 < argc) {
      pacedPackets = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--speed" && i + 1 < argc) {
      onlySpeed = std::atoi(argv[++i]);
      receiveOnly = true;
    } else if (arg == "--policy" && i + 1 < argc) {
      onlyPolicy = argv[++i];
      receiveOnly = true;
    } else if (arg == "--fifo" && i + 1 < argc) {
      onlyFifo = std::atoi(argv[++i]);
      receiveOnly = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(std::atoi(argv[++i]), 1);
    } else if (arg == "--receive-only") {
      receiveOnly = true;
    } else if (arg == "--latency-only") {
      latencyOnly = true;
    } else if (arg == "--latency-packets" && i + 1 < argc) {
      latencyPackets = std::max<size_t>(std::strtoul(argv[++i], nullptr, 10), 1);
    } else if (arg == "--unpaced-packets" && i + 1 < argc) {
      unpacedPackets = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: realline_bench [--nullmodem PATH] [--idle-only] [--paced-packets N] "
                   "[--unpaced-packets N] [--latency-packets N] [--latency-only] [--receive-only] "
                   "[--speed N] [--policy exact|tuned] [--fifo N] [--rounds N]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("start: %s\n", LoadAverage().c_str());
  if (latencyOnly) {
    int rc = 0;
    for (bool tuned : {false, true}) rc |= SmallPacketLatency(tool, latencyPackets, tuned);
    return rc;
  }
  int rc = receiveOnly ? 0 : IdleWait();
  if (idleOnly) return rc;
  // Receive cost, exact protocol beside the tuned policies (which coalesce reads while a frame arrives), with
  // the bytes handed over one by one and as a UART's receive FIFO hands them over.
  // With --rounds, every row runs once per round (the rows of a round one after the other, so that a spell
  // of load elsewhere sways every row a little rather than one row a lot), then the medians.
  struct Row {
    int baud;
    int fifo;
    bool tuned;
    std::vector<ReceiveFigures> figures;
  };
  std::vector<Row> rows;
  for (int baud : {19200, 115200}) {
    if (onlySpeed != 0 && baud != onlySpeed) continue;
    for (int fifo : {1, 8}) {
      if (onlyFifo != 0 && fifo != onlyFifo) continue;
      for (bool tuned : {false, true}) {
        if (!onlyPolicy.empty() && onlyPolicy != (tuned ? "tuned" : "exact")) continue;
        rows.push_back({baud, fifo, tuned, {}});
      }
    }
  }
  // What a wake-up costs a thread that does nothing else, by both clocks: the floor under every row's CPU.
  for (int64_t sleepUs : {500, 2000}) {
    const WakeUpCost idle = MeasureIdleWakeUps(sleepUs * 1000, 1000);
    std::printf("a thread that only sleeps %lld us at a time: %.1f us per wake-up (task clock %.1f us)\n",
                static_cast<long long>(sleepUs), idle.threadCpuUs, idle.taskClockUs);
  }
  for (int round = 1; round <= rounds; ++round) {
    if (rounds > 1) std::printf("round %d: %s\n", round, LoadAverage().c_str());
    for (Row& row : rows) {
      ReceiveFigures figures;
      const size_t count = std::max<size_t>(row.baud > 19200 ? 3 * pacedPackets : pacedPackets, 8);
      const int failed = Transfer(tool, row.baud, count, false, row.tuned, row.fifo, &figures);
      rc |= failed;
      if (!failed) row.figures.push_back(figures);
    }
  }
  if (rounds > 1) {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    for (const Row& row : rows) {
      std::vector<double> perMb, taskPerMb, perKb, perWake;
      std::string each;
      for (const ReceiveFigures& f : row.figures) {
        perMb.push_back(f.secondsPerMb);
        taskPerMb.push_back(f.taskSecondsPerMb);
        perKb.push_back(f.wakeUpsPerKb);
        perWake.push_back(f.usPerWakeUp);
        each += (each.empty() ? "" : ", ") + std::to_string(f.secondsPerMb).substr(0, 5);
      }
      std::printf(
          "median of %zu: %s paced %d bit/s, %s: receive %.3f s per MB (%s; task clock %.3f), %.0f wake-ups "
          "per KB, %.1f us each\n",
          row.figures.size(), row.tuned ? "tuned" : "exact", row.baud,
          row.fifo > 1 ? ("FIFO " + std::to_string(row.fifo)).c_str() : "byte by byte", median(perMb),
          each.c_str(), median(taskPerMb), median(perKb), median(perWake));
    }
  }
  std::printf("after the receive rows: %s\n", LoadAverage().c_str());
  if (receiveOnly) return rc;
  rc |= Transfer(tool, 19200, std::max<size_t>(pacedPackets, 8), true, false);
  // Unpaced, one way would be held by the delayed ACK (four frames a second); both ways show the loop's cost.
  rc |= Transfer(tool, 0, std::max<size_t>(unpacedPackets, 8), true, false);
  for (bool tuned : {false, true}) rc |= SmallPacketLatency(tool, latencyPackets, tuned);
  std::printf("end: %s\n", LoadAverage().c_str());
  return rc;
}
