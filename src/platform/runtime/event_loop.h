// The event loop of one thread: file-descriptor readiness, deadlines, and callbacks posted from other
// threads.
//
// Handlers never wait in the loop themselves; a modal dialog may run a pass of its own, so every entry point
// is re-entrant, and a nested pass only runs events that are ready when it starts. Work that waits for what a
// pass may bring (the link engine's calls answered later) is looked at by a check after every pass.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/clock.h"

namespace ondrel::platform {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

class EventLoop {
 public:
  using Callback = std::function<void()>;
  using FdHandler = std::function<void(short revents)>;

  // A loop on the host's monotonic clock: waits sleep in poll().
  static std::unique_ptr<EventLoop> CreateSystem();
  // A loop on simulated time starting at startNs: when nothing is ready, the clock jumps to the next
  // deadline.
  static std::unique_ptr<EventLoop> CreateVirtual(int64_t startNs = 0);

  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  const Clock& clock() const { return *m_clock; }
  int64_t NowNs() const { return m_clock->NowNs(); }
  // Only for a virtual loop: move simulated time forward (never back).
  void AdvanceVirtualTime(int64_t ns);
  // Only for a virtual loop: every read of the clock moves it on by ns (see VirtualClock::SetReadStep).
  void SetVirtualReadStep(int64_t ns);

  // Readiness handlers. events is a poll() mask (POLLIN, POLLOUT); the handler gets the revents.
  uint64_t WatchFd(int fd, short events, FdHandler handler);
  void SetFdEvents(uint64_t watchId, short events);
  void UnwatchFd(uint64_t watchId);

  // A source whose events a descriptor alone does not show: a window toolkit reads its display connection
  // into a queue of its own, and draws only when asked. dispatch runs in every pass before the loop would
  // sleep; it handles what is queued, flushes what is to be drawn, and returns true when it handled anything.
  uint64_t AddPendingSource(std::function<bool()> dispatch);
  void RemovePendingSource(uint64_t sourceId);

  // Checks: run after every pass (each WaitUntil, and ProcessPendingEvents), in the order they were added, to
  // look at what the pass may have changed. A check schedules its own wake-up (CallAt) when it waits for a
  // time rather than an event.
  uint64_t AddCheck(Callback check);
  void RemoveCheck(uint64_t checkId);

  // One-shot callbacks. Equal deadlines run in the order they were scheduled.
  uint64_t CallAt(int64_t deadlineNs, Callback callback);
  uint64_t CallAfter(int64_t delayNs, Callback callback) {
    return CallAt(NowNs() + delayNs, std::move(callback));
  }
  void Cancel(uint64_t callId);
  // Earliest scheduled deadline, or kNever.
  int64_t NextDeadline() const;

  // Thread-safe: runs callback on the loop's thread at its next pass and wakes a sleeping wait.
  void Post(Callback callback);

  // Runs every event that is ready now (ready descriptors, due callbacks, posted callbacks) without sleeping.
  // Returns true when anything ran.
  bool ProcessPendingEvents();

  // Sleeps until an event is ready or deadlineNs is reached, then runs what is ready. Returns when something
  // ran or the deadline has passed. On a virtual loop with nothing ready, the clock jumps to the next
  // deadline; a virtual loop with nothing scheduled and no deadline throws std::logic_error rather than hang.
  void WaitUntil(int64_t deadlineNs);

  // Runs until done() holds (tested after every pass) or Stop() is called.
  void RunUntil(const std::function<bool()>& done);
  void Run();
  void Stop() { m_stopped = true; }

 private:
  explicit EventLoop(std::unique_ptr<Clock> clock, VirtualClock* virt);
  bool RunDueCallbacks();
  bool RunPosted();
  // Polls the watched descriptors, waiting up to timeoutNs (-1: no limit), and runs the handlers of the
  // ready ones.
  bool PollFds(int64_t timeoutNs);
  bool RunReady(const std::vector<pollfd>& fds, const std::vector<uint64_t>& ids);
  bool PostedWaiting();
  bool RunPendingSources();
  // One pass over what is ready now, without the checks.
  bool RunReadyEvents();
  // WaitUntil's pass, without the checks.
  void Pass(int64_t deadlineNs);
  void RunChecks();

  struct Watch {
    int fd;
    short events;
    std::shared_ptr<FdHandler> handler;
  };
  struct Scheduled {
    uint64_t id;
    Callback callback;
  };

  std::unique_ptr<Clock> m_clock;
  VirtualClock* m_virtual;
  int m_wakeFd = -1;
  uint64_t m_nextId = 1;
  std::map<uint64_t, Watch> m_watches;
  std::map<uint64_t, std::shared_ptr<std::function<bool()>>> m_pendingSources;
  std::map<uint64_t, std::shared_ptr<Callback>> m_checks;
  std::map<std::pair<int64_t, uint64_t>, Scheduled> m_scheduled;  // (deadline, id) -> callback
  std::map<uint64_t, int64_t> m_deadlineOf;                       // id -> deadline
  struct PollSet {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;  // the watch of each entry after the wake-up descriptor's
  };
  PollSet m_pollSet;
  std::mutex m_postMutex;
  std::vector<Callback> m_posted;
  // Whether m_posted may hold callbacks: a pass looks at it without taking the lock.
  std::atomic<bool> m_postedAny{false};
  bool m_stopped = false;
};

// A periodic timer with an interval and an enabled state that ticks on the loop.
class Timer {
 public:
  Timer(EventLoop& loop, int intervalMs, EventLoop::Callback onTick);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Enabling a running timer keeps its current period; disabling stops it.
  void SetEnabled(bool enabled);
  // Enables the timer with a fresh period starting now.
  void Restart();
  // Enables the timer with a fresh period starting delayNs from now: the first tick comes after the delay and
  // one interval, the later ones every interval.
  void RestartAfter(int64_t delayNs);
  bool Enabled() const { return m_callId != 0; }
  void SetInterval(int intervalMs);
  int Interval() const { return m_intervalMs; }
  // Deadline of the next tick, or kNever while disabled.
  int64_t NextTickNs() const { return m_nextNs; }

 private:
  void Schedule(int64_t atNs);
  void Tick();

  EventLoop& m_loop;
  int m_intervalMs;
  EventLoop::Callback m_onTick;
  uint64_t m_callId = 0;
  int64_t m_nextNs = kNever;
};

}  // namespace ondrel::platform
