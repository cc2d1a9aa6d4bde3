// An engine in this process, called as a client that waits for each answer calls it: every call returns with
// its answer, or raises its error, and runs the engine's loop until then, so that the engine and everything
// else on the loop go on meanwhile. For tests, tools and benchmarks that drive an engine step by step. A call
// made from a handler of that loop runs the loop nested, as a modal dialog does; the engine itself never
// does.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "link/frmOnd.h"

namespace ondrel::sim {

class InProcess {
 public:
  explicit InProcess(link::frmOnd& engine) : m_engine(engine) {}

  void ConnectDirect() {
    Await<bool>(
        [&](auto answer) { m_engine.ConnectDirect([answer](std::exception_ptr e) { answer(true, e); }); });
  }
  void ConnectDialUp(int32_t& modembaud) {
    modembaud = Await<int32_t>([&](auto answer) { m_engine.ConnectDialUp(answer); });
  }
  void WaitForCall(int32_t& modembaud) {
    modembaud = Await<int32_t>([&](auto answer) { m_engine.WaitForCall(answer); });
  }
  void SendPacket(const link::ByteString& p) {
    Await<bool>(
        [&](auto answer) { m_engine.SendPacket(p, [answer](std::exception_ptr e) { answer(true, e); }); });
  }
  link::ByteString WaitPacket(int32_t timeOut) {
    return Await<link::ByteString>([&](auto answer) { m_engine.WaitPacket(timeOut, answer); });
  }
  void Disconnect() {
    Await<bool>(
        [&](auto answer) { m_engine.Disconnect([answer](std::exception_ptr e) { answer(true, e); }); });
  }

 private:
  // Starts a call with the function that takes its answer, then runs the loop until the answer has come.
  template <typename T, typename Start>
  T Await(Start start) {
    struct Answer {
      std::optional<T> value;
      std::exception_ptr error;
      bool given = false;
    };
    auto answer = std::make_shared<Answer>();
    start([answer](T value, std::exception_ptr error) {
      answer->value.emplace(std::move(value));
      answer->error = error;
      answer->given = true;
    });
    m_engine.Loop().RunUntil([&] { return answer->given; });
    if (answer->error) std::rethrow_exception(answer->error);
    return std::move(*answer->value);
  }

  link::frmOnd& m_engine;
};

}  // namespace ondrel::sim
