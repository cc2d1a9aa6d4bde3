#include "serial/termios_comm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "platform/automation/values.h"
#include "serial/linux_serial.h"

namespace ondrel::serial {

namespace {

constexpr size_t kReadChunk = 4096;

[[noreturn]] void Raise(int32_t number, std::string detail = {}) {
  throw platform::RuntimeError(number, std::move(detail));
}

// The device path, and where it leads when it is a symbolic link (a port directory entry): a dangling link
// then shows as such.
std::string DescribeDevice(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  return path + " -> " + std::string(target, static_cast<size_t>(n));
}

int32_t OpenErrorNumber(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return kErrInvalidPort;
    case EBUSY:  // in exclusive mode (TIOCEXCL), set by another program
      return kErrPortAlreadyOpen;
    default:  // EACCES, EPERM, EIO and the like
      return kErrHardwareUnavailable;
  }
}

// Modem-line ioctls fail on a pseudo-terminal; every caller treats failure as "no lines".
bool ModemLines(int fd, int* lines) {
  return ioctl(fd, TIOCMGET, lines) == 0;
}

}  // namespace

TermiosComm::TermiosComm(platform::EventLoop& loop, PortMap map)
    : m_loop(loop), m_map(std::move(map)), m_modemTimer(loop, kModemPollMs, [this] { PollModemLines(); }) {}

TermiosComm::~TermiosComm() {
  Close();
}

void TermiosComm::SetPortOpen(bool open) {
  if (open) {
    if (PortOpen()) Raise(kErrPortAlreadyOpen);
    Open();
  } else {
    Close();
  }
}

void TermiosComm::Open() {
  int32_t bitsPerSecond = 0;
  if (!ParseSettings(m_settings, &bitsPerSecond)) Raise(kErrCommState, "settings \"" + m_settings + "\"");
  std::string path = m_map.DevicePath(m_port);
  if (path.empty()) Raise(kErrInvalidPort, "port " + std::to_string(m_port) + " names no device");

  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    Raise(OpenErrorNumber(error),
          DescribeDevice(path) + ": " +
              (error == EBUSY ? "in exclusive use by another program" : strerror(error)));
  }
  auto fail = [fd, &path](int32_t number, const std::string& reason) {
    close(fd);
    Raise(number, DescribeDevice(path) + ": " + reason);
  };
  // The port's hold is the lock: the kernel drops it when its holder ends, however it ends.
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) fail(kErrPortAlreadyOpen, "held by another program");
    fail(kErrHardwareUnavailable, strerror(error));
  }
  if (!isatty(fd)) fail(kErrInvalidPort, "not a terminal device");
  // No exclusive mode (TIOCEXCL) is set: it outlives a holder that is killed while anything else keeps the
  // tty open (a getty, the null-modem tool, a pty master), and then every later open fails although nobody
  // holds the port. One left on the tty by such a holder is cleared here, since we hold the lock now.
  ioctl(fd, TIOCNXCL);
  if (!linux_tty::SetRawLine(fd, bitsPerSecond))
    fail(kErrCommState, "the driver refuses " + std::to_string(bitsPerSecond) + " bit/s, 8N1");
  // Bytes that arrived while nobody had the port open belong to no one.
  tcflush(fd, TCIOFLUSH);
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);

  m_fd = fd;
  m_devicePath = std::move(path);
  m_bitsPerSecond = bitsPerSecond;
  m_failed = false;
  m_input.clear();
  m_outQueue.clear();
  m_outHead = 0;
  m_lineFreeNs = 0;
  m_hasModemLines = ModemLines(fd, &lines);
  m_carrier = m_hasModemLines && (lines & TIOCM_CD);
  m_holdBackOff = 0;
  m_holdsToSkip = 0;
  m_handOverBytes = 1;
  m_watchId = m_loop.WatchFd(fd, POLLIN, [this](short revents) { OnReady(revents); });
  if (m_hasModemLines) m_modemTimer.Restart();
}

void TermiosComm::Close() {
  if (m_fd < 0) return;
  m_modemTimer.SetEnabled(false);
  if (m_holdCall != 0) m_loop.Cancel(m_holdCall);
  m_holdCall = 0;
  m_loop.UnwatchFd(m_watchId);
  m_watchId = 0;
  if (!m_failed) {
    Flush();
    int driverQueued = 0;
    if (!m_failed && ioctl(m_fd, TIOCOUTQ, &driverQueued) == 0 && driverQueued > 0) {
      int lines = 0;
      bool ctsDown = m_hasModemLines && ModemLines(m_fd, &lines) && !(lines & TIOCM_CTS);
      int64_t drainMs = static_cast<int64_t>(driverQueued) * 10 * 1000 / m_bitsPerSecond;
      if (ctsDown || drainMs > kCloseDrainLimitMs) tcflush(m_fd, TCOFLUSH);
    }
  }
  int lines = TIOCM_DTR;
  ioctl(m_fd, TIOCMBIC, &lines);
  close(m_fd);
  m_fd = -1;
  ++m_openCount;
  m_devicePath.clear();
  m_outQueue.clear();
  m_outHead = 0;
  m_input.clear();
  m_failed = false;
  m_hasModemLines = false;
  m_carrier = false;
}

void TermiosComm::Output(std::string_view bytes) {
  if (!PortOpen()) Raise(kErrPortNotOpen);
  if (m_failed) Raise(kErrDeviceNotOpen);
  // What the tty takes now makes room first.
  if (!Flush()) Raise(kErrDeviceNotOpen);
  if (QueuedBytes() > 0 && QueuedBytes() + bytes.size() > static_cast<size_t>(kBufferSize)) {
    Raise(kErrOutBufferFull);
  }
  if (m_outHead > 0 && m_outHead == m_outQueue.size()) {
    m_outQueue.clear();
    m_outHead = 0;
  }
  m_outQueue.append(bytes);
  if (!Flush()) Raise(kErrDeviceNotOpen);
  UpdateWatch();
}

bool TermiosComm::Flush() {
  while (QueuedBytes() > 0) {
    ssize_t n = write(m_fd, m_outQueue.data() + m_outHead, QueuedBytes());
    if (n > 0) {
      m_outHead += static_cast<size_t>(n);
      // The bytes start on the line when the ones handed over before them have left.
      m_lineFreeNs = std::max(m_lineFreeNs, m_loop.NowNs()) + LineNs(static_cast<int64_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail();
      return false;
    }
    break;  // the tty is full; the loop tells us when it can take more
  }
  if (QueuedBytes() == 0) {
    m_outQueue.clear();
    m_outHead = 0;
  } else if (m_outHead >= static_cast<size_t>(kBufferSize) && m_outHead * 2 >= m_outQueue.size()) {
    m_outQueue.erase(0, m_outHead);
    m_outHead = 0;
  }
  return true;
}

int64_t TermiosComm::LineNs(int64_t bytes) const {
  return m_bitsPerSecond > 0 ? bytes * 10 * platform::kNsPerSecond / m_bitsPerSecond : 0;
}

int64_t TermiosComm::DriverQueued() const {
  int driverQueued = 0;
  if (m_failed || ioctl(m_fd, TIOCOUTQ, &driverQueued) < 0) return 0;
  return driverQueued;
}

int64_t TermiosComm::HandedOverNs() const {
  // The driver may say the bytes are gone when they are not on the line yet: a pseudo-terminal (and some USB
  // adapters) takes them at once, and a paced line behind it sends them at the line rate. Until the time the
  // line needs for what we handed over has passed, they count as waiting.
  return std::max({LineNs(DriverQueued()), m_lineFreeNs - m_loop.NowNs(), int64_t{0}});
}

int TermiosComm::OutBufferCount() const {
  if (!PortOpen()) return 0;
  // Whole bytes: one still partly on the line is waiting.
  const int64_t handedNs = HandedOverNs();
  const int64_t handed =
      m_bitsPerSecond > 0
          ? (handedNs * m_bitsPerSecond + 10 * platform::kNsPerSecond - 1) / (10 * platform::kNsPerSecond)
          : DriverQueued();
  int64_t total = static_cast<int64_t>(QueuedBytes()) + handed;
  return static_cast<int>(std::min<int64_t>(total, std::numeric_limits<int>::max()));
}

void TermiosComm::ClearOutBuffer() {
  if (!PortOpen()) return;
  m_outQueue.clear();
  m_outHead = 0;
  if (!m_failed) tcflush(m_fd, TCOFLUSH);
  // What the driver threw away never goes; what it had already passed on cannot be told apart.
  m_lineFreeNs = 0;
  UpdateWatch();
}

int64_t TermiosComm::OutputDrainNs() const {
  if (!PortOpen() || m_bitsPerSecond <= 0) return 0;
  // The bytes queued here leave after those handed over.
  return HandedOverNs() + LineNs(static_cast<int64_t>(QueuedBytes()));
}

std::string TermiosComm::Input() {
  if (!PortOpen()) Raise(kErrPortNotOpen);
  if (m_input.empty() && m_failed) Raise(kErrRead);
  const bool wasFull = m_input.size() >= static_cast<size_t>(kBufferSize);
  std::string bytes;
  bytes.swap(m_input);
  if (wasFull) UpdateWatch();  // reading had paused on the full buffer
  return bytes;
}

void TermiosComm::HoldInput(int64_t ns) {
  if (!PortOpen() || m_failed || m_holdCall != 0 || ns <= 0) return;
  if (m_holdsToSkip > 0) {
    --m_holdsToSkip;
    return;
  }
  // The hold would take in one hand-over or none: it would cost a wake-up of its own and save none.
  const int64_t handOverNs = m_bitsPerSecond > 0 ? static_cast<int64_t>(m_handOverBytes) * 10 *
                                                       platform::kNsPerSecond / m_bitsPerSecond
                                                 : 0;
  if (2 * handOverNs > ns) return;
  m_holdCall = m_loop.CallAfter(ns, [this] {
    m_holdCall = 0;
    // Whatever arrived meanwhile is read now, without waiting for the loop to see it.
    if (OnReady(POLLIN, true)) {
      m_holdBackOff = 0;
    } else if (PortOpen()) {
      // Nothing came while we waited: the device hands bytes over in batches further apart than a hold (a
      // UART's receive FIFO, a USB adapter's packets), and waiting only added a wake-up. The next holds are
      // skipped, more of them each time a hold finds nothing, so that a trickle is still found again.
      m_holdBackOff = std::min(2 * m_holdBackOff + 1, kMaxHoldsSkipped);
      m_holdsToSkip = m_holdBackOff;
    }
  });
  UpdateWatch();
}

bool TermiosComm::CDHolding() const {
  if (!PortOpen()) return false;
  return m_hasModemLines ? m_carrier : true;
}

bool TermiosComm::OnReady(short revents, bool held) {
  if (!PortOpen()) return false;
  const uint64_t openCount = m_openCount;
  const bool wasFailed = m_failed;
  if ((revents & POLLOUT) && !m_failed) Flush();
  bool arrived = false;
  if (!m_failed && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
    const size_t before = m_input.size();
    arrived = ReadWaiting(revents);
    if (arrived && !held) m_handOverBytes = m_input.size() - before;
  }
  UpdateWatch();
  const bool failedNow = m_failed && !wasFailed;
  if (arrived) {
    RaiseOnComm(kComEvReceive);
    // The handler may have closed the port, and even opened it again.
    if (m_openCount != openCount) return true;
  }
  // One more event so that the handler's next Input() reports the failure.
  if (failedNow) RaiseOnComm(kComEvReceive);
  return arrived;
}

bool TermiosComm::ReadWaiting(short revents) {
  bool arrived = false;
  char chunk[kReadChunk];
  while (m_input.size() < static_cast<size_t>(kBufferSize)) {
    size_t room = std::min(kReadChunk, static_cast<size_t>(kBufferSize) - m_input.size());
    ssize_t n = read(m_fd, chunk, room);
    if (n > 0) {
      m_input.append(chunk, static_cast<size_t>(n));
      arrived = true;
      // A short read has taken all the tty held: another read would only say so.
      if (static_cast<size_t>(n) < room) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail();  // EIO: the device went away, or the far side of a pseudo-terminal closed
    } else if (n == 0 && !arrived && (revents & (POLLHUP | POLLERR | POLLNVAL))) {
      Fail();  // hung up: the tty would report this for ever
    }
    break;
  }
  return arrived;
}

void TermiosComm::UpdateWatch() {
  if (m_watchId == 0) return;
  short events = 0;
  if (!m_failed) {
    if (m_input.size() < static_cast<size_t>(kBufferSize) && m_holdCall == 0) events |= POLLIN;
    if (QueuedBytes() > 0) events |= POLLOUT;
  }
  m_loop.SetFdEvents(m_watchId, events);
}

void TermiosComm::Fail() {
  m_failed = true;
  m_outQueue.clear();
  m_outHead = 0;
  m_modemTimer.SetEnabled(false);
}

void TermiosComm::PollModemLines() {
  int lines = 0;
  if (!PortOpen() || m_failed || !ModemLines(m_fd, &lines)) return;
  bool carrier = (lines & TIOCM_CD) != 0;
  if (carrier == m_carrier) return;
  m_carrier = carrier;
  RaiseOnComm(kComEvCD);
}

}  // namespace ondrel::serial
