// Pseudo-terminals and byte patterns for the tests that drive real ttys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/runtime/event_loop.h"
#include "support/loop_run.h"
#include "support/temp_dir.h"

namespace ondrel::serial::testing {

// A pseudo-terminal pair. The master is non-blocking; the test keeps the slave open too, so that the master
// never sees the slave side go away between two openings of the port.
class Pty {
 public:
  // std::nullopt when the machine has no pseudo-terminals (the caller skips).
  static std::optional<Pty> Open();
  Pty(Pty&& other) noexcept;
  Pty& operator=(Pty&& other) noexcept;
  ~Pty();

  int master() const { return m_master; }
  int slave() const { return m_slave; }
  const std::string& slavePath() const { return m_slavePath; }
  void CloseMaster();

 private:
  Pty() = default;
  int m_master = -1;
  int m_slave = -1;
  std::string m_slavePath;
};

using ondrel::testing::RunLoopFor;
using ondrel::testing::RunLoopUntil;
using ondrel::testing::TempDir;

// Writes all of bytes to a non-blocking fd, waiting in poll() while it is full. Returns false on an error.
bool WriteAll(int fd, const std::string& bytes);

// Every byte value 0..255, `rounds` times over.
std::string AllByteValues(int rounds = 1);
// size bytes without a short period, for checks of order and loss.
std::string Pattern(size_t size);

}  // namespace ondrel::serial::testing
