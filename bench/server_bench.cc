// The automation server through the C++ client: creating an object up to its first answered call, one
// property round trip, and packets through two server processes joined by the unpaced null-modem tool.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "ondrel/client.hpp"
#include "platform/descriptors.h"

namespace {

using Clock = std::chrono::steady_clock;

void CreateToFirstCall(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    ondrel::Link link = ondrel::Link::Create();
    benchmark::DoNotOptimize(link.Port());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    link.Release();
  }
}
BENCHMARK(CreateToFirstCall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void PropertyRoundTrip(benchmark::State& state) {
  ondrel::Link link = ondrel::Link::Create();
  for (auto _ : state) benchmark::DoNotOptimize(link.Port());
}
BENCHMARK(PropertyRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// Two linked objects on the two ends of the unpaced null-modem cable.
class Cable {
 public:
  Cable() {
    char templ[] = "/tmp/ondrel-bench-XXXXXX";
    m_dir = mkdtemp(templ);
    setenv("ONDREL_PORT_DIR", m_dir.c_str(), 1);
    const std::string a = m_dir + "/COM1";
    const std::string b = m_dir + "/COM2";
    int out[2];
    if (pipe(out) != 0) std::abort();
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      ondrel::platform::CloseOnExecFrom(3);
      execl(ONDREL_NULLMODEM_PATH, ONDREL_NULLMODEM_PATH, "--link-a", a.c_str(), "--link-b", b.c_str(),
            nullptr);
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
    close(out[0]);
  }
  ~Cable() {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    std::filesystem::remove_all(m_dir);
  }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
};

void ConnectPair(ondrel::Link& a, ondrel::Link& b) {
  a.LetPort(1);
  b.LetPort(2);
  std::thread other([&] { b.ConnectDirect(); });
  a.ConnectDirect();
  other.join();
}

std::string Receive(ondrel::Link& link) {
  for (;;) {
    std::string p = link.GetPacket();
    if (!p.empty()) return p;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// One way: the receiver only acknowledges (after the protocol's acknowledgement delay), so the send window
// decides the rate.
void PacketsOneWay(benchmark::State& state) {
  Cable cable;
  ondrel::Link a = ondrel::Link::Create();
  ondrel::Link b = ondrel::Link::Create();
  ConnectPair(a, b);
  const std::string packet(static_cast<size_t>(state.range(0)), 'p');
  int64_t packets = 0;
  for (auto _ : state) {
    a.SendPacket(packet);
    benchmark::DoNotOptimize(Receive(b));
    ++packets;
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(packets * state.range(0));
}
BENCHMARK(PacketsOneWay)->Arg(1024)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ping-pong: each packet is answered by one that carries its acknowledgement.
void PacketsPingPong(benchmark::State& state) {
  Cable cable;
  ondrel::Link a = ondrel::Link::Create();
  ondrel::Link b = ondrel::Link::Create();
  ConnectPair(a, b);
  const std::string packet(static_cast<size_t>(state.range(0)), 'p');
  int64_t packets = 0;
  for (auto _ : state) {
    a.SendPacket(packet);
    b.SendPacket(Receive(b));
    benchmark::DoNotOptimize(Receive(a));
    packets += 2;
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(packets * state.range(0));
}
BENCHMARK(PacketsPingPong)->Arg(64)->Arg(1024)->MinTime(3.0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
