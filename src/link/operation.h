// Operation<T>: a link operation that may have to wait (for the peer's answer, a modem's result word, a free
// frame of the window, a guard time), written as a coroutine. It waits by co_awaiting the engine's next pass
// of the loop and is resumed from the loop afterwards, so no operation ever holds the loop's stack while it
// waits; an operation co_awaits another as a step of its own (a failed connect hangs the modem up before it
// reports). The engine starts one as a call with a function that takes its answer (CallOperation).
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace ondrel::link {

template <typename T>
class [[nodiscard]] Operation {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation = std::noop_coroutine();

    Operation get_return_object() { return Operation(Handle::from_promise(*this)); }
    // Started by the co_await that takes it, so that its steps run in the order they are written.
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().continuation;
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    template <typename V>
    void return_value(V&& v) {
      value.emplace(std::forward<V>(v));
    }
    void unhandled_exception() { error = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Operation(Operation&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
  Operation& operator=(Operation&&) = delete;
  ~Operation() {
    if (m_handle) m_handle.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    m_handle.promise().continuation = awaiting;
    return m_handle;
  }
  T await_resume() {
    if (m_handle.promise().error) std::rethrow_exception(m_handle.promise().error);
    return std::move(*m_handle.promise().value);
  }

 private:
  explicit Operation(Handle handle) : m_handle(handle) {}
  Handle m_handle;
};

// An operation that answers nothing but its success.
struct Done {};

// The outermost frame of a call: runs until its operation has been answered, then frees itself. Whoever
// suspended it owns it until then (the engine destroys the calls still waiting when it unloads).
struct Detached {
  struct promise_type {
    Detached get_return_object() {
      return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

}  // namespace ondrel::link
