// The receiving C++ client's cost and delay, the counterpart of python_receive_cpu.py: two server processes
// joined by ondrel-nullmodem with the tuned policies (ONDREL_TUNED=1), and for each way of waiting for a
// packet:
//
//   - CPU per MB: 1 MB (1024 packets of 1024 bytes) over the cable paced at --baud (default 115200 bit/s),
//   the
//     receiving client's CPU (user + system, its channel reader thread included) from its first packet to its
//     last, per MB; the receiver is a process of its own.
//   - idle: the receiving client's CPU while it waits 10 s for a packet that does not come.
//   - delay: 64-byte packets sent one at a time on an unpaced cable by a client in the same process as the
//     receiver; the time from the SendPacket call to the receiving client having the packet (an upper bound
//     of the delay from its arrival at the receiving server to the client having it).
//
// Ways of waiting: "wait" is Link::WaitPacket (the wait in the server); "poll" is GetPacket again after
// pauses growing from 0.1 ms to 4 ms, the wait a client had to write before.
//
//   build/default/bench/cpp_receive_cpu [--baud N] [--packets N] [--delays N] [--modes poll,wait]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ondrel/client.hpp"
#include "tool_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The next packet within timeoutMs, or nullopt.
std::optional<std::string> Wait(ondrel::Link& link, const std::string& mode, int timeoutMs) {
  if (mode == "wait") {
    std::string p = link.WaitPacket(timeoutMs);
    if (p.empty()) return std::nullopt;
    return p;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    std::string p = link.GetPacket();
    if (!p.empty()) return p;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(4000));
  }
}

void WaitLine() {
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) std::exit(1);
}

int Receiver(const std::string& mode, int packets) {
  ondrel::Link link = ondrel::Link::Create();
  link.LetPort(2);
  link.ConnectDirect();
  std::printf("connected\n");
  std::fflush(stdout);
  WaitLine();
  double before = CpuSeconds();
  if (Wait(link, mode, 10000)) return 1;
  const double idle = CpuSeconds() - before;
  std::printf("idle\n");
  std::fflush(stdout);
  Clock::time_point start;
  for (int got = 0; got < packets; ++got) {
    if (!Wait(link, mode, 60000)) return 1;
    if (got == 0) {
      start = Clock::now();
      before = CpuSeconds();
    }
  }
  std::printf("%.3f %.2f %.3f\n", idle, Since(start), CpuSeconds() - before);
  std::fflush(stdout);
  WaitLine();
  link.Disconnect();
  return 0;
}

int Sender(int packets) {
  ondrel::Link link = ondrel::Link::Create();
  link.LetPort(1);
  link.ConnectDirect();
  WaitLine();
  std::string data;
  for (int i = 0; i < 1024; ++i) data.push_back(static_cast<char>(i % 256));
  for (int i = 0; i < packets; ++i) link.SendPacket(data);
  WaitLine();
  link.Disconnect();
  return 0;
}

// A child running this program in a role, with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
};

Child Start(const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(2);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    std::vector<char*> argv;
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    argv.push_back(self.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  c.in = fdopen(toChild[1], "w");
  c.out = fdopen(fromChild[0], "r");
  return c;
}

std::string ReadLine(Child& c) {
  char line[256];
  if (!std::fgets(line, sizeof line, c.out)) return "";
  std::string s = line;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void Tell(Child& c) {
  std::fputs("\n", c.in);
  std::fflush(c.in);
}

void End(Child& c) {
  std::fclose(c.in);
  std::fclose(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
}

// The cable and a private port directory for one measurement.
struct Cable {
  explicit Cable(int baud) {
    char pattern[] = "/tmp/ondrel-cpu-XXXXXX";
    if (!mkdtemp(pattern)) std::exit(2);
    dir = pattern;
    std::vector<std::string> args{"--link-a", dir + "/COM1", "--link-b", dir + "/COM2"};
    if (baud > 0) args.insert(args.end(), {"--baud", std::to_string(baud)});
    tool.emplace(ONDREL_NULLMODEM_PATH, args);
    if (tool->WaitReady(10000).empty()) std::exit(2);
    setenv("ONDREL_PORT_DIR", dir.c_str(), 1);
  }
  ~Cable() {
    tool->Stop();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::optional<ondrel::tools::ToolProcess> tool;
};

struct Throughput {
  double idle = 0, wall = 0, perMb = 0;
};

Throughput MeasureThroughput(const std::string& mode, int packets, int baud) {
  Cable cable(baud);
  Child receiver = Start({"--role", "receive", mode, std::to_string(packets)});
  Child sender = Start({"--role", "send", std::to_string(packets)});
  if (ReadLine(receiver) != "connected") std::exit(3);
  Tell(receiver);
  if (ReadLine(receiver) != "idle") std::exit(3);
  Tell(sender);
  std::istringstream figures(ReadLine(receiver));
  Throughput t;
  double used = 0;
  figures >> t.idle >> t.wall >> used;
  t.perMb = used / (packets * 1024 / 1e6);
  Tell(sender);
  Tell(receiver);
  End(sender);
  End(receiver);
  return t;
}

std::vector<double> MeasureDelays(const std::string& mode, int count) {
  Cable cable(0);
  ondrel::Link sender = ondrel::Link::Create();
  ondrel::Link receiver = ondrel::Link::Create();
  sender.LetPort(1);
  receiver.LetPort(2);
  std::thread connect([&] { receiver.ConnectDirect(); });
  sender.ConnectDirect();
  connect.join();
  std::vector<double> delays;
  for (int i = 0; i < count; ++i) {
    Clock::time_point sent;
    std::thread send([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the receiver waits, the line is idle
      sent = Clock::now();
      sender.SendPacket(std::string(64, static_cast<char>(i)));
    });
    auto p = Wait(receiver, mode, 10000);
    const auto got = Clock::now();
    send.join();
    if (!p) std::exit(4);
    delays.push_back(std::chrono::duration<double, std::milli>(got - sent).count());
  }
  sender.Disconnect();
  receiver.Disconnect();
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--role") {
    if (args[1] == "receive" && args.size() == 4) return Receiver(args[2], std::atoi(args[3].c_str()));
    if (args[1] == "send" && args.size() == 3) return Sender(std::atoi(args[2].c_str()));
    return 2;
  }
  int baud = 115200, packets = 1024, delays = 200;
  std::vector<std::string> modes{"poll", "wait"};
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--baud") {
      baud = std::atoi(args[i + 1].c_str());
    } else if (args[i] == "--packets") {
      packets = std::atoi(args[i + 1].c_str());
    } else if (args[i] == "--delays") {
      delays = std::atoi(args[i + 1].c_str());
    } else if (args[i] == "--modes") {
      modes.clear();
      std::istringstream list(args[i + 1]);
      for (std::string m; std::getline(list, m, ',');) modes.push_back(m);
    } else {
      std::fprintf(stderr,
                   "usage: cpp_receive_cpu [--baud N] [--packets N] [--delays N] [--modes poll,wait]\n");
      return 2;
    }
  }
  setenv("ONDREL_TUNED", "1", 1);
  std::printf(
      "tuned ends; %d packets of 1024 bytes at %d bit/s; %d packets of 64 bytes on an unpaced cable\n",
      packets, baud, delays);
  for (const std::string& mode : modes) {
    const Throughput t = MeasureThroughput(mode, packets, baud);
    std::vector<double> d = MeasureDelays(mode, delays);
    std::sort(d.begin(), d.end());
    std::printf(
        "%-4s  %7.3f CPU s per MB (%.1f s)  idle 10 s wait %6.3f CPU s  delay median %.3f ms, 90%% %.3f ms, "
        "max "
        "%.3f ms\n",
        mode.c_str(), t.perMb, t.wall, t.idle, d[d.size() / 2], d[d.size() * 9 / 10], d.back());
    std::fflush(stdout);
  }
  return 0;
}
