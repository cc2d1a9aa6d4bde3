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
//
// Compare/<line>/<system>: one file over the same paced cable with the same seeded noise, by ondrel as it
// runs by default, `ondrel --no-layer`, `ondrel --exact`, ZMODEM (lrzsz's sz/rz) and Kermit (C-Kermit),
// each end run as a user would. The lines: clean at 19200 and 115200 bit/s, one flipped bit per 10,000,
// 1,000 and 100 bytes, one byte in 10,000 lost, and a long line (0.25 s each way) at 115200; the figure is
// the same share of the line as above. Every run is cut off after 200 s; a run cut off, an end that fails or
// a file that arrives different reports a share of 0 and says which in its label. bench/plot_compare.py
// draws the JSON output as two plots.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// What the cable does to the bytes besides pacing them, in both directions: the share of bytes given a
// flipped bit and of bytes lost, from a generator with this seed, and the delay of every byte.
struct Noise {
  double corrupt = 0;
  double drop = 0;
  int latencyMs = 0;
  int seed = 1;

  std::vector<std::string> Args() const {
    std::vector<std::string> args;
    auto probability = [&](const char* option, double p) {
      if (p <= 0) return;
      char text[32];
      std::snprintf(text, sizeof text, "%.9f", p);
      args.insert(args.end(), {option, text});
    };
    probability("--corrupt", corrupt);
    probability("--drop", drop);
    if (latencyMs > 0) args.insert(args.end(), {"--latency", std::to_string(latencyMs)});
    if (!args.empty()) args.insert(args.end(), {"--seed", std::to_string(seed)});
    return args;
  }
};

// The null-modem tool paced at baud (0: unpaced) with that noise, its ends ports 1 and 2 of a private port
// directory for the servers started after it.
struct Cable {
  Cable(int baud, int noiseBytes = 0, int seed = 1)
      : Cable(baud, Noise{noiseBytes > 0 ? 1.0 / noiseBytes : 0, 0, 0, seed}) {}
  Cable(int baud, const Noise& noise)
      : nullModem(ONDREL_NULLMODEM_PATH, dir.path, baud, "COM1", "COM2", 1, noise.Args()) {
    setenv("ONDREL_PORT_DIR", dir.path.c_str(), 1);
  }
  std::string PathA() const { return dir.path + "/COM1"; }
  std::string PathB() const { return dir.path + "/COM2"; }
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts a program in a process group of its own (so that it and whatever it starts, such as ondrel's
// server, can be stopped together), its standard error into errPath; with `line`, its standard input and
// output are that serial line, as ZMODEM programs expect, else with `outputToLog` its standard output goes
// to errPath too. Looks the program up in PATH.
pid_t Spawn(const std::vector<std::string>& args, const std::string& errPath, const std::string& cwd = "",
            const std::string& line = "", bool outputToLog = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!line.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, line.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (line.empty() && outputToLog) posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// How two ends ran: the seconds from the sender's start until both had exited (or until they were stopped),
// and each one's wait status.
struct Ends {
  double seconds = 0;
  double senderSeconds = 0;  // until the sender alone had exited
  bool cutOff = false;       // still running at the limit, and stopped
  int senderStatus = -1;
  int receiverStatus = -1;
  bool Succeeded() const { return !cutOff && senderStatus == 0 && receiverStatus == 0; }
};

constexpr double kRunLimitSeconds = 200;

// Waits for the two ends started at `start` (either pid may be -1: it failed to start), at most `limit`
// seconds from then; stops whatever still runs at the limit, its process group with it, by SIGTERM and
// then, 5 s later, SIGKILL.
Ends WaitForEnds(pid_t sender, pid_t receiver, Clock::time_point start, double limit = kRunLimitSeconds) {
  Ends ends;
  bool senderDone = sender < 0, receiverDone = receiver < 0;
  auto reap = [](pid_t pid, bool* done, int* status, int options) {
    if (*done) return;
    const pid_t got = waitpid(pid, status, options);
    if (got == pid || (got < 0 && errno != EINTR)) *done = true;
  };
  while (!(senderDone && receiverDone) && SecondsSince(start) < limit) {
    reap(sender, &senderDone, &ends.senderStatus, WNOHANG);
    if (senderDone && ends.senderSeconds == 0) ends.senderSeconds = SecondsSince(start);
    reap(receiver, &receiverDone, &ends.receiverStatus, WNOHANG);
    if (!(senderDone && receiverDone)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ends.seconds = SecondsSince(start);
  if (senderDone && receiverDone) return ends;
  ends.cutOff = true;
  for (int signal : {SIGTERM, SIGKILL}) {
    if (!senderDone) killpg(sender, signal);
    if (!receiverDone) killpg(receiver, signal);
    const Clock::time_point stopped = Clock::now();
    while (!(senderDone && receiverDone) && SecondsSince(stopped) < 5) {
      reap(sender, &senderDone, &ends.senderStatus, WNOHANG);
      reap(receiver, &receiverDone, &ends.receiverStatus, WNOHANG);
      if (!(senderDone && receiverDone)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  reap(sender, &senderDone, &ends.senderStatus, 0);
  reap(receiver, &receiverDone, &ends.receiverStatus, 0);
  return ends;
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
  const Ends ends = WaitForEnds(sender, receiver, start);
  if (!ends.Succeeded() || ReadFile(incoming + "/one.bin") != data) {
    *why = std::string(ends.cutOff ? "cut off at the time limit; " : "") +
           "the file did not arrive: " + ReadFile(dir + "/send.log") + ReadFile(dir + "/receive.log");
    return -1;
  }
  return ends.seconds;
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

// ---------------------------------------------------------------------------------------------------------------
// Compare/<line>/<system>

struct CompareLine {
  const char* name;
  int baud;
  size_t bytes;
  Noise noise;
};

// The noise rows keep their file small enough that the slowest system still ends well inside the limit.
// The delay-*-200k rows are the delay plot's (a smaller file than the 600 KB row, so that three delays cost
// what one 600 KB run does).
const CompareLine kCompareLines[] = {
    {"clean-19200", 19200, kBytes, {}},
    {"clean-115200", 115200, kBytes, {}},
    {"flip-1e-4", 19200, kBytes, {.corrupt = 0.0001}},
    {"flip-1e-3", 19200, kBytes / 2, {.corrupt = 0.001}},
    {"flip-1e-2", 19200, kBytes / 6, {.corrupt = 0.01}},
    {"drop-1e-4", 19200, kBytes, {.drop = 0.0001}},
    {"delay-250ms-600k", 115200, 10 * kBytes, {.latencyMs = 250}},
    {"delay-0ms-200k", 115200, 200 * 1024, {}},
    {"delay-50ms-200k", 115200, 200 * 1024, {.latencyMs = 50}},
    {"delay-250ms-200k", 115200, 200 * 1024, {.latencyMs = 250}},
};

enum class System { Ondrel, NoLayer, Exact, Zmodem, Kermit };

struct CompareSystem {
  const char* name;
  System system;
};

const CompareSystem kCompareSystems[] = {
    {"ondrel", System::Ondrel}, {"no-layer", System::NoLayer}, {"exact", System::Exact},
    {"zmodem", System::Zmodem}, {"kermit", System::Kermit},
};

// The two command lines (receiver, sender) of a system; the receiver runs in `incoming`.
struct Commands {
  std::vector<std::string> receive;
  std::vector<std::string> send;
  std::string receiveLine;  // the serial line as standard input and output, for ZMODEM
  std::string sendLine;
};

Commands CommandsOf(System system, const Cable& cable, int baud, const std::string& file,
                    const std::string& incoming) {
  const std::string rate = std::to_string(baud);
  switch (system) {
    case System::Zmodem:
      // Binary, and overwrite: the folder is new, but a leftover must not turn the run into a refusal.
      return {{"rz", "-b", "-y"}, {"sz", "-b", file}, cable.PathB(), cable.PathA()};
    case System::Kermit: {
      // No init file; a pseudo-terminal has no carrier and no flow control to wait for. The rest is
      // C-Kermit's own choice of packet length, window and prefixing.
      const std::vector<std::string> common = {"kermit", "-Y", "-C", "set carrier-watch off, set flow none"};
      Commands c;
      c.receive = common;
      c.receive.insert(c.receive.end(), {"-l", cable.PathB(), "-b", rate, "-i", "-r"});
      c.send = common;
      c.send.insert(c.send.end(), {"-l", cable.PathA(), "-b", rate, "-i", "-s", file});
      return c;
    }
    default:
      break;
  }
  const char* other = std::getenv("ONDREL_CLI");
  const std::string cli = other && *other ? other : ONDREL_CLI_PATH;
  Commands c;
  c.receive = {cli, "receive", "--port", "2", "--speed", rate, "--quiet"};
  c.send = {cli, "send", "--port", "1", "--speed", rate, "--quiet"};
  const char* flag = system == System::NoLayer ? "--no-layer" : system == System::Exact ? "--exact" : nullptr;
  if (flag) {
    c.receive.push_back(flag);
    c.send.push_back(flag);
  }
  c.receive.push_back(incoming);
  c.send.push_back(file);
  return c;
}

std::string Status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "not reaped";
}

// The last line of a log that says something, for a label.
std::string LastWords(const std::string& log) {
  std::string text = log;
  std::replace(text.begin(), text.end(), '\r', '\n');
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t start = text.find_last_of('\n');
  text = start == std::string::npos ? text : text.substr(start + 1);
  return text.size() > 160 ? text.substr(0, 160) : text;
}

// The bytes in the receiving folder, under any name: a cut-off run shows how far it came, in the file or
// in what the receiver keeps for a resumption.
size_t BytesIn(const std::string& folder) {
  size_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) total += static_cast<size_t>(entry.file_size(error));
  }
  return total;
}

void Compare(benchmark::State& state, const CompareLine& line, const CompareSystem& system) {
  const std::string data = RandomBytes(line.bytes);
  for (auto _ : state) {
    Cable cable(line.baud, line.noise);
    if (!cable.nullModem.Ready()) {
      state.SkipWithError("the null-modem tool did not start");
      break;
    }
    const std::string dir = cable.dir.path, file = dir + "/one.bin", incoming = dir + "/incoming";
    std::ofstream(file, std::ios::binary) << data;
    std::filesystem::create_directory(incoming);
    const Commands commands = CommandsOf(system.system, cable, line.baud, file, incoming);
    const pid_t receiver =
        Spawn(commands.receive, dir + "/receive.log", incoming, commands.receiveLine, true);
    // The receiver is waiting when the sender starts, as a user would start them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point start = Clock::now();
    const pid_t sender = Spawn(commands.send, dir + "/send.log", "", commands.sendLine, true);
    const Ends ends = WaitForEnds(sender, receiver, start);
    const std::string sendLog = ReadFile(dir + "/send.log"), receiveLog = ReadFile(dir + "/receive.log");
    if (system.system == System::NoLayer && !ends.cutOff &&
        (sendLog + receiveLog).find("--no-layer") != std::string::npos) {
      state.SkipWithError("this ondrel refuses --no-layer; the column waits for the link layer");
      break;
    }
    if (receiver < 0 || sender < 0) {
      state.SkipWithError(
          ("cannot start " + (receiver < 0 ? commands.receive[0] : commands.send[0])).c_str());
      break;
    }
    const std::string received = ReadFile(incoming + "/one.bin");
    std::string failure;
    if (ends.cutOff) {
      failure = "cut off after " + std::to_string(static_cast<int>(kRunLimitSeconds)) + " s with " +
                std::to_string(BytesIn(incoming)) + " bytes received";
    } else if (!ends.Succeeded()) {
      failure = "sender " + Status(ends.senderStatus) + ", receiver " + Status(ends.receiverStatus) + ": " +
                LastWords(sendLog) + " / " + LastWords(receiveLog);
    } else if (received != data) {
      failure = "the file arrived different (" + std::to_string(received.size()) + " bytes)";
    }
    const bool ok = failure.empty();
    state.SetIterationTime(ends.seconds);
    state.counters["efficiency"] =
        ok ? static_cast<double>(line.bytes) / ends.seconds / (line.baud / 10.0) : 0.0;
    state.counters["seconds"] = ends.seconds;
    // ZMODEM's receiver waits up to 30 s for the sender's last "OO", which sz flushes away on a
    // pseudo-terminal as it exits (tcdrain there does not wait for the cable to take the bytes, as a UART's
    // does): the share by the sender's exit shows the transfer without that wait.
    state.counters["efficiency_by_sender"] =
        ok && ends.senderSeconds > 0
            ? static_cast<double>(line.bytes) / ends.senderSeconds / (line.baud / 10.0)
            : 0.0;
    state.counters["ok"] = ok ? 1 : 0;
    state.counters["bytes"] = static_cast<double>(line.bytes);
    state.counters["received_bytes"] = static_cast<double>(BytesIn(incoming));
    state.counters["baud"] = line.baud;
    state.counters["corrupt"] = line.noise.corrupt;
    state.counters["drop"] = line.noise.drop;
    state.counters["latency_ms"] = line.noise.latencyMs;
    state.SetLabel(ok ? system.name : std::string(system.name) + " FAILED: " + failure);
  }
}

// Compare/<line>/<system>, line by line, so that a filter can pick a row, a column or one run.
[[maybe_unused]] const bool kCompareRegistered = [] {
  for (const CompareLine& line : kCompareLines) {
    for (const CompareSystem& system : kCompareSystems) {
      const std::string name = std::string("Compare/") + line.name + "/" + system.name;
      benchmark::RegisterBenchmark(name.c_str(), Compare, line, system)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  }
  return true;
}();

}  // namespace
