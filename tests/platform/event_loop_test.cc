#include "platform/runtime/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/clock.h"
#include "support/awaiting.h"

namespace ondrel::platform {
namespace {

using testing::Await;
using testing::SleepingIn;

constexpr int64_t kSecond = kNsPerSecond;
constexpr int64_t kMs = kNsPerMs;

// Whether the loop running on thread loopTask (its gettid()) sleeps in its wait for events, so that what
// another thread does next has to wake it.
bool LoopAsleep(pid_t loopTask) {
  return SleepingIn(loopTask) == SYS_ppoll;
}

// The link engine's three timer periods: an hour of them is what a dead link costs in retransmissions and
// enquiries.
TEST(EventLoopVirtual, AnHourOfTimerTicksRunsOnSimulatedTime) {
  auto loop = EventLoop::CreateVirtual();
  struct Ticks {
    int count = 0;
    bool onPeriod = true;  // every tick fell exactly on a multiple of the period
  };
  Ticks ack, enq, frame;
  auto counter = [&](Ticks& t, int periodMs) {
    return [&t, periodMs, &loop] {
      ++t.count;
      if (loop->NowNs() != static_cast<int64_t>(t.count) * periodMs * kMs) t.onPeriod = false;
    };
  };
  Timer tmrACK(*loop, 1000, counter(ack, 1000));
  Timer tmrENQ(*loop, 3000, counter(enq, 3000));
  Timer tmrFrame(*loop, 10000, counter(frame, 10000));
  tmrACK.SetEnabled(true);
  tmrENQ.SetEnabled(true);
  tmrFrame.SetEnabled(true);

  int passes = 0;
  loop->RunUntil([&] {
    ++passes;
    return loop->NowNs() >= 3600 * kSecond;
  });

  EXPECT_EQ(loop->NowNs(), 3600 * kSecond);
  EXPECT_EQ(ack.count, 3600);
  EXPECT_EQ(enq.count, 1200);
  EXPECT_EQ(frame.count, 360);
  EXPECT_TRUE(ack.onPeriod);
  EXPECT_TRUE(enq.onPeriod);
  EXPECT_TRUE(frame.onPeriod);
  // One pass per distinct deadline: the clock jumps, it never steps through the time in between.
  EXPECT_EQ(passes - 1, 3600);
}

TEST(EventLoopVirtual, WaitUntilStopsAtTheEarlierOfDeadlineAndNextCallback) {
  auto loop = EventLoop::CreateVirtual(100 * kSecond);
  bool ran = false;
  loop->CallAt(105 * kSecond, [&] { ran = true; });

  loop->WaitUntil(102 * kSecond);
  EXPECT_EQ(loop->NowNs(), 102 * kSecond);
  EXPECT_FALSE(ran);

  loop->WaitUntil(kNever);
  EXPECT_EQ(loop->NowNs(), 105 * kSecond);
  EXPECT_TRUE(ran);

  // A deadline alone is something to wait for; with nothing at all, waiting would never end.
  loop->WaitUntil(200 * kSecond);
  EXPECT_EQ(loop->NowNs(), 200 * kSecond);
  EXPECT_THROW(loop->WaitUntil(kNever), std::logic_error);
  EXPECT_EQ(loop->NowNs(), 200 * kSecond);
}

TEST(EventLoopVirtual, EqualDeadlinesRunInSchedulingOrder) {
  auto loop = EventLoop::CreateVirtual();
  std::string order;
  loop->CallAt(2 * kSecond, [&] { order += 'a'; });
  loop->CallAt(2 * kSecond, [&] { order += 'b'; });
  uint64_t cancelled = loop->CallAt(2 * kSecond, [&] { order += 'x'; });
  loop->CallAt(2 * kSecond, [&] { order += 'c'; });
  loop->CallAt(1 * kSecond, [&] { order += '1'; });  // scheduled last, due first
  loop->CallAt(3 * kSecond, [&] { order += '3'; });
  loop->Cancel(cancelled);
  EXPECT_EQ(loop->NextDeadline(), 1 * kSecond);

  while (loop->NextDeadline() != kNever) loop->WaitUntil(kNever);
  EXPECT_EQ(order, "1abc3");
}

TEST(EventLoopVirtual, ACallbackThatReschedulesItselfForNowRunsOncePerPass) {
  auto loop = EventLoop::CreateVirtual();
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    loop->CallAfter(0, again);
  };
  loop->CallAfter(0, again);
  EXPECT_TRUE(loop->ProcessPendingEvents());
  EXPECT_TRUE(loop->ProcessPendingEvents());
  EXPECT_TRUE(loop->ProcessPendingEvents());
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(loop->NowNs(), 0);
}

// A fixture with one 1000 ms timer and a log of the times at which it ticked.
class TimerTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventLoop> m_loop = EventLoop::CreateVirtual();
  std::vector<int64_t> m_ticksMs;
  std::function<void()> m_onTick;
  Timer m_timer{*m_loop, 1000, [this] {
                  m_ticksMs.push_back(m_loop->NowNs() / kMs);
                  if (m_onTick) m_onTick();
                }};

  // Runs fn at atMs on the loop, then runs the loop to untilMs.
  void At(int64_t atMs, std::function<void()> fn) { m_loop->CallAt(atMs * kMs, std::move(fn)); }
  void RunTo(int64_t untilMs) {
    while (m_loop->NowNs() < untilMs * kMs) m_loop->WaitUntil(untilMs * kMs);
  }
};

TEST_F(TimerTest, StartsDisabledAndTicksOnlyWhileEnabled) {
  EXPECT_FALSE(m_timer.Enabled());
  EXPECT_EQ(m_timer.NextTickNs(), kNever);
  At(500, [&] { m_timer.SetEnabled(true); });
  At(2700, [&] { m_timer.SetEnabled(false); });
  At(4200, [&] { m_timer.SetEnabled(true); });  // a fresh period after being disabled
  RunTo(6000);
  EXPECT_EQ(m_ticksMs, (std::vector<int64_t>{1500, 2500, 5200}));
  EXPECT_EQ(m_timer.NextTickNs(), 6200 * kMs);
}

TEST_F(TimerTest, EnablingARunningTimerKeepsItsPeriodAndRestartBeginsANewOne) {
  m_timer.SetEnabled(true);
  At(600, [&] { m_timer.SetEnabled(true); });
  At(1800, [&] { m_timer.Restart(); });
  RunTo(4000);
  EXPECT_EQ(m_ticksMs, (std::vector<int64_t>{1000, 2800, 3800}));
}

TEST_F(TimerTest, RestartAfterADelayTicksOneIntervalAfterItThenEveryInterval) {
  m_timer.SetEnabled(true);
  At(1300, [&] { m_timer.RestartAfter(2500 * kMs); });  // as a frame that needs 2.5 s to leave
  RunTo(6000);
  EXPECT_EQ(m_ticksMs, (std::vector<int64_t>{1000, 4800, 5800}));
}

TEST(VirtualClock, AReadStepMovesTheClockAtEveryReading) {
  auto loop = EventLoop::CreateVirtual(100);
  loop->SetVirtualReadStep(7);
  const int64_t first = loop->NowNs();
  const int64_t second = loop->NowNs();
  EXPECT_EQ(first, 100);
  EXPECT_EQ(second, 107);
  loop->SetVirtualReadStep(0);
  EXPECT_EQ(loop->NowNs(), loop->NowNs());
}

TEST_F(TimerTest, ChangingTheIntervalOfARunningTimerStartsANewPeriod) {
  m_timer.SetEnabled(true);
  At(1500, [&] { m_timer.SetInterval(300); });
  At(2000, [&] { m_timer.SetEnabled(false); });
  At(2100, [&] { m_timer.SetInterval(700); });  // while disabled: takes effect at the next enable only
  RunTo(3000);
  EXPECT_EQ(m_ticksMs, (std::vector<int64_t>{1000, 1800}));
  EXPECT_FALSE(m_timer.Enabled());
  EXPECT_EQ(m_timer.Interval(), 700);
}

TEST_F(TimerTest, AHandlerMayChangeOrDisableItsOwnTimer) {
  m_timer.SetEnabled(true);
  m_onTick = [&] {
    if (m_ticksMs.size() == 1) m_timer.SetInterval(500);
    if (m_ticksMs.size() == 2) m_timer.SetEnabled(false);
  };
  RunTo(10000);
  EXPECT_EQ(m_ticksMs, (std::vector<int64_t>{1000, 1500}));
  EXPECT_FALSE(m_timer.Enabled());
  EXPECT_EQ(m_loop->NextDeadline(), kNever);
}

TEST(EventLoopVirtual, DestroyingAnEnabledTimerCancelsItsTick) {
  auto loop = EventLoop::CreateVirtual();
  {
    Timer timer(*loop, 1000, [] { FAIL() << "tick after the timer was destroyed"; });
    timer.SetEnabled(true);
  }
  EXPECT_EQ(loop->NextDeadline(), kNever);
}

// The engine's blocking calls wait in the loop from inside a handler. A nested pass runs only what is ready
// when it starts and does not move the clock; a nested wait may move it and run later events; the outer pass
// then resumes without running anything twice.
TEST(EventLoopVirtual, NestedPassesFromInsideACallback) {
  auto loop = EventLoop::CreateVirtual();
  std::vector<std::string> log;
  auto note = [&](const std::string& what) {
    log.push_back(what + "@" + std::to_string(loop->NowNs() / kSecond));
  };
  bool gotLater = false;
  int outerRuns = 0;

  loop->CallAt(1 * kSecond, [&] {
    ++outerRuns;
    note("outer");
    loop->ProcessPendingEvents();  // runs "same" (due now) but not "later"
    note("after-pass");
    while (!gotLater) loop->WaitUntil(kNever);
    note("outer-end");
  });
  loop->CallAt(1 * kSecond, [&] { note("same"); });
  loop->CallAt(3 * kSecond, [&] {
    note("later");
    gotLater = true;
  });
  loop->CallAt(5 * kSecond, [&] { note("last"); });

  loop->WaitUntil(kNever);
  EXPECT_EQ(log, (std::vector<std::string>{"outer@1", "same@1", "after-pass@1", "later@3", "outer-end@3"}));
  loop->WaitUntil(kNever);
  EXPECT_EQ(log.back(), "last@5");
  EXPECT_EQ(outerRuns, 1);
  EXPECT_EQ(loop->NextDeadline(), kNever);
}

// A check runs after every pass, nested ones included, and sees what the pass changed; one that removes itself
// or another while the checks run is not run again.
TEST(EventLoopVirtual, ChecksRunAfterEveryPassAndMayRemoveThemselves) {
  auto loop = EventLoop::CreateVirtual();
  std::vector<std::string> order;
  int value = 0;
  uint64_t second = 0;
  const uint64_t first = loop->AddCheck([&] { order.push_back("check sees " + std::to_string(value)); });
  second = loop->AddCheck([&] {
    order.push_back("second");
    loop->RemoveCheck(second);
  });
  loop->CallAfter(kSecond, [&] {
    value = 1;
    // A pass nested in a handler has its own check.
    loop->CallAfter(0, [&] { value = 2; });
    loop->WaitUntil(loop->NowNs());
    order.push_back("handler ends");
  });
  loop->WaitUntil(kNever);
  loop->RemoveCheck(first);
  loop->CallAfter(kSecond, [] {});
  loop->WaitUntil(kNever);
  EXPECT_EQ(order, (std::vector<std::string>{"check sees 2", "second", "handler ends", "check sees 2"}));
}

TEST(EventLoopSystem, PostFromOtherThreadsWakesASleepingLoop) {
  auto loop = EventLoop::CreateSystem();
  constexpr int kThreads = 4;
  constexpr int kPostsPerThread = 500;
  const auto loopThread = std::this_thread::get_id();
  const pid_t loopTask = gettid();
  int ran = 0;  // touched only on the loop's thread
  bool offThread = false;
  bool timedOut = false;
  // Only a guard against a hang: without a wake the loop below would sleep in poll() for ever.
  loop->CallAfter(60 * kSecond, [&] {
    timedOut = true;
    loop->Stop();
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      EXPECT_TRUE(Await([&] { return LoopAsleep(loopTask); })) << "the loop never slept";
      for (int i = 0; i < kPostsPerThread; ++i) {
        loop->Post([&] {
          if (std::this_thread::get_id() != loopThread) offThread = true;
          ++ran;
        });
      }
    });
  }
  loop->RunUntil([&] { return ran == kThreads * kPostsPerThread; });
  for (auto& th : threads) th.join();

  EXPECT_FALSE(timedOut);
  EXPECT_EQ(ran, kThreads * kPostsPerThread);
  EXPECT_FALSE(offThread);
}

class Pipe {
 public:
  Pipe() {
    if (pipe2(m_fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    CloseWrite();
    close(m_fds[0]);
  }
  int ReadFd() const { return m_fds[0]; }
  void Write(const std::string& s) {
    ASSERT_EQ(write(m_fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string ReadAll() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(m_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void CloseWrite() {
    if (m_fds[1] >= 0) close(m_fds[1]);
    m_fds[1] = -1;
  }

 private:
  int m_fds[2];
};

TEST(EventLoopSystem, ReadinessHandlersOnAPipe) {
  auto loop = EventLoop::CreateSystem();
  Pipe p;
  std::string got;
  int calls = 0;
  short lastEvents = 0;
  uint64_t id = loop->WatchFd(p.ReadFd(), POLLIN, [&](short revents) {
    ++calls;
    lastEvents = revents;
    got += p.ReadAll();
  });

  EXPECT_FALSE(loop->ProcessPendingEvents());  // nothing to read yet

  p.Write("abc");
  loop->WaitUntil(loop->NowNs() + 10 * kSecond);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(lastEvents & POLLIN);

  // Data written from another thread while the loop sleeps wakes it.
  const pid_t loopTask = gettid();
  std::thread writer([&] {
    EXPECT_TRUE(Await([&] { return LoopAsleep(loopTask); })) << "the loop never slept";
    p.Write("de");
  });
  while (got.size() < 5) loop->WaitUntil(loop->NowNs() + 10 * kSecond);
  writer.join();
  EXPECT_EQ(got, "abcde");

  // With no events asked for, the handler stays quiet though data waits.
  loop->SetFdEvents(id, 0);
  p.Write("f");
  EXPECT_FALSE(loop->ProcessPendingEvents());
  loop->SetFdEvents(id, POLLIN);
  EXPECT_TRUE(loop->ProcessPendingEvents());
  EXPECT_EQ(got, "abcdef");

  // The writer's end closing is reported as a hang-up.
  p.CloseWrite();
  EXPECT_TRUE(loop->ProcessPendingEvents());
  EXPECT_TRUE(lastEvents & POLLHUP);

  loop->UnwatchFd(id);
  const int before = calls;
  EXPECT_FALSE(loop->ProcessPendingEvents());
  EXPECT_EQ(calls, before);
}

// A handler that closes the port unwatches its own descriptor and possibly others that are ready in the same
// pass.
TEST(EventLoopSystem, AHandlerMayUnwatchItselfAndOthersOfTheSamePass) {
  auto loop = EventLoop::CreateSystem();
  Pipe first, second;
  uint64_t firstId = 0, secondId = 0;
  int firstCalls = 0, secondCalls = 0;
  firstId = loop->WatchFd(first.ReadFd(), POLLIN, [&](short) {
    ++firstCalls;
    loop->UnwatchFd(firstId);
    loop->UnwatchFd(secondId);
  });
  secondId = loop->WatchFd(second.ReadFd(), POLLIN, [&](short) { ++secondCalls; });
  first.Write("x");
  second.Write("y");

  EXPECT_TRUE(loop->ProcessPendingEvents());
  EXPECT_FALSE(loop->ProcessPendingEvents());
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);
}

TEST(Clock, VirtualTimeNeverMovesBackwards) {
  auto loop = EventLoop::CreateVirtual(10 * kSecond);
  loop->AdvanceVirtualTime(12 * kSecond);
  loop->AdvanceVirtualTime(11 * kSecond);
  EXPECT_EQ(loop->NowNs(), 12 * kSecond);
  auto system = EventLoop::CreateSystem();
  EXPECT_THROW(system->AdvanceVirtualTime(0), std::logic_error);
}

TEST(Clock, SystemClockIsMonotonic) {
  SystemClock clock;
  int64_t previous = clock.NowNs();
  for (int i = 0; i < 1000; ++i) {
    int64_t now = clock.NowNs();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

// A toolkit keeps events it has already read in a queue of its own, which no descriptor shows: the loop must
// hand them out before it sleeps, and a source may go away while the loop runs it.
TEST(EventLoopSystem, QueuedEventsOfAPendingSourceRunBeforeTheLoopSleeps) {
  auto loop = EventLoop::CreateSystem();
  int queued = 3, handled = 0;
  uint64_t id = 0;
  id = loop->AddPendingSource([&] {
    if (queued == 0) return false;
    --queued;
    ++handled;
    if (handled == 3) loop->RemovePendingSource(id);
    return true;
  });
  const int64_t start = loop->NowNs();
  // Each wait would sleep to its deadline if the queued events did not count as ready: a deadline far beyond
  // any slow moment of a loaded machine tells the two apart.
  const int64_t deadline = start + 60 * kNsPerSecond;
  for (int i = 0; i < 3; ++i) loop->WaitUntil(deadline);
  EXPECT_EQ(handled, 3);
  EXPECT_LT(loop->NowNs(), deadline);
  queued = 5;  // removed: never asked again
  loop->ProcessPendingEvents();
  EXPECT_EQ(handled, 3);
}

}  // namespace
}  // namespace ondrel::platform
