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
    RaiseError(base::CurrentErrorNumber(), base::CurrentErrorDetail());
  }
}

// Raises a bare error number inside a trapped member.
[[noreturn]] inline void Raise(int32_t n) {
  throw base::RuntimeError(n);
}

}  // namespace ondrel::link
