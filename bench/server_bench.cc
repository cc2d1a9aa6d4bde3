// The automation server through the C++ client: creating an object up to its first answered call, one
// property round trip, and packets through two server processes joined by the unpaced null-modem tool.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ondrel/client.hpp"
#include "real_line.h"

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

// The unpaced null-modem cable, its ends ports 1 and 2 of a private port directory for the servers started
// after it.
struct Cable {
  Cable() : nullModem(ONDREL_NULLMODEM_PATH, dir.path, 0) { setenv("ONDREL_PORT_DIR", dir.path.c_str(), 1); }
  ondrel::bench::PortDir dir;
  ondrel::bench::NullModem nullModem;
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
