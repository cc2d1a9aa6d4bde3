// Awaiting what a test's threads and processes do, each wait bounded: a state that is not seen in time is a
// failure for the caller to report, not a hang and not a guess made by sleeping.
#pragma once

#include <sys/types.h>

#include <functional>

namespace ondrel::testing {

// Polls done until it holds; false if it still does not after timeoutMs.
bool Await(const std::function<bool()>& done, int timeoutMs = 10000);

// The system call (its SYS_ number) that task, a process or a thread of one (gettid()), is asleep in; -1
// while it runs, or when it is gone or not ours to look at. What a thread sleeps in tells what it waits for:
// an event loop asleep in SYS_ppoll waits for its descriptors or its next deadline, a writer asleep in
// SYS_sendto for room on its socket. A task that something has woken counts as running, not as asleep.
long SleepingIn(pid_t task);

}  // namespace ondrel::testing
