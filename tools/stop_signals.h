// SIGINT and SIGTERM for the tools: blocked and read from a descriptor that the event loop watches, so that a
// tool stops between two steps of its work, never inside one.
#pragma once

#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>
#include <string>

namespace ondrel::tools {

// Returns the signal descriptor, or -1 after printing why (prefixed with the program's name).
inline int StopSignalFd(const char* program) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signalFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd < 0) std::perror((std::string(program) + ": signalfd").c_str());
  return signalFd;
}

}  // namespace ondrel::tools
