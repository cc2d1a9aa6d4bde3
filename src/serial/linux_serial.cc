#include "serial/linux_serial.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>

namespace ondrel::serial::linux_tty {

namespace {

// A driver that cannot make a rate exactly picks the nearest divisor, or falls back to another rate. 2% off
// is about what two UARTs sampling at 16x still tolerate between them; more is a refusal.
constexpr int32_t kRateTolerancePercent = 2;

int Ioctl(int fd, unsigned long request, void* arg) {
  int result;
  do {
    result = ioctl(fd, request, arg);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

bool SetRawLine(int fd, int32_t bitsPerSecond) {
  if (bitsPerSecond <= 0) return false;
  struct termios2 tio {};
  if (Ioctl(fd, TCGETS2, &tio) < 0) return false;
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL | CRTSCTS | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(bitsPerSecond);
  tio.c_ospeed = static_cast<speed_t>(bitsPerSecond);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (Ioctl(fd, TCSETS2, &tio) < 0) return false;

  // The driver may silently keep another rate; read back what it uses.
  struct termios2 now {};
  if (Ioctl(fd, TCGETS2, &now) < 0) return false;
  if ((now.c_cflag & CSIZE) != CS8 || (now.c_cflag & (PARENB | CSTOPB))) return false;
  const int64_t actual = now.c_ospeed;
  const int64_t wanted = bitsPerSecond;
  return std::llabs(actual - wanted) * 100 <= wanted * kRateTolerancePercent;
}

int32_t LineSpeed(int fd) {
  struct termios2 tio {};
  if (Ioctl(fd, TCGETS2, &tio) < 0) return -1;
  return static_cast<int32_t>(tio.c_ospeed);
}

}  // namespace ondrel::serial::linux_tty
