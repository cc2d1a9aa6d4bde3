#include "platform/runtime/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

namespace ondrel::platform {

std::unique_ptr<EventLoop> EventLoop::CreateSystem() {
  return std::unique_ptr<EventLoop>(new EventLoop(std::make_unique<SystemClock>(), nullptr));
}

std::unique_ptr<EventLoop> EventLoop::CreateVirtual(int64_t startNs) {
  auto clock = std::make_unique<VirtualClock>(startNs);
  VirtualClock* virt = clock.get();
  return std::unique_ptr<EventLoop>(new EventLoop(std::move(clock), virt));
}

EventLoop::EventLoop(std::unique_ptr<Clock> clock, VirtualClock* virt)
    : m_clock(std::move(clock)), m_virtual(virt) {
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) throw std::runtime_error("eventfd failed");
}

EventLoop::~EventLoop() {
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void EventLoop::AdvanceVirtualTime(int64_t ns) {
  if (!m_virtual) throw std::logic_error("AdvanceVirtualTime on a system loop");
  m_virtual->AdvanceTo(ns);
}

void EventLoop::SetVirtualReadStep(int64_t ns) {
  if (!m_virtual) throw std::logic_error("SetVirtualReadStep on a system loop");
  m_virtual->SetReadStep(ns);
}

uint64_t EventLoop::WatchFd(int fd, short events, FdHandler handler) {
  uint64_t id = m_nextId++;
  m_watches.emplace(id, Watch{fd, events, std::make_shared<FdHandler>(std::move(handler))});
  return id;
}

void EventLoop::SetFdEvents(uint64_t watchId, short events) {
  auto it = m_watches.find(watchId);
  if (it != m_watches.end()) it->second.events = events;
}

void EventLoop::UnwatchFd(uint64_t watchId) {
  m_watches.erase(watchId);
}

uint64_t EventLoop::AddPendingSource(std::function<bool()> dispatch) {
  uint64_t id = m_nextId++;
  m_pendingSources.emplace(id, std::make_shared<std::function<bool()>>(std::move(dispatch)));
  return id;
}

void EventLoop::RemovePendingSource(uint64_t sourceId) {
  m_pendingSources.erase(sourceId);
}

bool EventLoop::RunPendingSources() {
  bool ran = false;
  // By id: a dispatch may add or remove sources, or wait in the loop itself.
  std::vector<uint64_t> ids;
  for (auto& entry : m_pendingSources) ids.push_back(entry.first);
  for (uint64_t id : ids) {
    auto it = m_pendingSources.find(id);
    if (it == m_pendingSources.end()) continue;
    auto source = it->second;
    ran |= (*source)();
  }
  return ran;
}

uint64_t EventLoop::CallAt(int64_t deadlineNs, Callback callback) {
  uint64_t id = m_nextId++;
  m_scheduled.emplace(std::make_pair(deadlineNs, id), Scheduled{id, std::move(callback)});
  m_deadlineOf.emplace(id, deadlineNs);
  return id;
}

void EventLoop::Cancel(uint64_t callId) {
  auto it = m_deadlineOf.find(callId);
  if (it == m_deadlineOf.end()) return;
  m_scheduled.erase({it->second, callId});
  m_deadlineOf.erase(it);
}

int64_t EventLoop::NextDeadline() const {
  return m_scheduled.empty() ? kNever : m_scheduled.begin()->first.first;
}

void EventLoop::Post(Callback callback) {
  {
    std::lock_guard<std::mutex> lock(m_postMutex);
    m_posted.push_back(std::move(callback));
    m_postedAny.store(true, std::memory_order_release);
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
}

bool EventLoop::RunPosted() {
  if (!m_postedAny.load(std::memory_order_acquire)) return false;
  std::vector<Callback> batch;
  {
    std::lock_guard<std::mutex> lock(m_postMutex);
    batch.swap(m_posted);
    m_postedAny.store(false, std::memory_order_relaxed);
  }
  for (auto& cb : batch) cb();
  return !batch.empty();
}

bool EventLoop::RunDueCallbacks() {
  // Only what is due now and was scheduled before this pass began, so that a callback that schedules itself
  // for "now" cannot keep the pass going for ever.
  const int64_t now = NowNs();
  const uint64_t lastId = m_nextId - 1;
  bool ran = false;
  for (;;) {
    auto it = m_scheduled.begin();
    while (it != m_scheduled.end() && it->first.first <= now && it->first.second > lastId) ++it;
    if (it == m_scheduled.end() || it->first.first > now) break;
    Callback cb = std::move(it->second.callback);
    m_deadlineOf.erase(it->first.second);
    m_scheduled.erase(it);
    cb();
    ran = true;
  }
  return ran;
}

bool EventLoop::PollFds(int64_t timeoutNs) {
  // The arrays of the last pass are reused, so that a wake-up allocates nothing. A handler that waits in the
  // loop itself finds them taken and makes its own.
  PollSet set = std::move(m_pollSet);
  std::vector<pollfd>& fds = set.fds;
  std::vector<uint64_t>& ids = set.ids;
  fds.clear();
  ids.clear();
  fds.push_back({m_wakeFd, POLLIN, 0});
  ids.push_back(0);
  for (auto& [id, w] : m_watches) {
    if (w.events == 0) continue;
    fds.push_back({w.fd, w.events, 0});
    ids.push_back(id);
  }
  // Nanosecond timeouts: a wait for a few byte times must not grow to a whole millisecond.
  timespec ts{};
  if (timeoutNs >= 0) {
    ts.tv_sec = static_cast<time_t>(timeoutNs / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(timeoutNs % kNsPerSecond);
  }
  int n = ppoll(fds.data(), fds.size(), timeoutNs >= 0 ? &ts : nullptr, nullptr);
  bool ran = false;
  if (n > 0) ran = RunReady(fds, ids);
  m_pollSet = std::move(set);
  return ran;
}

bool EventLoop::RunReady(const std::vector<pollfd>& fds, const std::vector<uint64_t>& ids) {
  bool ran = false;
  if (fds[0].revents) {
    uint64_t count;
    while (read(m_wakeFd, &count, sizeof count) > 0) {
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    auto it = m_watches.find(ids[i]);
    if (it == m_watches.end()) continue;  // unwatched by an earlier handler of this pass
    auto handler = it->second.handler;
    (*handler)(fds[i].revents);
    ran = true;
  }
  return ran;
}

bool EventLoop::RunReadyEvents() {
  bool ran = PollFds(0);
  ran |= RunPosted();
  ran |= RunDueCallbacks();
  ran |= RunPendingSources();
  return ran;
}

bool EventLoop::ProcessPendingEvents() {
  const bool ran = RunReadyEvents();
  RunChecks();
  return ran;
}

uint64_t EventLoop::AddCheck(Callback check) {
  const uint64_t id = m_nextId++;
  m_checks.emplace(id, std::make_shared<Callback>(std::move(check)));
  return id;
}

void EventLoop::RemoveCheck(uint64_t checkId) {
  m_checks.erase(checkId);
}

void EventLoop::RunChecks() {
  if (m_checks.empty()) return;
  // A check may add or remove checks: each runs from its own reference, and one removed meanwhile is skipped.
  std::vector<std::pair<uint64_t, std::shared_ptr<Callback>>> checks(m_checks.begin(), m_checks.end());
  for (auto& [id, check] : checks) {
    if (m_checks.count(id)) (*check)();
  }
}

bool EventLoop::PostedWaiting() {
  return m_postedAny.load(std::memory_order_acquire);
}

void EventLoop::WaitUntil(int64_t deadlineNs) {
  Pass(deadlineNs);
  RunChecks();
}

void EventLoop::Pass(int64_t deadlineNs) {
  if (!m_virtual && m_pendingSources.empty() && NextDeadline() > NowNs() && !PostedWaiting()) {
    // Nothing is due and no source holds events of its own: one poll that waits finds ready descriptors as a
    // poll that does not would, and saves a system call on every wake-up.
    const int64_t now = NowNs();
    if (now >= deadlineNs) {
      RunReadyEvents();
      return;
    }
    const int64_t next = std::min(deadlineNs, NextDeadline());
    PollFds(next == kNever ? -1 : std::max<int64_t>(next - now, 0));
    RunPosted();
    RunDueCallbacks();
    return;
  }
  if (RunReadyEvents()) return;
  const int64_t now = NowNs();
  const int64_t next = std::min(deadlineNs, NextDeadline());
  if (m_virtual) {
    if (next == kNever)
      throw std::logic_error("virtual event loop would wait for ever: nothing is scheduled");
    m_virtual->AdvanceTo(next);
    RunReadyEvents();
    return;
  }
  if (now >= deadlineNs) return;
  PollFds(next == kNever ? -1 : std::max<int64_t>(next - now, 0));
  RunPosted();
  RunDueCallbacks();
  RunPendingSources();
}

void EventLoop::RunUntil(const std::function<bool()>& done) {
  m_stopped = false;
  while (!m_stopped && !done()) WaitUntil(kNever);
}

void EventLoop::Run() {
  RunUntil([] { return false; });
}

Timer::Timer(EventLoop& loop, int intervalMs, EventLoop::Callback onTick)
    : m_loop(loop), m_intervalMs(intervalMs), m_onTick(std::move(onTick)) {}

Timer::~Timer() {
  SetEnabled(false);
}

void Timer::Schedule(int64_t atNs) {
  m_nextNs = atNs;
  m_callId = m_loop.CallAt(atNs, [this] { Tick(); });
}

void Timer::SetEnabled(bool enabled) {
  if (enabled == Enabled()) return;
  if (enabled) {
    Schedule(m_loop.NowNs() + static_cast<int64_t>(m_intervalMs) * kNsPerMs);
  } else {
    m_loop.Cancel(m_callId);
    m_callId = 0;
    m_nextNs = kNever;
  }
}

void Timer::Restart() {
  SetEnabled(false);
  SetEnabled(true);
}

void Timer::RestartAfter(int64_t delayNs) {
  SetEnabled(false);
  Schedule(m_loop.NowNs() + delayNs + static_cast<int64_t>(m_intervalMs) * kNsPerMs);
}

void Timer::SetInterval(int intervalMs) {
  m_intervalMs = intervalMs;
  if (Enabled()) Restart();
}

void Timer::Tick() {
  // The next period starts at this tick, before the handler runs, so that the handler may disable the timer.
  Schedule(m_loop.NowNs() + static_cast<int64_t>(m_intervalMs) * kNsPerMs);
  m_onTick();
}

}  // namespace ondrel::platform
