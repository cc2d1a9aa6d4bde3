// Running an event loop, real or virtual, for a test: until a state holds, or for a while.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/runtime/event_loop.h"

namespace ondrel::testing {

// Runs the loop until done() holds or timeoutMs passes on its clock; returns done().
bool RunLoopUntil(platform::EventLoop& loop, const std::function<bool()>& done, int64_t timeoutMs = 10000);
// Runs the loop until its clock reads atNs, whatever happens.
void RunLoopTo(platform::EventLoop& loop, int64_t atNs);
// Runs the loop for ms milliseconds of its clock, whatever happens.
void RunLoopFor(platform::EventLoop& loop, int64_t ms);

}  // namespace ondrel::testing
