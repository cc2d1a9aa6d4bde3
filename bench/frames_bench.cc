// Cost of framing one packet: the check value (table-driven against the bit-serial definition), building a
// data frame and taking the packet back out.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "link/frames.h"
#include "link/layer/layer_frames.h"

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

// The link layer's data frame of 4 KB of stream bytes, built and read back through a FrameReader, at parity
// 0 (CRC-32 only) and 16 (Reed-Solomon over every block of 239 bytes): the receiving end's CPU per MB.
// Bytes counted are the stream bytes carried.
constexpr size_t kLayerFrameBytes = 4096;

void BM_LayerEncodeData(benchmark::State& state) {
  const int parity = static_cast<int>(state.range(0));
  const layer::DataFrame frame{{1, 2}, 0, 0, 0, RandomBytes(kLayerFrameBytes, 3)};
  for (auto _ : state) benchmark::DoNotOptimize(layer::EncodeData(frame, parity));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLayerFrameBytes));
}
BENCHMARK(BM_LayerEncodeData)->Arg(0)->Arg(16);

// Reads the same frame (`wire`) again and again, each time delivering a 4 KB data frame.
void ReadLayerFrame(benchmark::State& state, const std::string& wire) {
  size_t delivered = 0;
  layer::FrameReader::Sink sink;
  sink.data = [&](const layer::DataFrame& f, size_t, size_t) { delivered += f.bytes.size(); };
  layer::FrameReader reader(std::move(sink));
  for (auto _ : state) reader.Take(wire, 0);
  if (delivered != static_cast<size_t>(state.iterations()) * kLayerFrameBytes)
    state.SkipWithError("frame lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLayerFrameBytes));
}

std::string LayerDataFrame(int parity) {
  return layer::EncodeData(layer::DataFrame{{1, 2}, 0, 0, 0, RandomBytes(kLayerFrameBytes, 3)}, parity);
}

void BM_LayerDecodeData(benchmark::State& state) {
  ReadLayerFrame(state, LayerDataFrame(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_LayerDecodeData)->Arg(0)->Arg(16);

// The same frame at parity 16 with one damaged byte in every block: every block goes through the decoder.
void BM_LayerDecodeDataRepairing(benchmark::State& state) {
  std::string wire = LayerDataFrame(16);
  for (size_t at = 12 + 100; at < wire.size(); at += 255) wire[at] = static_cast<char>(wire[at] ^ 0x40);
  ReadLayerFrame(state, wire);
}
BENCHMARK(BM_LayerDecodeDataRepairing);

// A frame that lost one byte, the next frame's marker behind it: the read that fails, both readings of the
// blocks, and the lost byte sought at each place of its block up to its own. Arguments: parity, stream bytes,
// and the lost byte's place in its block (the last, 254 - parity, costs the most decodes). 4 KB at parity 4
// lose it in the middle block of 17; 199 bytes at parity 32 fill one block, the most decoding a sender can
// cause per byte of the line. Each iteration reads the short frame and the frame behind it (an empty
// acknowledgement at parity 0); bytes counted are the short frame's on the line.
void BM_LayerDecodeDataShortOfAByte(benchmark::State& state) {
  const int parity = static_cast<int>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  std::string wire = layer::EncodeData(layer::DataFrame{{1, 2}, 0, 0, 0, RandomBytes(n, 3)}, parity);
  const size_t blocks = (wire.size() - 12 + 254) / 255;
  wire.erase(12 + (blocks / 2) * 255 + static_cast<size_t>(state.range(2)), 1);
  const size_t frameBytes = wire.size();
  wire += layer::EncodeAck(layer::AckFrame{}, 0);
  size_t delivered = 0;
  layer::FrameReader::Sink sink;
  sink.data = [&](const layer::DataFrame& f, size_t, size_t) { delivered += f.bytes.size(); };
  layer::FrameReader reader(std::move(sink));
  for (auto _ : state) reader.Take(wire, 0);
  if (delivered != static_cast<size_t>(state.iterations()) * n) state.SkipWithError("frame lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
}
BENCHMARK(BM_LayerDecodeDataShortOfAByte)
    ->Args({4, kLayerFrameBytes, 0})
    ->Args({4, kLayerFrameBytes, 127})
    ->Args({4, kLayerFrameBytes, 250})
    ->Args({32, 199, 222});

}  // namespace
