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

// Loop deadline for a time-of-day target, from the time of day `now` that the wait has already read (a second
// reading could fall on the other side of midnight): the loop's clock is steady, the time of day is what the
// waits compare. The wait never sleeps longer than maxSeconds, its phase's own time-out. A microsecond of
// slack makes sure the target has passed when the loop wakes.
inline int64_t DeadlineFor(const platform::EventLoop& loop, double now, double targetTimeOfDay,
                           double maxSeconds) {
  double remaining = targetTimeOfDay - now;
  if (remaining < 0) remaining = 0;
  if (remaining > maxSeconds) remaining = maxSeconds;
  return loop.NowNs() + static_cast<int64_t>(remaining * 1e9) + 1000;
}

// Seconds that bytes queued now need to leave the port at the line rate.
inline double SecondsToLeave(const serial::CommControl& comm) {
  return static_cast<double>(comm.OutputDrainNs()) / 1e9;
}

}  // namespace ondrel::link
