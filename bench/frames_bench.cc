// Cost of framing one packet: the check value (table-driven against the bit-serial definition), building a
// data frame and taking the packet back out.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "link/frames.h"

namespace {

using namespace ondrel::link;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_CalcCRC(benchmark::State& state) {
  const std::string input = RandomBytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(CalcCRC(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalcCRC)->Arg(1024)->Arg(2048);

void BM_CalcCRCBitSerial(benchmark::State& state) {
  const std::string input = RandomBytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(CalcCRCBitSerial(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalcCRCBitSerial)->Arg(1024)->Arg(2048);

// A full-size packet of random bytes: about one byte in 256 is a DLE and is doubled.
void BM_BuildDataFrame(benchmark::State& state) {
  const std::string packet = RandomBytes(kMaxPacketLength, 2);
  for (auto _ : state) benchmark::DoNotOptimize(BuildDataFrame(packet, 3, 7));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_BuildDataFrame);

void BM_ExtractData(benchmark::State& state) {
  const std::string frame = BuildDataFrame(RandomBytes(kMaxPacketLength, 2), 3, 7);
  for (auto _ : state) benchmark::DoNotOptimize(ExtractData(frame));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ExtractData);

}  // namespace
