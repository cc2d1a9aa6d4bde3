/*
 * Drives an event loop by its own clock: each helper turns milliseconds into a nanosecond deadline
 * from NowNs and calls WaitUntil until that deadline or the condition, so real and virtual loops
 * behave alike.
 */
#include "support/loop_run.h"

namespace ondrel::testing {

bool RunLoopUntil(platform::EventLoop& loop, const std::function<bool()>& done, int64_t timeoutMs) {
  const int64_t deadline = loop.NowNs() + timeoutMs * platform::kNsPerMs;
  while (!done()) {
    if (loop.NowNs() >= deadline) return false;
    loop.WaitUntil(deadline);
  }
  return true;
}

void RunLoopTo(platform::EventLoop& loop, int64_t atNs) {
  while (loop.NowNs() < atNs) loop.WaitUntil(atNs);
}

void RunLoopFor(platform::EventLoop& loop, int64_t ms) {
  RunLoopTo(loop, loop.NowNs() + ms * platform::kNsPerMs);
}

}  // namespace ondrel::testing
