// Helpers shared by the link engine's source files; not part of its public face.
#pragma once

#include "link/frmOnd.h"

namespace ondrel::link {

// A member's error trap: whatever error leaves the body (a bare number it raised, a serial control failure, a
// packet queue error, an internal fault) is handed by its number to RaiseError, which raises the public
// error.
template <typename F>
auto frmOnd::Trapped(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    RaiseError(platform::CurrentErrorNumber(), platform::CurrentErrorDetail());
  }
}

// Raises a bare error number inside a trapped member.
[[noreturn]] inline void Raise(int32_t n) {
  throw platform::RuntimeError(n);
}

// Loop deadline for a time-of-day target: the loop's clock is steady, the time of day is what the waits
// compare. A microsecond of slack makes sure the target has passed when the loop wakes.
inline int64_t DeadlineFor(const platform::EventLoop& loop, double targetTimeOfDay) {
  double remaining = targetTimeOfDay - loop.TimeOfDay();
  if (remaining < 0) remaining = 0;
  return loop.NowNs() + static_cast<int64_t>(remaining * 1e9) + 1000;
}

}  // namespace ondrel::link
