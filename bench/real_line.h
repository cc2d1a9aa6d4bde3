// What the benchmarks on real ttys in real time share: two engines in two threads, each on its own system
// event loop, joined by the null-modem tool (or by whatever the port directory names), sending bulk of
// 1024-byte packets; the CPU time of each end's thread and the wall time of each delivery.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/frmOnd.h"

namespace ondrel::bench {

constexpr int kPayloadBytes = 1024;

// Times the calling thread has slept and been woken (voluntary context switches).
long ThreadWakeUps();
// The calling thread's own CPU time (CLOCK_THREAD_CPUTIME_ID), and the part of it spent in the kernel.
double ThreadCpuSeconds();
double ThreadSystemSeconds();

// The calling thread's time on a CPU as the kernel's task clock counts it (a perf software event: from the
// moment the thread is switched in to the moment it is switched out). On a virtual machine the scheduler's
// own account (ThreadCpuSeconds) can also charge a thread for time around its wake-ups that it did not run:
// a loop that does nothing but sleep 2 ms at a time is charged several times more by it than by the task
// clock, while pure computation reads the same on both. Negative when the event cannot be opened.
class ThreadTaskClock {
 public:
  ThreadTaskClock();
  ~ThreadTaskClock();
  ThreadTaskClock(const ThreadTaskClock&) = delete;
  ThreadTaskClock& operator=(const ThreadTaskClock&) = delete;
  double Seconds() const;

 private:
  int m_fd = -1;
};

// What one wake-up costs a thread that does nothing else: it sleeps `sleepNs` at a time, `count` times.
struct WakeUpCost {
  double threadCpuUs = 0;  // per wake-up, by ThreadCpuSeconds
  double taskClockUs = 0;  // per wake-up, by ThreadTaskClock (negative when unavailable)
};
WakeUpCost MeasureIdleWakeUps(int64_t sleepNs, int count);
double WallSeconds();
// "load average 1.00 0.50 0.25", to print beside figures that other work on the machine can sway.
std::string LoadAverage();

// `count` packets of kPayloadBytes random bytes, the same for the same seed.
std::vector<std::string> Packets(size_t count, uint64_t seed);

// A temporary port directory, removed at the end.
struct PortDir {
  PortDir();
  ~PortDir();
  PortDir(const PortDir&) = delete;
  PortDir& operator=(const PortDir&) = delete;
  std::string path;
};

// The null-modem tool as a child process, its ends linked as `a` and `b` in `dir`, paced at `baud` bit/s (0:
// unpaced) and handing bytes over through a receive FIFO of `fifo` bytes, with `more` options of the tool
// (such as its noise), until destroyed.
class NullModem {
 public:
  NullModem(const std::string& tool, const std::string& dir, int baud, const std::string& a = "COM1",
            const std::string& b = "COM2", int fifo = 1, const std::vector<std::string>& more = {});
  ~NullModem();
  NullModem(const NullModem&) = delete;
  NullModem& operator=(const NullModem&) = delete;
  bool Ready() const { return m_ready; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
};

struct EndResult {
  double cpuSeconds = 0;
  double systemSeconds = 0;
  double taskClockSeconds = 0;  // negative when the task clock is unavailable
  long wakeUps = 0;
  std::vector<double> deliveredAt;  // wall seconds
  std::string error;
};

// One end in its own thread with its own loop, on port `port` of the port directory `dir`: connects, sends
// its packets (taking what arrives between calls), takes packets until `expected` have arrived, waits until
// its own frames are acknowledged and its delayed ACK has gone, then disconnects. The CPU time and wake-ups
// count from the moment both ends are connected (`connected` reaches 2) to the end of the transfer.
void RunEnd(const std::string& dir, int16_t port, int32_t speed, const std::vector<std::string>& packets,
            size_t expected, std::atomic<int>& connected, EndResult& result, link::EngineOptions options);

// Payload bytes per second between the fourth delivery and the last, as link_bench measures it.
double Rate(const std::vector<double>& at);

}  // namespace ondrel::bench
