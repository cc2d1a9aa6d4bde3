#include "platform/runtime/clock.h"

#include <time.h>

namespace ondrel::platform {

double Clock::TimeOfDay() const {
  constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;
  int64_t ns = NowNs() % kNsPerDay;
  if (ns < 0) ns += kNsPerDay;
  return static_cast<double>(ns) / static_cast<double>(kNsPerSecond);
}

int64_t SystemClock::NowNs() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

}  // namespace ondrel::platform
