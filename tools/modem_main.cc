// ondrel-modem: a Hayes modem emulator on a pseudo-terminal, so that programs on one machine can dial each
// other as if each had a modem on its serial port.
//
//   ondrel-modem [--link PATH] [--number N] [--exchange DIR] [--baud N] [--connect-speed N]
//                [--dial-result TEXT]
//
// The modem's DTE side is a pseudo-terminal (--link makes a stable symbolic link to it, replacing a stale
// link of an earlier run); a program opens it as its serial port and drives the modem with AT commands. Once
// the link exists the tool prints "ready <path>" on standard output.
//
// Emulators reach each other by number through an exchange directory (--exchange, default
// $XDG_RUNTIME_DIR/ondrel-modem, or /tmp/ondrel-modem-<uid> without it): an emulator started with --number N
// listens on the Unix socket DIR/N, and ATDT N connects to it. A number nobody listens on never answers (NO
// CARRIER after S7 seconds); a modem that is off hook or already has a call answers BUSY. The call is carried
// at the lower of the two --connect-speed values (default 19200 bit/s, 10 bits per byte), which both sides
// report as "CONNECT <speed>". --baud also paces the pseudo-terminal itself at the DTE rate. --dial-result
// makes the first dial fail with a fixed result line (NO DIALTONE, NO ANSWER, ...) instead of placing the
// call, for the outcomes an exchange of emulators never produces by itself.
//
// A pseudo-terminal has no modem-control lines. The carrier can only be reported in text ("CONNECT",
// "NO CARRIER"): a program reading the carrier-detect line sees whatever its serial control reports for a
// pty. DTR is taken from whether a program has the pseudo-terminal open: closing it drops DTR (under &D2, the
// default, the modem hangs up), opening it raises DTR. While no program has it open the modem's output is
// thrown away rather than left for the next program to read.
//
// SIGINT or SIGTERM stops it: a call in progress is hung up, the link and the socket are removed and the
// counters are printed on one line:
//
//   from-dte 120 to-dte 98 to-line 64 from-line 64 calls 1
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/runtime/event_loop.h"
#include "serial/hayes_modem.h"
#include "sim/sim_line.h"
#include "stop_signals.h"
#include "tool_options.h"

namespace {

using ondrel::platform::EventLoop;
using ondrel::platform::kNsPerMs;
using ondrel::serial::HayesModem;
using ondrel::serial::ModemLine;
using ondrel::sim::LineConfig;
using ondrel::sim::SimLine;

constexpr size_t kReadChunk = 4096;
// Bytes from the DTE waiting for the paced line before the tool stops reading the pseudo-terminal, whose
// writer then waits as under hardware handshaking.
constexpr int64_t kHeldLimitBytes = 4096;
// Output to a DTE that does not read is thrown away beyond this.
constexpr size_t kDteOutLimitBytes = 1 << 20;
// While no program has the pseudo-terminal open, how often to look whether one has opened it.
constexpr int64_t kDtrPollNs = 50 * kNsPerMs;

struct Options {
  std::string link;
  std::string number;
  std::string exchange;
  int32_t baud = 0;  // 0: the pseudo-terminal is not paced
  int32_t connectSpeed = HayesModem::kDefaultLineSpeed;
  std::string dialResult;  // empty: every dial places a call
};

constexpr const char* kProgram = "ondrel-modem";

constexpr const char* kHelp =
    "Usage: ondrel-modem [OPTION]...\n"
    "A Hayes modem emulator on a pseudo-terminal: a program opens the pty as its serial port and drives\n"
    "the modem with AT commands. Emulators reach each other by number through an exchange directory.\n"
    "\n"
    "  -l, --link PATH          make PATH a symbolic link to the modem's pseudo-terminal, replacing a stale\n"
    "                           link of an earlier run (default: no link; the pty's name is printed)\n"
    "  -n, --number N           the number this modem answers to, digits, * and # (default: none; the\n"
    "                           modem can dial out but nobody can call it)\n"
    "  -e, --exchange DIR       where emulators find each other, one Unix socket DIR/<number> each\n"
    "                           (default $XDG_RUNTIME_DIR/ondrel-modem, or /tmp/ondrel-modem-<uid>)\n"
    "  -s, --baud N             pace the pseudo-terminal itself at N bit/s (default: unpaced)\n"
    "  -c, --connect-speed N    highest speed offered on the phone line; a call runs at the lower of\n"
    "                           the two ends' values, reported as CONNECT <speed> (default 19200)\n"
    "  -r, --dial-result TEXT   answer the first dial with the line TEXT (NO DIALTONE, BUSY, NO ANSWER,\n"
    "                           ...) instead of placing the call (default: every dial places a call)\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "\n"
    "Prints \"ready <path>\" on standard output when the pseudo-terminal exists. A number nobody listens\n"
    "on never answers (NO CARRIER after S7 seconds); a modem off hook or in a call answers BUSY. A pty has\n"
    "no modem-control lines: the carrier shows only as CONNECT and NO CARRIER, and DTR is up while a\n"
    "program has the pty open. SIGINT or SIGTERM hangs up, removes the link and the socket, and prints\n"
    "the counters (\"from-dte 120 to-dte 98 to-line 64 from-line 64 calls 1\").\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 the pty or the exchange socket could not be made, 2 a usage\n"
    "error.\n";

// A rate in bit/s.
bool ParseRate(const char* text, int32_t* value) {
  uint64_t v = 0;
  if (!ondrel::tools::ParseWhole(text, 1, 100'000'000, &v)) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

std::string DefaultExchange() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/ondrel-modem";
  return "/tmp/ondrel-modem-" + std::to_string(getuid());
}

Options ParseOptions(int argc, char** argv) {
  using ondrel::tools::UsageError;
  Options options;
  ondrel::tools::ParseOptions(
      kProgram, kHelp, argc, argv,
      {{"link", required_argument, nullptr, 'l'},
       {"number", required_argument, nullptr, 'n'},
       {"exchange", required_argument, nullptr, 'e'},
       {"baud", required_argument, nullptr, 's'},
       {"connect-speed", required_argument, nullptr, 'c'},
       {"dial-result", required_argument, nullptr, 'r'}},
      [&](int c) {
        switch (c) {
          case 'l':
            options.link = optarg;
            break;
          case 'n':
            options.number = optarg;
            if (options.number.empty() ||
                options.number.find_first_not_of("0123456789*#") != std::string::npos)
              UsageError(kProgram, "--number wants digits, * and #");
            break;
          case 'e':
            options.exchange = optarg;
            break;
          case 's':
            if (!ParseRate(optarg, &options.baud)) UsageError(kProgram, "--baud wants a positive rate");
            break;
          case 'c':
            if (!ParseRate(optarg, &options.connectSpeed))
              UsageError(kProgram, "--connect-speed wants a positive rate");
            break;
          case 'r':
            options.dialResult = optarg;
            if (options.dialResult.empty() || options.dialResult.rfind("CONNECT", 0) == 0)
              UsageError(kProgram, "--dial-result wants a failing result line");
            break;
        }
      });
  ondrel::tools::NoOperands(kProgram, argc, argv);
  if (options.exchange.empty()) options.exchange = DefaultExchange();
  return options;
}

void Log(const std::string& text) {
  std::fprintf(stderr, "ondrel-modem: %s\n", text.c_str());
}

bool SocketAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

uint32_t GetU32(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// ---------------------------------------------------------------------------------------------------------------
// The phone line: calls between emulators over Unix stream sockets in the exchange directory.
//
// Messages are a type byte, a 32-bit big-endian length and the payload: 'C' call (payload: the caller's
// highest speed), 'A' answered (the speed of the call), 'B' busy, 'D' data. Hanging up closes the socket.
class SocketLine : public ModemLine {
 public:
  SocketLine(EventLoop& loop, HayesModem& modem, const Options& options)
      : m_loop(loop), m_modem(modem), m_options(options) {}

  ~SocketLine() override {
    CloseCall();
    if (m_listenWatch) m_loop.UnwatchFd(m_listenWatch);
    if (m_listenFd >= 0) {
      close(m_listenFd);
      unlink(m_listenPath.c_str());
    }
  }

  // Makes sure the exchange is ours alone: made private if missing, refused when another user owns it or can
  // change its entries (or it is not a folder at all, say a link planted under its name), since a number
  // dialled there would then reach whoever put a socket of that name in it. Says why when it refuses.
  bool OpenExchange() {
    const std::string& dir = m_options.exchange;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      Log("cannot make the exchange " + dir + ": " + std::strerror(errno));
      return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Log("the exchange " + dir + " is not a directory");
      return false;
    }
    if (st.st_uid != geteuid()) {
      Log("the exchange " + dir + " belongs to another user");
      return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      Log("the exchange " + dir + " can be written by other users");
      return false;
    }
    return true;
  }

  // Listens on the exchange under our number. Returns false (after saying why) when it cannot.
  bool Listen() {
    if (!OpenExchange()) return false;
    if (m_options.number.empty()) return true;
    m_listenPath = m_options.exchange + "/" + m_options.number;
    sockaddr_un address;
    if (!SocketAddress(m_listenPath, &address)) {
      Log("exchange path too long: " + m_listenPath);
      return false;
    }
    // A socket left by an emulator that died is taken over; one that still answers belongs to a live
    // emulator.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      close(probe);
      Log("number " + m_options.number + " is taken by a running emulator in " + m_options.exchange);
      return false;
    }
    if (probe >= 0) close(probe);
    unlink(m_listenPath.c_str());
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        listen(m_listenFd, 4) < 0) {
      Log("cannot listen on " + m_listenPath + ": " + std::strerror(errno));
      if (m_listenFd >= 0) close(m_listenFd);
      m_listenFd = -1;
      return false;
    }
    m_listenWatch = m_loop.WatchFd(m_listenFd, POLLIN, [this](short) { Accept(); });
    return true;
  }

  void Dial(const std::string& number) override {
    CloseCall();
    sockaddr_un address;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || !SocketAddress(m_options.exchange + "/" + number, &address) ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
      if (fd >= 0) close(fd);
      Log("no modem has number " + number + " in " + m_options.exchange);
      return;  // rings into the void: the modem's S7 wait ends it
    }
    OpenCall(fd, CallState::kCalling);
    std::string speed;
    PutU32(speed, static_cast<uint32_t>(m_modem.LineSpeed()));
    SendMessage('C', speed);
  }

  void Answer() override {
    if (m_state != CallState::kRinging) return;
    const int32_t speed = std::min(m_callerSpeed, m_modem.LineSpeed());
    std::string payload;
    PutU32(payload, static_cast<uint32_t>(speed));
    SendMessage('A', payload);
    GoOnLine(speed);
    m_loop.CallAfter(0, [this, speed] {
      if (m_state == CallState::kConnected) m_modem.OnConnected(speed);
    });
  }

  void Send(std::string_view bytes) override {
    if (m_state == CallState::kConnected && m_phone) m_phone->Send(bytes);
  }

  void HangUp() override { CloseCall(); }

 private:
  enum class CallState { kNone, kCalling, kIncoming, kRinging, kConnected };

  void Accept() {
    for (;;) {
      int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (m_state != CallState::kNone || m_modem.state() != HayesModem::State::kCommand ||
          m_modem.Ringing()) {
        const char busy[5] = {'B', 0, 0, 0, 0};
        [[maybe_unused]] ssize_t n = write(fd, busy, sizeof busy);
        close(fd);
        continue;
      }
      OpenCall(fd, CallState::kIncoming);  // rings once the caller has said who it is
    }
  }

  void OpenCall(int fd, CallState state) {
    m_fd = fd;
    m_state = state;
    m_in.clear();
    m_out.clear();
    m_watch = m_loop.WatchFd(fd, POLLIN, [this](short revents) { OnSocket(revents); });
  }

  void GoOnLine(int32_t speed) {
    m_state = CallState::kConnected;
    m_phone = std::make_unique<SimLine>(m_loop, LineConfig{.bitsPerSecond = speed});
    m_phone->SetReceiver([this](std::string bytes) { SendMessage('D', bytes); });
  }

  void CloseCall() {
    if (m_fd < 0) return;
    m_loop.UnwatchFd(m_watch);
    close(m_fd);
    m_fd = -1;
    m_watch = 0;
    m_state = CallState::kNone;
    // Bytes still on the line are lost with the call. The line may be delivering right now: it goes on the
    // next pass of the loop.
    if (m_phone) {
      m_phone->SetReceiver(nullptr);
      std::shared_ptr<SimLine> phone(std::move(m_phone));
      m_loop.CallAfter(0, [phone] {});
    }
  }

  // The far side hung up, refused or went away.
  void CallLost() {
    CloseCall();
    m_modem.OnCallEnded();
  }

  void SendMessage(char type, std::string_view payload) {
    if (m_fd < 0) return;
    m_out.push_back(type);
    PutU32(m_out, static_cast<uint32_t>(payload.size()));
    m_out.append(payload);
    Flush();
  }

  void Flush() {
    while (!m_out.empty()) {
      ssize_t n = write(m_fd, m_out.data(), m_out.size());
      if (n > 0) {
        m_out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      m_loop.CallAfter(0, [this, fd = m_fd] {
        if (m_fd == fd) CallLost();
      });
      return;
    }
    m_loop.SetFdEvents(m_watch, static_cast<short>(POLLIN | (m_out.empty() ? 0 : POLLOUT)));
  }

  void OnSocket(short revents) {
    if (revents & POLLOUT) Flush();
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    char chunk[kReadChunk];
    for (;;) {
      ssize_t n = read(m_fd, chunk, sizeof chunk);
      if (n > 0) {
        m_in.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // End of file or an error: whatever came before it still counts, then the call is over.
      const int fd = m_fd;
      HandleMessages();
      if (m_fd == fd) CallLost();
      return;
    }
    HandleMessages();
  }

  void HandleMessages() {
    const int fd = m_fd;
    while (m_fd == fd && m_in.size() >= 5) {
      const uint32_t length = GetU32(m_in, 1);
      if (m_in.size() < 5 + static_cast<size_t>(length)) return;
      const char type = m_in[0];
      std::string payload = m_in.substr(5, length);
      m_in.erase(0, 5 + static_cast<size_t>(length));
      HandleMessage(type, payload);
    }
  }

  void HandleMessage(char type, const std::string& payload) {
    switch (type) {
      case 'C':
        if (m_state != CallState::kIncoming || payload.size() != 4) return;
        m_callerSpeed = static_cast<int32_t>(GetU32(payload, 0));
        m_state = CallState::kRinging;
        m_modem.OnIncomingCall();
        break;
      case 'A':
        if (m_state != CallState::kCalling || payload.size() != 4) return;
        GoOnLine(static_cast<int32_t>(GetU32(payload, 0)));
        m_modem.OnConnected(static_cast<int32_t>(GetU32(payload, 0)));
        break;
      case 'B':
        if (m_state != CallState::kCalling) return;
        CloseCall();
        m_modem.OnDialFailed("BUSY");
        break;
      case 'D':
        if (m_state == CallState::kConnected) m_modem.FromLine(payload);
        break;
      default:
        break;
    }
  }

  EventLoop& m_loop;
  HayesModem& m_modem;
  const Options& m_options;
  std::string m_listenPath;
  int m_listenFd = -1;
  uint64_t m_listenWatch = 0;
  int m_fd = -1;  // the call
  uint64_t m_watch = 0;
  CallState m_state = CallState::kNone;
  int32_t m_callerSpeed = 0;
  std::string m_in;
  std::string m_out;
  std::unique_ptr<SimLine> m_phone;  // paces what we send at the call's speed
};

// ---------------------------------------------------------------------------------------------------------------
// The DTE side: the pseudo-terminal a program opens as its serial port.
class PtyDte {
 public:
  PtyDte(EventLoop& loop, HayesModem& modem, const Options& options)
      : m_loop(loop),
        m_modem(modem),
        m_options(options),
        m_dtrTimer(loop, static_cast<int>(kDtrPollNs / kNsPerMs), [this] { CheckDtr(); }) {
    if (options.baud > 0) {
      m_fromDte = std::make_unique<SimLine>(loop, LineConfig{.bitsPerSecond = options.baud});
      m_fromDte->SetReceiver([this](std::string bytes) { m_modem.FromDte(bytes); });
      m_toDte = std::make_unique<SimLine>(loop, LineConfig{.bitsPerSecond = options.baud});
      m_toDte->SetReceiver([this](std::string bytes) { Write(bytes); });
    }
    m_modem.SetToDte([this](std::string_view bytes) {
      if (!m_dtr) return;  // nobody listening
      if (m_toDte) {
        m_toDte->Send(bytes);
      } else {
        Write(bytes);
      }
    });
  }

  ~PtyDte() {
    if (m_watch) m_loop.UnwatchFd(m_watch);
    if (m_master >= 0) close(m_master);
  }

  bool Open() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&m_master, &slave, name, nullptr, nullptr) < 0) {
      Log(std::string("no pseudo-terminal: ") + std::strerror(errno));
      return false;
    }
    m_slavePath = name;
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    // Raw from the start (the settings outlive this opening): a cooked pty would echo and translate.
    termios tio;
    if (tcgetattr(slave, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(slave, TCSANOW, &tio);
    }
    // The slave is not kept open: whether a program has it open is the DTR signal.
    close(slave);
    if (!m_options.link.empty() && !MakeLink()) return false;
    m_watch = m_loop.WatchFd(m_master, 0, [this](short revents) { OnMaster(revents); });
    CheckDtr();
    UpdateWatch();
    return true;
  }

  std::string Name() const { return m_options.link.empty() ? m_slavePath : m_options.link; }

  void RemoveLink() {
    if (m_options.link.empty()) return;
    char target[4096];
    ssize_t n = readlink(m_options.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == m_slavePath) unlink(m_options.link.c_str());
  }

 private:
  bool MakeLink() {
    const std::string& link = m_options.link;
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      Log(link + " exists and is not a symbolic link");
      return false;
    }
    // Made beside the path and renamed over it, so that a stale link is replaced in one step.
    std::string temporary = link + ".new" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(m_slavePath.c_str(), temporary.c_str()) < 0 || rename(temporary.c_str(), link.c_str()) < 0) {
      Log("cannot link " + link + ": " + std::strerror(errno));
      unlink(temporary.c_str());
      return false;
    }
    return true;
  }

  void OnMaster(short revents) {
    if (revents & POLLOUT) Flush();
    if (revents & POLLIN) {
      // Bytes from the program: it has the pty open, even if the hang-up check has not seen the opening yet.
      SetDtr(true);
      Read();
    }
    if (revents & (POLLHUP | POLLERR)) SetDtr(false);
    UpdateWatch();
  }

  void Read() {
    char chunk[kReadChunk];
    while (!Held()) {
      ssize_t n = read(m_master, chunk, sizeof chunk);
      if (n > 0) {
        if (m_fromDte) {
          m_fromDte->Send(std::string_view(chunk, static_cast<size_t>(n)));
        } else {
          m_modem.FromDte(std::string_view(chunk, static_cast<size_t>(n)));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EAGAIN, or EIO once the program has closed the pty (the hang-up is seen by poll)
    }
    if (Held() && !m_resumeCall) {
      m_resumeCall = m_loop.CallAfter(std::max<int64_t>(m_fromDte->DrainNs() / 2, kNsPerMs), [this] {
        m_resumeCall = 0;
        UpdateWatch();
      });
    }
  }

  bool Held() const { return m_fromDte && m_fromDte->PendingBytes() >= kHeldLimitBytes; }

  void Write(std::string_view bytes) {
    if (!m_dtr) return;
    if (m_out.size() + bytes.size() > kDteOutLimitBytes) {
      m_droppedToDte += bytes.size();
      return;
    }
    m_out.append(bytes);
    Flush();
    UpdateWatch();
  }

  void Flush() {
    while (!m_out.empty()) {
      ssize_t n = write(m_master, m_out.data(), m_out.size());
      if (n > 0) {
        m_out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }

  void UpdateWatch() {
    if (!m_watch) return;
    short events = 0;
    if (m_dtr) {
      if (!Held()) events |= POLLIN;
      if (!m_out.empty()) events |= POLLOUT;
    }
    m_loop.SetFdEvents(m_watch, events);
  }

  // A pty master reports a hang-up while no program has the slave open. Without a readiness event for the
  // opening, the tool looks again every kDtrPollNs while DTR is down.
  void CheckDtr() {
    pollfd p{m_master, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return;
    SetDtr(!(p.revents & POLLHUP));
  }

  void SetDtr(bool up) {
    if (up == m_dtr) {
      if (!up && !m_dtrTimer.Enabled()) m_dtrTimer.Restart();
      return;
    }
    m_dtr = up;
    if (up) {
      m_dtrTimer.SetEnabled(false);
    } else {
      m_out.clear();
      m_dtrTimer.Restart();
    }
    UpdateWatch();
    m_modem.SetDtr(up);
  }

  EventLoop& m_loop;
  HayesModem& m_modem;
  const Options& m_options;
  ondrel::platform::Timer m_dtrTimer;
  int m_master = -1;
  std::string m_slavePath;
  uint64_t m_watch = 0;
  bool m_dtr = false;
  std::string m_out;
  uint64_t m_droppedToDte = 0;
  uint64_t m_resumeCall = 0;
  std::unique_ptr<SimLine> m_fromDte;  // pacing at --baud
  std::unique_ptr<SimLine> m_toDte;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);

  const int signalFd = ondrel::tools::StopSignalFd("ondrel-modem");
  if (signalFd < 0) return 1;

  auto loop = EventLoop::CreateSystem();
  {
    HayesModem modem(*loop, options.connectSpeed);
    SocketLine line(*loop, modem, options);
    PtyDte dte(*loop, modem, options);
    modem.SetLine(&line);
    if (!options.dialResult.empty()) modem.ScriptDialResult(options.dialResult);
    if (!line.Listen() || !dte.Open()) {
      dte.RemoveLink();
      close(signalFd);
      return 1;
    }
    uint64_t signalWatch = loop->WatchFd(signalFd, POLLIN, [&](short) {
      signalfd_siginfo info;
      while (read(signalFd, &info, sizeof info) > 0) {
      }
      loop->Stop();
    });
    std::printf("ready %s\n", dte.Name().c_str());
    std::fflush(stdout);
    loop->Run();
    loop->UnwatchFd(signalWatch);

    line.HangUp();
    modem.SetLine(nullptr);
    dte.RemoveLink();
    const auto& c = modem.Counters();
    std::printf("from-dte %llu to-dte %llu to-line %llu from-line %llu calls %llu\n",
                static_cast<unsigned long long>(c.bytesFromDte),
                static_cast<unsigned long long>(c.bytesToDte), static_cast<unsigned long long>(c.bytesToLine),
                static_cast<unsigned long long>(c.bytesFromLine),
                static_cast<unsigned long long>(c.callsConnected));
    std::fflush(stdout);
  }
  close(signalFd);
  return 0;
}
