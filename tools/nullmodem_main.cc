// ondrel-nullmodem: a null-modem cable between two pseudo-terminals, so that two programs on one machine can
// talk as if their serial ports were wired together.
//
//   ondrel-nullmodem [--link-a PATH] [--link-b PATH] [--baud N] [--fifo N] [--latency MS] [--corrupt P]
//                    [--drop P] [--seed S]
//   (ondrel-nullmodem --help says it all, with the defaults)
//
// Each end is a pseudo-terminal; --link-a and --link-b make stable symbolic links to them (replacing stale
// links of an earlier run). Once both exist the tool prints "ready <end A> <end B>" on standard output. Bytes
// written to one end come out of the other, paced at N bit/s per direction (10 bits per byte) when --baud is
// given, each one dropped with probability --drop and otherwise given one flipped bit with probability
// --corrupt, from a generator seeded by --seed (the same seed and the same bytes give the same damage).
// A paced line hands each byte over as it comes off the line, or with --fifo N as a UART with a receive FIFO
// interrupts its host: when N bytes have gathered, or when the line has been quiet for four character times
// with bytes in the FIFO. The long-run rate is the same either way; only the moments of delivery differ.
// --latency MS makes every byte arrive MS milliseconds after it would have, in both directions, as on a long
// line or a satellite hop: the line keeps its rate, and the bytes on their way do not count against the
// sender's slack.
// SIGINT or SIGTERM stops it: the links are removed and the counters of each direction are printed, one line
// each:
//
//   A->B passed 1024 corrupted 3 dropped 1
//
// SIGUSR1 prints the same lines and goes on, so that whoever drives the cable can tell when every byte it
// wrote has been passed, damaged or dropped.
//
// The tool keeps each end's slave side open itself, so that a program closing and reopening its end never
// leaves the cable with a hung-up pseudo-terminal, and it keeps both ends raw while no program has them open.
// Bytes that no program reads are held up to a limit; beyond it the cable stops taking bytes from the sending
// end, whose own output then waits, as a handshake would make it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/event_loop.h"
#include "stop_signals.h"
#include "tool_options.h"

namespace {

using ondrel::platform::EventLoop;
using ondrel::platform::kNsPerMs;
using ondrel::platform::kNsPerSecond;

// Per direction; then the sender is held back. Small, like the slack of a handshake, so that a program
// opening an end late gets little that was sent before it came.
constexpr size_t kHeldLimitBytes = 4096;
constexpr size_t kReadChunk = 4096;
constexpr int64_t kRetryNs = 100 * kNsPerMs;  // after an error on an end
// A direction that fell behind (the receiving end was full) does not send the lost time as a burst: at most
// this much line time is made up.
constexpr int64_t kMaxCatchUpNs = 20 * kNsPerMs;
// A receive FIFO hands over what it holds once the line has been quiet this many character times.
constexpr int64_t kFifoTimeoutBytes = 4;
constexpr uint64_t kMaxFifoBytes = 4096;
constexpr uint64_t kMaxLatencyMs = 60'000;
// Bytes on their way down a delayed line, per direction; then the sender is held back. A paced line holds
// its rate times the delay (2,880 bytes for 0.25 s at 115200 bit/s); an unpaced one would hold all a fast
// writer can write in that time.
constexpr size_t kMaxInFlightBytes = size_t{1} << 20;

struct Options {
  std::string linkA;
  std::string linkB;
  int64_t baud = 0;  // 0: no pacing
  size_t fifo = 1;   // bytes a paced end gathers before handing them over
  int64_t latencyNs = 0;
  double corrupt = 0;
  double drop = 0;
  uint64_t seed = 1;
};

constexpr const char* kProgram = "ondrel-nullmodem";

constexpr const char* kHelp =
    "Usage: ondrel-nullmodem [OPTION]...\n"
    "A null-modem cable between two pseudo-terminals, so that two programs on this machine can talk as if\n"
    "their serial ports were wired together: bytes written to one end come out of the other.\n"
    "\n"
    "  -a, --link-a PATH  make PATH a symbolic link to end A's pseudo-terminal, replacing a stale link of "
    "an\n"
    "                     earlier run (default: no link; the end's /dev/pts name is printed)\n"
    "  -b, --link-b PATH  the same for end B\n"
    "  -s, --baud N       pace each direction at N bit/s, 10 bits per byte (default: unpaced, the bytes\n"
    "                     pass as fast as the ends take them)\n"
    "  -f, --fifo N       on a paced line, hand bytes over as a UART with an N-byte receive FIFO does: when\n"
    "                     N have gathered, or after four character times of quiet (default 1: each byte as\n"
    "                     it comes off the line; a 16550 UART under Linux uses 8)\n"
    "  -l, --latency MS   deliver every byte MS milliseconds after it would have come, in both directions,\n"
    "                     as on a long line; the pacing is the same (default 0, at most 60000)\n"
    "  -c, --corrupt P    flip one bit of a byte with probability P, 0 to 1 (default 0)\n"
    "  -d, --drop P       drop a byte with probability P, 0 to 1 (default 0)\n"
    "  -S, --seed S       seed of the damage; the same seed and the same bytes give the same damage\n"
    "                     (default 1)\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Once both ends exist it prints \"ready <end A> <end B>\" on standard output. SIGINT or SIGTERM stops\n"
    "it: the links are removed and the counters of each direction are printed, one line each\n"
    "(\"A->B passed 1024 corrupted 3 dropped 1\"). SIGUSR1 prints the counters so far and goes on.\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 the ends could not be made, 2 a usage error.\n";

bool ParseProbability(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && *value >= 0 && *value <= 1;
}

Options ParseOptions(int argc, char** argv) {
  using ondrel::tools::UsageError;
  const std::vector<option> own = {
      {"link-a", required_argument, nullptr, 'a'},  {"link-b", required_argument, nullptr, 'b'},
      {"baud", required_argument, nullptr, 's'},    {"fifo", required_argument, nullptr, 'f'},
      {"corrupt", required_argument, nullptr, 'c'}, {"drop", required_argument, nullptr, 'd'},
      {"seed", required_argument, nullptr, 'S'},    {"latency", required_argument, nullptr, 'l'},
  };
  Options options;
  ondrel::tools::ParseOptions(kProgram, kHelp, argc, argv, own, [&](int c) {
    uint64_t count = 0;
    switch (c) {
      case 'a':
        options.linkA = optarg;
        break;
      case 'b':
        options.linkB = optarg;
        break;
      case 's':
        if (!ondrel::tools::ParseWhole(optarg, 1, 100'000'000, &count))
          UsageError(kProgram, "--baud wants a positive rate");
        options.baud = static_cast<int64_t>(count);
        break;
      case 'f':
        if (!ondrel::tools::ParseWhole(optarg, 1, kMaxFifoBytes, &count))
          UsageError(kProgram, "--fifo wants a size from 1 to " + std::to_string(kMaxFifoBytes));
        options.fifo = static_cast<size_t>(count);
        break;
      case 'l':
        if (!ondrel::tools::ParseWhole(optarg, 0, kMaxLatencyMs, &count))
          UsageError(kProgram, "--latency wants milliseconds from 0 to " + std::to_string(kMaxLatencyMs));
        options.latencyNs = static_cast<int64_t>(count) * kNsPerMs;
        break;
      case 'c':
        if (!ParseProbability(optarg, &options.corrupt))
          UsageError(kProgram, "--corrupt wants a probability from 0 to 1");
        break;
      case 'd':
        if (!ParseProbability(optarg, &options.drop))
          UsageError(kProgram, "--drop wants a probability from 0 to 1");
        break;
      case 'S':
        if (!ondrel::tools::ParseWhole(optarg, 0, UINT64_MAX, &options.seed))
          UsageError(kProgram, "--seed wants a number");
        break;
    }
  });
  ondrel::tools::NoOperands(kProgram, argc, argv);
  if (!options.linkA.empty() && options.linkA == options.linkB)
    UsageError(kProgram, "the two links need different paths");
  return options;
}

// One end of the cable: a pseudo-terminal whose slave side a program opens.
struct End {
  int master = -1;
  int slave = -1;  // held open by the tool
  std::string slavePath;
  std::string link;
  uint64_t watchId = 0;
  bool resting = false;  // after an error, until the retry
};

struct Counters {
  uint64_t passed = 0;
  uint64_t corrupted = 0;
  uint64_t dropped = 0;
};

// One direction of the cable: bytes read from one end's master, written to the other's.
struct Direction {
  Direction(const char* name, End* from, End* to, uint64_t seed)
      : name(name), from(from), to(to), random(seed) {}

  const char* name;
  End* from;
  End* to;
  std::mt19937_64 random;
  // Bytes from heldHead on wait for the line or for the receiving end: first those that have arrived, then
  // those on their way (one arrival time each in inFlight), then those that have not yet left.
  std::string held;
  size_t heldHead = 0;
  size_t arrived = 0;
  std::deque<int64_t> inFlight;
  int64_t lineFreeNs = 0;     // when the line has finished sending the last byte that left
  int64_t lastArrivalNs = 0;  // when the last of the arrived bytes came
  uint64_t pacingCall = 0;
  int64_t pacingAtNs = 0;
  bool waitingForRoom = false;  // the receiving end was full
  Counters counters;

  size_t Held() const { return held.size() - heldHead; }
  size_t NotLeft() const { return Held() - arrived - inFlight.size(); }
  // Bytes the cable holds for the line or the receiving end, the slack a handshake would leave. Those on
  // their way are the line's own.
  size_t Slack() const { return Held() - inFlight.size(); }
  bool HasRoom() const { return Slack() < kHeldLimitBytes && inFlight.size() < kMaxInFlightBytes; }
};

class NullModem {
 public:
  NullModem(EventLoop& loop, const Options& options)
      : m_loop(loop),
        m_options(options),
        m_aToB("A->B", &m_a, &m_b, options.seed * 2 + 1),
        m_bToA("B->A", &m_b, &m_a, options.seed * 2 + 2) {
    if (options.baud > 0) m_byteNs = 10 * kNsPerSecond / options.baud;
    m_timed = m_byteNs > 0 || options.latencyNs > 0;
  }

  ~NullModem() {
    for (End* end : {&m_a, &m_b}) {
      if (end->watchId) m_loop.UnwatchFd(end->watchId);
      if (end->master >= 0) close(end->master);
      if (end->slave >= 0) close(end->slave);
    }
  }

  // Creates the two pseudo-terminals and their links. Returns false (after saying why) when it cannot.
  bool Start() {
    m_a.link = m_options.linkA;
    m_b.link = m_options.linkB;
    for (End* end : {&m_a, &m_b}) {
      if (!OpenEnd(end)) return false;
    }
    for (End* end : {&m_a, &m_b}) {
      if (!end->link.empty() && !MakeLink(*end)) return false;
    }
    for (End* end : {&m_a, &m_b}) {
      end->watchId = m_loop.WatchFd(end->master, 0, [this, end](short revents) { OnReady(*end, revents); });
    }
    UpdateWatches();
    return true;
  }

  std::string Name(const End& end) const { return end.link.empty() ? end.slavePath : end.link; }
  const End& a() const { return m_a; }
  const End& b() const { return m_b; }

  // Removes the links that still point at our ends (another run may have taken the path over since).
  void RemoveLinks() {
    for (End* end : {&m_a, &m_b}) {
      if (end->link.empty()) continue;
      char target[4096];
      ssize_t n = readlink(end->link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, n) == end->slavePath) unlink(end->link.c_str());
    }
  }

  void PrintCounters(FILE* out) const {
    for (const Direction* d : {&m_aToB, &m_bToA}) {
      std::fprintf(out, "%s passed %llu corrupted %llu dropped %llu\n", d->name,
                   static_cast<unsigned long long>(d->counters.passed),
                   static_cast<unsigned long long>(d->counters.corrupted),
                   static_cast<unsigned long long>(d->counters.dropped));
    }
    std::fflush(out);
  }

 private:
  static bool OpenEnd(End* end) {
    char name[256] = {};
    if (openpty(&end->master, &end->slave, name, nullptr, nullptr) < 0) {
      std::fprintf(stderr, "ondrel-nullmodem: no pseudo-terminal: %s\n", std::strerror(errno));
      return false;
    }
    end->slavePath = name;
    fcntl(end->master, F_SETFL, fcntl(end->master, F_GETFL) | O_NONBLOCK);
    fcntl(end->master, F_SETFD, FD_CLOEXEC);
    fcntl(end->slave, F_SETFD, FD_CLOEXEC);
    // Raw from the start: a cooked end would echo the bytes that arrive before a program opens it back into
    // the cable, and translate or swallow control characters.
    struct termios tio;
    if (tcgetattr(end->slave, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(end->slave, TCSANOW, &tio);
    }
    return true;
  }

  static bool MakeLink(const End& end) {
    struct stat st;
    if (lstat(end.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "ondrel-nullmodem: %s exists and is not a symbolic link\n", end.link.c_str());
      return false;
    }
    // Made beside the path and renamed over it, so that a stale link is replaced in one step.
    std::string temporary = end.link + ".new" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(end.slavePath.c_str(), temporary.c_str()) < 0 ||
        rename(temporary.c_str(), end.link.c_str()) < 0) {
      std::fprintf(stderr, "ondrel-nullmodem: cannot link %s: %s\n", end.link.c_str(), std::strerror(errno));
      unlink(temporary.c_str());
      return false;
    }
    return true;
  }

  Direction& Sending(End& end) { return &end == &m_a ? m_aToB : m_bToA; }
  Direction& Receiving(End& end) { return &end == &m_a ? m_bToA : m_aToB; }

  void OnReady(End& end, short revents) {
    if (revents & POLLOUT) {
      Receiving(end).waitingForRoom = false;
      Deliver(Receiving(end));
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) Take(Sending(end), revents);
    UpdateWatches();
  }

  // Reads what the sending end wrote, as long as the direction has room to hold it.
  void Take(Direction& d, short revents) {
    char chunk[kReadChunk];
    bool any = false;
    while (!d.from->resting && d.HasRoom()) {
      ssize_t n = read(d.from->master, chunk, std::min(kReadChunk, kHeldLimitBytes - d.Slack()));
      if (n > 0) {
        any = true;
        Carry(d, chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if ((n < 0 && errno != EAGAIN) || (n == 0 && !any && (revents & (POLLHUP | POLLERR)))) {
        // EIO or a hang-up: no program has the end open and the tty has not settled yet. Look again later
        // rather than spin on it.
        Rest(*d.from);
      }
      break;
    }
    if (any) Deliver(d);
  }

  // Puts bytes on the line, with the noise of this direction.
  void Carry(Direction& d, const char* bytes, size_t size) {
    if (d.Held() == 0) {
      d.held.clear();
      d.heldHead = 0;
    }
    const int64_t now = m_loop.NowNs();
    // A line that stood idle starts on these bytes now: the first comes off it one character time later.
    if (m_byteNs > 0 && d.NotLeft() == 0) d.lineFreeNs = std::max(d.lineFreeNs, now);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (size_t i = 0; i < size; ++i) {
      char byte = bytes[i];
      // Both draws are made for every byte, so that the damage to a byte depends only on its position.
      double dropDraw = uniform(d.random);
      double corruptDraw = uniform(d.random);
      int bit = static_cast<int>(d.random() % 8);
      if (dropDraw < m_options.drop) {
        ++d.counters.dropped;
        continue;
      }
      if (corruptDraw < m_options.corrupt) {
        byte = static_cast<char>(byte ^ (1 << bit));
        ++d.counters.corrupted;
      } else {
        ++d.counters.passed;
      }
      d.held.push_back(byte);
      // An unpaced line takes every byte at once; a delayed one still delivers it only after the delay.
      if (m_byteNs == 0 && m_timed) d.inFlight.push_back(now + m_options.latencyNs);
    }
  }

  // Writes the bytes whose time has come to the receiving end.
  void Deliver(Direction& d) {
    if (d.Held() == 0 || d.waitingForRoom || d.to->resting) return;
    size_t due = d.Held();
    if (m_timed) {
      const int64_t now = m_loop.NowNs();
      const size_t onLine = d.NotLeft();
      if (m_byteNs > 0 && onLine > 0) {
        // Called as the bytes arrive, a delay after they left: that much late is on time.
        d.lineFreeNs = std::max(d.lineFreeNs, now - m_options.latencyNs - kMaxCatchUpNs);
        if (now >= d.lineFreeNs + m_byteNs) {
          const size_t left = std::min<size_t>(onLine, static_cast<size_t>((now - d.lineFreeNs) / m_byteNs));
          for (size_t i = 0; i < left; ++i) {
            d.lineFreeNs += m_byteNs;
            d.inFlight.push_back(d.lineFreeNs + m_options.latencyNs);
          }
        }
      }
      while (!d.inFlight.empty() && d.inFlight.front() <= now) {
        d.lastArrivalNs = d.inFlight.front();
        d.inFlight.pop_front();
        ++d.arrived;
      }
      due = FifoHandsOver(d, now) ? d.arrived : 0;
    }
    size_t written = 0;
    while (written < due) {
      ssize_t n = write(d.to->master, d.held.data() + d.heldHead + written, due - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        d.waitingForRoom = true;  // the loop says when the end takes more
      } else {
        Rest(*d.to);
      }
      break;
    }
    d.heldHead += written;
    if (m_timed) d.arrived -= written;
    if (d.Held() == 0) {
      d.held.clear();
      d.heldHead = 0;
    } else if (d.heldHead >= kHeldLimitBytes) {
      d.held.erase(0, d.heldHead);
      d.heldHead = 0;
    }
    SchedulePacing(d);
    UpdateWatches();
  }

  // Whether the receive FIFO of a paced end hands over the bytes that have come off the line: at once
  // without a FIFO, else when they fill it to its size or the line has been quiet for a while.
  bool FifoHandsOver(const Direction& d, int64_t now) const {
    if (d.arrived == 0) return false;
    return d.arrived >= m_options.fifo || now >= d.lastArrivalNs + kFifoTimeoutBytes * m_byteNs;
  }

  // When the k-th byte that has not yet arrived (from 1) will: on its way, or still to leave the busy line.
  int64_t ArrivalNs(const Direction& d, size_t k) const {
    if (k <= d.inFlight.size()) return d.inFlight[k - 1];
    return d.lineFreeNs + static_cast<int64_t>(k - d.inFlight.size()) * m_byteNs + m_options.latencyNs;
  }

  // Calls Deliver when the next byte comes off the line or, with a FIFO, when the FIFO next hands over:
  // once it is full, or once the line has been quiet after the last byte to come before a pause.
  void SchedulePacing(Direction& d) {
    if (!m_timed || d.Held() == 0 || d.waitingForRoom || d.to->resting) return;
    const size_t coming = d.Held() - d.arrived;
    const size_t wanted = d.arrived < m_options.fifo ? m_options.fifo - d.arrived : 1;
    const int64_t quietNs = kFifoTimeoutBytes * m_byteNs;
    int64_t atNs = 0;
    if (coming >= wanted) {
      atNs = ArrivalNs(d, wanted);
    } else {
      size_t last = 1;  // bytes on the line come back to back; those on their way may have pauses between
      while (last < coming && ArrivalNs(d, last + 1) <= ArrivalNs(d, last) + quietNs) ++last;
      atNs = coming > 0 ? ArrivalNs(d, last) + quietNs : d.lastArrivalNs + quietNs;
    }
    if (d.arrived > 0) atNs = std::min(atNs, d.lastArrivalNs + quietNs);
    if (d.pacingCall != 0) {
      if (d.pacingAtNs <= atNs) return;
      m_loop.Cancel(d.pacingCall);  // bytes taken since make the FIFO fill sooner than its quiet time
    }
    d.pacingAtNs = atNs;
    d.pacingCall = m_loop.CallAt(atNs, [this, &d] {
      d.pacingCall = 0;
      Deliver(d);
    });
  }

  void Rest(End& end) {
    if (end.resting) return;
    end.resting = true;
    m_loop.CallAfter(kRetryNs, [this, &end] {
      end.resting = false;
      Take(Sending(end), 0);
      Deliver(Receiving(end));
      UpdateWatches();
    });
  }

  void UpdateWatches() {
    for (End* end : {&m_a, &m_b}) {
      if (!end->watchId) continue;
      short events = 0;
      if (!end->resting) {
        if (Sending(*end).HasRoom()) events |= POLLIN;
        if (Receiving(*end).waitingForRoom) events |= POLLOUT;
      }
      m_loop.SetFdEvents(end->watchId, events);
    }
  }

  EventLoop& m_loop;
  Options m_options;
  int64_t m_byteNs = 0;
  bool m_timed = false;  // paced or delayed: bytes are handed over when they arrive, not when read
  End m_a;
  End m_b;
  Direction m_aToB;
  Direction m_bToA;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);

  const int signalFd = ondrel::tools::StopSignalFd("ondrel-nullmodem");
  if (signalFd < 0) return 1;
  sigset_t reportSignal;
  sigemptyset(&reportSignal);
  sigaddset(&reportSignal, SIGUSR1);
  sigprocmask(SIG_BLOCK, &reportSignal, nullptr);
  const int reportFd = signalfd(-1, &reportSignal, SFD_NONBLOCK | SFD_CLOEXEC);
  if (reportFd < 0) {
    std::perror("ondrel-nullmodem: signalfd");
    return 1;
  }

  auto loop = EventLoop::CreateSystem();
  {
    NullModem cable(*loop, options);
    if (!cable.Start()) {
      cable.RemoveLinks();
      close(signalFd);
      close(reportFd);
      return 1;
    }
    loop->WatchFd(signalFd, POLLIN, [&](short) {
      signalfd_siginfo info;
      while (read(signalFd, &info, sizeof info) > 0) {
      }
      loop->Stop();
    });
    loop->WatchFd(reportFd, POLLIN, [&](short) {
      signalfd_siginfo info;
      while (read(reportFd, &info, sizeof info) > 0) {
      }
      cable.PrintCounters(stdout);
    });
    std::printf("ready %s %s\n", cable.Name(cable.a()).c_str(), cable.Name(cable.b()).c_str());
    std::fflush(stdout);
    loop->Run();
    cable.RemoveLinks();
    cable.PrintCounters(stdout);
  }
  close(signalFd);
  close(reportFd);
  return 0;
}
