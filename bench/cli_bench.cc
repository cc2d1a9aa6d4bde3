// What the `ondrel` command achieves from the shell: `ondrel send` / `ondrel receive` of a 60 KB file of
// random bytes between two ondrel processes over the null-modem tool paced at 19200 and 115200 bit/s, clean
// and with one flipped bit per 10,000 and per 1,000 bytes (two seeds each). The figure is what a user waits
// for: the payload's time at the line rate (10 bits per byte) over the time from the sender's start to both
// ends' exit, the receiver started first, so the link's start-up, the file protocol and both ends' goodbye
// all count. Beside it: the command with --exact, SendPacket alone between two server processes (timed once
// the link is up, 60 KB in 1024-byte packets) and a one-byte file on an unpaced cable (seconds from the
// sender's start to both ends' exit).
//
// Then a get from `ondrel serve`, and a 600 KB file cut off at half way finished resumed and started over.
//
// It takes about ten minutes without the 19200 bit/s runs of the cut file (eight more); cli_bench
// --benchmark_filter=115200 runs the fast part. ONDREL_CLI names another ondrel program to measure (an older
// build, which runs with its own server; it has no --exact).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ondrel/client.hpp"
#include "real_line.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBytes = 60 * 1024;

// The null-modem tool paced at baud (0: unpaced) flipping a bit in one byte in `noiseBytes` (0: none), its
// ends ports 1 and 2 of a private port directory for the servers started after it.
struct Cable {
  Cable(int baud, int noiseBytes = 0, int seed = 1)
      : nullModem(ONDREL_NULLMODEM_PATH, dir.path, baud, "COM1", "COM2", 1, Noise(noiseBytes, seed)) {
    setenv("ONDREL_PORT_DIR", dir.path.c_str(), 1);
  }
  static std::vector<std::string> Noise(int noiseBytes, int seed) {
    if (noiseBytes <= 0) return {};
    char p[32];
    std::snprintf(p, sizeof p, "%.9f", 1.0 / noiseBytes);
    return {"--corrupt", p, "--seed", std::to_string(seed)};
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

// The engine's own share with the policies the command uses, for comparison.
void SendPacketAlone(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  setenv("ONDREL_TUNED", "1", 1);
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
  unsetenv("ONDREL_TUNED");
}
BENCHMARK(SendPacketAlone)->Arg(19200)->Arg(115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

pid_t Spawn(const std::vector<std::string>& args, const std::string& errPath, const std::string& cwd = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both ondrel processes; the seconds from the sender's start until both have exited, or a negative number
// (and the reason in *why) when the file did not arrive whole or an end failed.
double RunCommand(int baud, int noiseBytes, int seed, bool exact, const std::string& data, std::string* why) {
  Cable cable(baud, noiseBytes, seed);
  const std::string dir = cable.dir.path, file = dir + "/one.bin", incoming = dir + "/incoming";
  std::ofstream(file, std::ios::binary) << data;
  std::filesystem::create_directory(incoming);
  const std::string rate = std::to_string(baud > 0 ? baud : 115200);
  const char* other = std::getenv("ONDREL_CLI");
  const std::string cli = other && *other ? other : ONDREL_CLI_PATH;
  std::vector<std::string> receive = {cli, "receive", "--port", "2", "--speed", rate};
  std::vector<std::string> send = {cli, "send", "--port", "1", "--speed", rate};
  if (exact) {
    receive.push_back("--exact");
    send.push_back("--exact");
  }
  receive.push_back(incoming);
  send.push_back(file);
  const pid_t receiver = Spawn(receive, dir + "/receive.log");
  // The receiver is waiting for its link when the sender starts, as a user would start them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point start = Clock::now();
  const pid_t sender = Spawn(send, dir + "/send.log");
  int senderStatus = 0, receiverStatus = 0;
  waitpid(sender, &senderStatus, 0);
  waitpid(receiver, &receiverStatus, 0);
  const double seconds = SecondsSince(start);
  if (senderStatus != 0 || receiverStatus != 0 || ReadFile(incoming + "/one.bin") != data) {
    *why = "the file did not arrive: " + ReadFile(dir + "/send.log") + ReadFile(dir + "/receive.log");
    return -1;
  }
  return seconds;
}

// Arguments: line rate, one flipped bit per N bytes (0: clean), the noise's seed, and 1 for --exact.
void OndrelFile(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const int noiseBytes = static_cast<int>(state.range(1));
  const std::string data = RandomBytes(kBytes);
  for (auto _ : state) {
    std::string why;
    const double seconds =
        RunCommand(baud, noiseBytes, static_cast<int>(state.range(2)), state.range(3) != 0, data, &why);
    if (seconds < 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    Report(state, seconds, baud);
  }
}
BENCHMARK(OndrelFile)
    ->ArgNames({"baud", "noise_bytes", "seed", "exact"})
    ->Args({19200, 0, 1, 0})
    ->Args({19200, 0, 1, 1})
    ->Args({19200, 10000, 1, 0})
    ->Args({19200, 10000, 2, 0})
    ->Args({19200, 1000, 1, 0})
    ->Args({19200, 1000, 2, 0})
    ->Args({115200, 0, 1, 0})
    ->Args({115200, 0, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A one-byte file on an unpaced cable: how long a small file costs, start-up and goodbye included.
void OndrelOneByte(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    const double seconds = RunCommand(0, 0, 1, state.range(0) != 0, "x", &why);
    if (seconds < 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
  }
}
BENCHMARK(OndrelOneByte)
    ->ArgName("exact")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// `ondrel get` of the 60 KB file from `ondrel serve` on the other end: the seconds from the caller's start to
// its exit (the serving end already waiting, as it always is), request and goodbye included.
void OndrelServeGet(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const std::string data = RandomBytes(kBytes);
  const std::string cli = ONDREL_CLI_PATH;
  for (auto _ : state) {
    Cable cable(baud);
    const std::string dir = cable.dir.path, served = dir + "/served", here = dir + "/here";
    std::filesystem::create_directory(served);
    std::filesystem::create_directory(here);
    std::ofstream(served + "/one.bin", std::ios::binary) << data;
    const std::string rate = std::to_string(baud);
    const pid_t server = Spawn({cli, "serve", "--port", "2", "--speed", rate, served}, dir + "/serve.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point start = Clock::now();
    const std::string wanted = "one.bin";
    const pid_t caller = Spawn({cli, "get", "--port", "1", "--speed", rate, wanted}, dir + "/get.log", here);
    int callerStatus = 0, serverStatus = 0;
    waitpid(caller, &callerStatus, 0);
    const double seconds = SecondsSince(start);
    kill(server, SIGTERM);
    waitpid(server, &serverStatus, 0);
    if (callerStatus != 0 || ReadFile(here + "/one.bin") != data) {
      state.SkipWithError(
          ("the file did not arrive: " + ReadFile(dir + "/get.log") + ReadFile(dir + "/serve.log")).c_str());
      break;
    }
    Report(state, seconds, baud);
  }
}
BENCHMARK(OndrelServeGet)->Arg(19200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A 600 KB file whose first half a transfer cut off left in the receiving folder (as .NAME.partial with the
// file's modification time, as a cut leaves it): the seconds from the sender's start until both ends have
// exited, going on from the half (resume 1) or starting over (--no-resume, resume 0).
void OndrelFinishCutFile(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const bool resume = state.range(1) != 0;
  const std::string data = RandomBytes(10 * kBytes);
  const std::string cli = ONDREL_CLI_PATH;
  for (auto _ : state) {
    Cable cable(baud);
    const std::string dir = cable.dir.path, file = dir + "/big.bin", incoming = dir + "/incoming";
    std::ofstream(file, std::ios::binary) << data;
    std::filesystem::create_directory(incoming);
    const std::string partial = incoming + "/.big.bin.partial";
    std::ofstream(partial, std::ios::binary) << data.substr(0, data.size() / 2);
    struct stat st {};
    stat(file.c_str(), &st);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, partial.c_str(), times, 0);
    const std::string rate = std::to_string(baud);
    std::vector<std::string> receive = {cli, "receive", "--port", "2", "--speed", rate};
    std::vector<std::string> send = {cli, "send", "--port", "1", "--speed", rate};
    if (!resume) {
      receive.push_back("--no-resume");
      send.push_back("--no-resume");
    }
    receive.push_back(incoming);
    send.push_back(file);
    const pid_t receiver = Spawn(receive, dir + "/receive.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point start = Clock::now();
    const pid_t sender = Spawn(send, dir + "/send.log");
    int senderStatus = 0, receiverStatus = 0;
    waitpid(sender, &senderStatus, 0);
    waitpid(receiver, &receiverStatus, 0);
    const double seconds = SecondsSince(start);
    const std::string said = ReadFile(dir + "/send.log");
    if (senderStatus != 0 || receiverStatus != 0 || ReadFile(incoming + "/big.bin") != data ||
        (said.find("resuming") != std::string::npos) != resume) {
      state.SkipWithError(
          ("the file did not arrive as expected: " + said + ReadFile(dir + "/receive.log")).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
  }
}
BENCHMARK(OndrelFinishCutFile)
    ->ArgNames({"baud", "resume"})
    ->Args({19200, 1})
    ->Args({19200, 0})
    ->Args({115200, 1})
    ->Args({115200, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
