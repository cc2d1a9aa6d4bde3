/*
 * Gives SystemClock its time from the host's monotonic clock, as nanoseconds since an unspecified
 * start.
 */
#include "platform/runtime/clock.h"

#include <time.h>

namespace ondrel::platform {

int64_t SystemClock::NowNs() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds scaled to nanoseconds, plus the nanosecond part.
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

}  // namespace ondrel::platform
