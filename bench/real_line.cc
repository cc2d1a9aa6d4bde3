/*
 * Gives the real-line benchmarks their measures and their fixtures: per-thread CPU clocks,
 * voluntary context switches and a perf task clock, plus random packets, a temporary port
 * directory and the null-modem tool as a child process. The PortDir must exist first, because the
 * NullModem links its ends inside it. The NullModem must print its ready line before any RunEnd
 * opens a port. RunEnd threads share the `connected` counter, and each end starts counting only
 * once the counter reaches 2, so the figures cover the transfer alone.
 */
#include "real_line.h"

#include <linux/perf_event.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#include "platform/runtime/descriptors.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/status_window.h"
#include "serial/port_comm.h"
#include "sim/in_process.h"

namespace ondrel::bench {

using platform::kNsPerMs;
using platform::kNsPerSecond;

long ThreadWakeUps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  // ru_nvcsw counts every time the thread blocked and was switched out since it started, so
  // callers take the difference of two readings.
  return usage.ru_nvcsw;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ThreadSystemSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

ThreadTaskClock::ThreadTaskClock() {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  // This thread only (pid 0), on whichever CPU it runs.
  m_fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

ThreadTaskClock::~ThreadTaskClock() {
  if (m_fd >= 0) close(m_fd);
}

double ThreadTaskClock::Seconds() const {
  uint64_t ns = 0;
  // With no read_format flags the counter reads as one 64-bit nanosecond count; a failed open or a
  // short read gives -1.
  if (m_fd < 0 || read(m_fd, &ns, sizeof ns) != static_cast<ssize_t>(sizeof ns)) return -1;
  return static_cast<double>(ns) / 1e9;
}

WakeUpCost MeasureIdleWakeUps(int64_t sleepNs, int count) {
  ThreadTaskClock taskClock;
  const double cpu0 = ThreadCpuSeconds(), task0 = taskClock.Seconds();
  // Splits the nanoseconds into seconds and remainder: 1,500,000,000 becomes {1, 500000000}, and
  // 2,000,000 becomes {0, 2000000}.
  const timespec pause{sleepNs / kNsPerSecond, sleepNs % kNsPerSecond};
  for (int i = 0; i < count; ++i) nanosleep(&pause, nullptr);
  const double cpu = ThreadCpuSeconds() - cpu0, task = taskClock.Seconds() - task0;
  // Microseconds per wake-up; the task-clock figure is -1 when the perf event could not be opened
  // at the start.
  return {1e6 * cpu / count, task0 < 0 ? -1 : 1e6 * task / count};
}

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "load average unknown";
  char text[64];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> Packets(size_t count, uint64_t seed) {
  // A fixed seed gives the same sequence each run, so runs stay comparable; each byte takes the
  // low 8 bits of its own 64-bit draw.
  std::mt19937_64 random(seed);
  std::vector<std::string> packets(count, std::string(kPayloadBytes, '\0'));
  for (auto& p : packets) {
    for (char& c : p) c = static_cast<char>(random() & 0xFF);
  }
  return packets;
}

PortDir::PortDir() {
  char pattern[] = "/tmp/ondrel-realline-XXXXXX";
  // mkdtemp fills in the XXXXXX of the local buffer in place; `path` keeps a copy of the result.
  path = mkdtemp(pattern);
}

PortDir::~PortDir() {
  std::filesystem::remove_all(path);
}

NullModem::NullModem(const std::string& tool, const std::string& dir, int baud, const std::string& a,
                     const std::string& b, int fifo, const std::vector<std::string>& more) {
  int out[2];
  if (pipe(out) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    // The child's stdout becomes the pipe, so the parent can read the tool's ready line.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    platform::CloseOnExecFrom(3);
    std::vector<std::string> args = {tool, "--link-a", dir + "/" + a, "--link-b", dir + "/" + b};
    if (baud > 0) {
      args.push_back("--baud");
      args.push_back(std::to_string(baud));
    }
    if (fifo > 1) {
      args.push_back("--fifo");
      args.push_back(std::to_string(fifo));
    }
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    // execv returns only on failure; _exit ends the child without running the parent's exit
    // handlers or flushing its copied stdio buffers.
    _exit(127);
  }
  // With the write end closed here, a child that dies before printing gives EOF, so the line stays
  // short and m_ready stays false.
  close(out[1]);
  // Wait for "ready A B".
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // A prefix test: the line must start with "ready".
  m_ready = line.rfind("ready", 0) == 0;
}

NullModem::~NullModem() {
  // m_pid stays -1 when pipe or fork failed, so no process is signalled; waitpid reaps the child.
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
}

void RunEnd(const std::string& dir, int16_t port, int32_t speed, const std::vector<std::string>& packets,
            size_t expected, std::atomic<int>& connected, EndResult& result, link::EngineOptions options) {
  auto loop = platform::EventLoop::CreateSystem();
  serial::PortComm comm(*loop, serial::PortMap(dir));
  platform::HeadlessStatusWindow window;
  link::frmOnd engine(*loop, comm, window, options);
  auto collect = [&] {
    // Drains every packet ready now, keeping only its arrival time; an empty string means none is
    // left.
    for (std::string p = engine.GetPacket(); !p.empty(); p = engine.GetPacket()) {
      result.deliveredAt.push_back(WallSeconds());
    }
  };
  try {
    engine.LetPort(port);
    engine.LetSpeed(speed);
    engine.LetTimeOut(30);
    sim::InProcess(engine).ConnectDirect();
    ++connected;
    // Both ends up before the transfer, so that the figures hold the transfer only.
    while (connected < 2) loop->WaitUntil(loop->NowNs() + 10 * kNsPerMs);
    ThreadTaskClock taskClock;
    const double cpu0 = ThreadCpuSeconds(), system0 = ThreadSystemSeconds(), task0 = taskClock.Seconds();
    const long wake0 = ThreadWakeUps();
    // Only the sending end has packets; between sends it also takes what has arrived.
    for (const auto& p : packets) {
      sim::InProcess(engine).SendPacket(p);
      collect();
    }
    while (result.deliveredAt.size() < expected) {
      loop->WaitUntil(loop->NowNs() + kNsPerSecond);
      collect();
    }
    // Caps the wait for acknowledgements at 30 s, so a peer that has gone away cannot hold the
    // thread.
    const int64_t limitNs = loop->NowNs() + 30 * kNsPerSecond;
    while ((engine.SendCount() > 0 || engine.AckTimerEnabled()) && loop->NowNs() < limitNs) {
      loop->WaitUntil(loop->NowNs() + kNsPerSecond);
    }
    result.cpuSeconds = ThreadCpuSeconds() - cpu0;
    result.systemSeconds = ThreadSystemSeconds() - system0;
    result.taskClockSeconds = task0 < 0 ? -1 : taskClock.Seconds() - task0;
    result.wakeUps = ThreadWakeUps() - wake0;
    sim::InProcess(engine).Disconnect();
  } catch (const platform::AutomationError& e) {
    result.error = e.description();
    // The increment also ends the other end's wait for `connected` to reach 2, and the caller's
    // wait too.
    ++connected;
  }
}

double Rate(const std::vector<double>& at) {
  // Leaves out the first four deliveries, where start-up counts. With 40 deliveries, 36 × 1024 =
  // 36864 bytes are divided by the time from the fourth delivery to the fortieth.
  return static_cast<double>((at.size() - 4) * kPayloadBytes) / (at.back() - at[3]);
}

}  // namespace ondrel::bench
