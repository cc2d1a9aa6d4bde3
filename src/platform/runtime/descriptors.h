// What a program we start inherits of our descriptors: standard input, output and error and the ones it is
// handed on purpose, never a file, socket or lock the rest of the process happens to hold open without
// close-on-exec.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>
#include <linux/close_range.h>

namespace ondrel::platform {

// For a child between fork and exec (async-signal-safe): marks every descriptor from `first` up
// close-on-exec, so that the program it executes keeps only those below `first`.
inline void CloseOnExecFrom(unsigned first) {
  if (close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range's close-on-exec mode: one by one, up to the descriptor limit.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) limit.rlim_cur = 65536;
  for (rlim_t fd = first; fd < limit.rlim_cur; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace ondrel::platform
