// What the file protocol of `ondrel send` / `ondrel receive` costs: a 1 MB file of random bytes between two
// ondrel processes over the null-modem tool paced at 19200 and 115200 bit/s, next to 1 MB in 1024-byte
// packets through SendPacket alone between two server processes on the same cable (one way, the receiver only
// polling GetPacket). Both figures are payload rate / line rate (10 bits per byte), timed from the link being
// up to the last byte arriving (the file: to the receiver's verdict on it, as `ondrel send` reports).
//
// It takes about half an hour (1 MB at 19200 bit/s is nine minutes a run): cli_bench
// --benchmark_filter=115200 runs the fast half.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ondrel/client.hpp"
#include "real_line.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBytes = 1024 * 1024;

// The null-modem tool paced at baud, its ends ports 1 and 2 of a private port directory for the servers
// started after it.
struct Cable {
  explicit Cable(int baud) : nullModem(ONDREL_NULLMODEM_PATH, dir.path, baud) {
    setenv("ONDREL_PORT_DIR", dir.path.c_str(), 1);
  }
  ondrel::bench::PortDir dir;
  ondrel::bench::NullModem nullModem;
};

std::string RandomBytes(size_t size) {
  std::mt19937_64 random(20261212);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

void Report(benchmark::State& state, double seconds, int baud) {
  state.SetIterationTime(seconds);
  state.counters["payload_per_line"] = static_cast<double>(kBytes) / seconds / (baud / 10.0);
  state.counters["seconds"] = seconds;
}

void SendPacketAlone(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const std::string data = RandomBytes(kBytes);
  for (auto _ : state) {
    Cable cable(baud);
    Clock::time_point firstSend, lastReceived;
    std::string received;
    std::thread receiver([&] {
      ondrel::Link b = ondrel::Link::Create();
      b.LetPort(2);
      b.LetSpeed(baud);
      b.ConnectDirect();
      while (received.size() < kBytes) {
        std::string p = b.GetPacket();
        if (p.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        received += p;
        lastReceived = Clock::now();
      }
      b.Disconnect();
    });
    ondrel::Link a = ondrel::Link::Create();
    a.LetPort(1);
    a.LetSpeed(baud);
    a.ConnectDirect();
    firstSend = Clock::now();
    for (size_t at = 0; at < kBytes; at += 1024) a.SendPacket(data.substr(at, 1024));
    receiver.join();
    a.Disconnect();
    if (received != data) state.SkipWithError("the packets arrived damaged");
    Report(state, std::chrono::duration<double>(lastReceived - firstSend).count(), baud);
  }
}
BENCHMARK(SendPacketAlone)->Arg(19200)->Arg(115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

pid_t Spawn(const std::vector<std::string>& args, const std::string& errPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void OndrelFile(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const std::string data = RandomBytes(kBytes);
  for (auto _ : state) {
    Cable cable(baud);
    const std::string dir = cable.dir.path, file = dir + "/one.bin", incoming = dir + "/incoming";
    std::ofstream(file, std::ios::binary) << data;
    std::filesystem::create_directory(incoming);
    const std::string rate = std::to_string(baud);
    const pid_t receiver =
        Spawn({ONDREL_CLI_PATH, "receive", "--port", "2", "--speed", rate, incoming}, dir + "/receive.log");
    const pid_t sender =
        Spawn({ONDREL_CLI_PATH, "send", "--port", "1", "--speed", rate, file}, dir + "/send.log");
    int senderStatus = 0, receiverStatus = 0;
    waitpid(sender, &senderStatus, 0);
    waitpid(receiver, &receiverStatus, 0);
    const std::string log = ReadFile(dir + "/send.log");
    std::smatch m;
    if (senderStatus != 0 || receiverStatus != 0 || ReadFile(incoming + "/one.bin") != data ||
        !std::regex_search(log, m, std::regex("bytes in ([0-9.]+) s"))) {
      state.SkipWithError(("the file did not arrive: " + log).c_str());
      break;
    }
    Report(state, std::stod(m[1].str()), baud);
  }
}
BENCHMARK(OndrelFile)->Arg(19200)->Arg(115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
