/*
 * Opens a raw pseudo-terminal pair for tty tests and supplies byte helpers: a full write that
 * waits on poll, and generated test data. Pty owns both descriptors. Moves swap them, so the
 * moved-from object ends up closing whatever the target held, and the destructor closes what
 * remains.
 */
#include "serial/pty_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace ondrel::serial::testing {

std::optional<Pty> Pty::Open() {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) < 0) return std::nullopt;
  // Only the master is made non-blocking; WriteAll handles the EAGAIN that follows from this.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  struct termios tio;
  if (tcgetattr(slave, &tio) == 0) {
    // Raw mode on the slave passes every byte unchanged, with no echo or CR/NL translation.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  Pty pty;
  pty.m_master = master;
  pty.m_slave = slave;
  pty.m_slavePath = name;
  return pty;
}

Pty::Pty(Pty&& other) noexcept {
  *this = std::move(other);
}

Pty& Pty::operator=(Pty&& other) noexcept {
  std::swap(m_master, other.m_master);
  std::swap(m_slave, other.m_slave);
  std::swap(m_slavePath, other.m_slavePath);
  return *this;
}

Pty::~Pty() {
  CloseMaster();
  if (m_slave >= 0) close(m_slave);
}

void Pty::CloseMaster() {
  if (m_master >= 0) close(m_master);
  // Setting -1 keeps the destructor or a second call from closing the descriptor again.
  m_master = -1;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      // Waits up to 10 s for room in the buffer; a timeout or poll error returns false.
      if (poll(&p, 1, 10000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string AllByteValues(int rounds) {
  std::string bytes;
  for (int r = 0; r < rounds; ++r) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // For example, i=1 gives 7 and i=251 gives (1757+1)%251=1, so each block of 251 values is
  // shifted.
  for (size_t i = 0; i < size; ++i) {
    // No short period, so that a lost, repeated or reordered run of bytes shows.
    bytes[i] = static_cast<char>((i * 7 + i / 251 + i / (251 * 251)) % 251);
  }
  return bytes;
}

}  // namespace ondrel::serial::testing
