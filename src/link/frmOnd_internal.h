// Helpers shared by the link engine's source files; not part of its public face.
#pragma once

#include <optional>
#include <string>
#include <utility>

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

template <typename T>
Operation<T> frmOnd::Trapping(Operation<T> body) {
  bool failed = false;
  int32_t n = 0;
  std::string detail;
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(body));
  } catch (...) {
    failed = true;
    n = base::CurrentErrorNumber();
    detail = base::CurrentErrorDetail();
  }
  if (failed) co_await Fail(n, std::move(detail));
  co_return std::move(*value);
}

template <typename T, typename A>
void frmOnd::StartCall(Operation<T> op, A answer) {
  auto call = m_calls.waiting.emplace(m_calls.waiting.end());
  PendingCall* const outer = std::exchange(m_calls.running, &*call);
  const Detached run = RunCall(call, std::move(op), std::move(answer));
  call->root = run.handle;
  // Runs until the call is answered or first waits.
  const std::weak_ptr<bool> alive = m_alive;
  run.handle.resume();
  if (!alive.expired()) m_calls.running = outer;
}

template <typename T, typename A>
Detached frmOnd::RunCall(std::list<PendingCall>::iterator call, Operation<T> op, A answer) {
  co_await std::suspend_always{};  // started by StartCall once it knows the frame
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(op));
  } catch (...) {
    error = std::current_exception();
  }
  // Off the list before the answer, which may start the client's next call.
  if (m_calls.running == &*call) m_calls.running = nullptr;
  m_calls.waiting.erase(call);
  answer(std::move(value), error);
}

// Raises a bare error number inside a trapped member.
[[noreturn]] inline void Raise(int32_t n) {
  throw base::RuntimeError(n);
}

}  // namespace ondrel::link
