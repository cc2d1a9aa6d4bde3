// `ondrel chat` and `ondrel ports`.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "cli/commands.h"
#include "cli/file_protocol.h"
#include "serial/port_map.h"

namespace ondrel::cli {

namespace {

// What a received packet shows on a terminal: control characters (a peer could send terminal commands) as
// '.', tabs kept.
std::string Shown(const std::string& packet, bool terminal) {
  // Output that is not a terminal, such as a pipe or file, gets the packet byte for byte; only
  // terminal output is filtered.
  if (!terminal) return packet;
  std::string out = packet;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes are compared as unsigned, so bytes 0x80 and above pass unchanged. Example: "a" ESC
    // "[2Jb" shows as "a.[2Jb".
    if ((u < 0x20 && c != '\t') || u == 0x7F) c = '.';
  }
  return out;
}

}  // namespace

// Connects, then prints received packets on a thread while this thread sends typed lines. The
// inner try catches failures of connecting, sending and receiving; after them Finish still runs
// and its counters are reported. The outer try catches a failure to construct the session, or of
// Finish.
int Chat(const LinkOptions& options) {
  const bool terminal = isatty(STDOUT_FILENO);
  int status = kExitOk;
  try {
    Session session(options);
    try {
      session.Connect();
      if (!options.quiet) {
        std::fprintf(stderr,
                     "ondrel: connected on %s at %d bit/s; lines you type are sent, Ctrl-D or Ctrl-C ends\n",
                     session.Where().c_str(), static_cast<int>(session.LineBitsPerSecond()));
      }
      // Packets are received on a thread of their own, waiting in the server, while this one reads the lines
      // typed and sends them on the same object; a pipe tells this one when the receiving side has stopped.
      int wake[2];
      // The pipe must exist before the receiver starts, since the receiver writes to it when it
      // ends; O_CLOEXEC closes both ends on exec.
      if (pipe2(wake, O_CLOEXEC) != 0) throw LinkFailure(std::string("no pipe: ") + std::strerror(errno));
      // Set once typing ends or a send fails. The receiver checks it between Receive calls of
      // kStopCheckMs each, so it notices within one such wait.
      std::atomic<bool> stopReceiving{false};
      // Written only on the receiver thread and read only after the join, so no lock guards it.
      std::optional<LinkFailure> receiveFailure;
      std::thread receiver([&] {
        try {
          while (!stopReceiving && !StopRequested()) {
            if (auto p = session.Receive(kStopCheckMs)) {
              std::fprintf(stdout, "%s\n", Shown(*p, terminal).c_str());
              std::fflush(stdout);
            }
          }
        } catch (const LinkFailure& e) {
          // A receive failure ends the loop; it is rethrown on this thread after the join.
          receiveFailure = e;
        }
        // However the receiver stops, one byte on the pipe wakes the poll below through fds[1].
        const char done = 1;
        (void)!write(wake[1], &done, 1);
      });
      std::optional<LinkFailure> sendFailure;
      try {
        std::string typed;
        bool inputOpen = true;
        bool receiving = true;
        // The loop ends on end of input, when the receiver stops, or on a stop request.
        while (inputOpen && receiving && !StopRequested()) {
          pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
          // A stop signal interrupts the poll.
          if (poll(fds, 2, -1) < 0) continue;
          // With the receiver gone, the loop stops after sending what was already typed.
          if (fds[1].revents) receiving = false;
          if (fds[0].revents) {
            char buf[4096];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
              typed.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
              // End of input, or a read error other than EINTR or EAGAIN: an unfinished last line
              // gets a newline so that the loop below still sends it.
              inputOpen = false;
              if (!typed.empty() && typed.back() != '\n') typed.push_back('\n');
            }
          }
          // Each line is a packet (long lines in pieces of 1024 bytes); an empty line is sent as one space,
          // since an empty packet does not travel.
          for (size_t eol; (eol = typed.find('\n')) != std::string::npos;) {
            std::string line = typed.substr(0, eol);
            typed.erase(0, eol + 1);
            // A carriage return before the newline, as in CRLF input, is dropped.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) line = " ";
            // Example: a line of 2500 bytes goes as packets of 1024, 1024 and 452 bytes.
            for (size_t at = 0; at < line.size(); at += kMaxPacket) session.Send(line.substr(at, kMaxPacket));
          }
        }
        // Packets that come while the last line goes out.
        if (receiving && !StopRequested()) {
          // Waits up to 200 ms so late packets can still print; the receiver's wake byte ends the
          // wait early.
          pollfd done{wake[0], POLLIN, 0};
          poll(&done, 1, 200);
        }
      } catch (const LinkFailure& e) {
        sendFailure = e;
      }
      stopReceiving = true;
      receiver.join();
      close(wake[0]);
      close(wake[1]);
      // When both sides failed, the send failure is the one reported.
      if (sendFailure) throw *sendFailure;
      if (receiveFailure) throw *receiveFailure;
    } catch (const LinkFailure& e) {
      std::fprintf(stderr, "ondrel: %s\n", e.what());
      // A failure brought on by a stop request counts as an interruption, which the final return
      // turns into success.
      status = StopRequested() ? kExitInterrupted : kExitLink;
    }
    const std::string counters = session.Finish();
    if (!options.quiet) {
      std::fprintf(stderr, "ondrel: disconnected\n");
      if (std::string c = DescribeCounters(counters); !c.empty())
        std::fprintf(stderr, "ondrel: %s\n", c.c_str());
    }
  } catch (const LinkFailure& e) {
    std::fprintf(stderr, "ondrel: %s\n", e.what());
    return kExitLink;
  }
  // Ctrl-C is the ordinary way to leave a chat.
  return status == kExitInterrupted ? kExitOk : status;
}

std::string PortState(const std::string& device) {
  // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps the
  // open from waiting.
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // EBUSY from the open is reported as "in use", not as an error.
    if (errno == EBUSY) return "in use";
    return std::string("cannot open: ") + std::strerror(errno);
  }
  std::string state = "free";
  // Any flock failure, such as another process holding the lock, counts as "in use"; closing the
  // descriptor releases a lock taken here.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    state = "in use";
  } else if (!isatty(fd)) {
    state = "not a terminal device";
  } else {
    termios t;
    // A terminal device whose attributes cannot be read is reported as "cannot open" with the
    // reason.
    if (tcgetattr(fd, &t) != 0) state = std::string("cannot open: ") + std::strerror(errno);
  }
  close(fd);
  return state;
}

// Gathers port numbers into a map sorted by port. The port directory is read first, so its origin
// wins over the default one. Then one row is printed per port with its device, state and origin.
int ListPorts(bool quiet) {
  const serial::PortMap map = serial::PortMap::FromEnvironment();
  // Port number -> where its device comes from.
  std::map<int, std::string> origin;
  if (DIR* dir = opendir(map.PortDir().c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      // Only "COM" followed by digits alone counts: "COM3" is port 3, while "COM" and "COM3x" are
      // skipped.
      if (name.size() < 4 || name.compare(0, 3, "COM") != 0) continue;
      if (!std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      const long n = std::strtol(name.c_str() + 3, nullptr, 10);
      // Only numbers 1..32767 are kept, so each port fits the int16_t passed to DevicePath.
      if (n >= 1 && n <= 32767) origin[static_cast<int>(n)] = "port directory " + map.PortDir();
    }
    closedir(dir);
  }
  if (DIR* dev = opendir("/dev")) {
    while (dirent* e = readdir(dev)) {
      const std::string name = e->d_name;
      if (name.size() < 5 || name.compare(0, 4, "ttyS") != 0) continue;
      if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      // Device numbers start at 0 and ports at 1: /dev/ttyS0 is port 1.
      const long n = std::strtol(name.c_str() + 4, nullptr, 10) + 1;
      // A port already found in the port directory keeps that origin.
      if (n >= 1 && n <= 32767 && !origin.count(static_cast<int>(n))) origin[static_cast<int>(n)] = "default";
    }
    closedir(dev);
  }
  if (!quiet) std::printf("%-5s %-40s %-22s %s\n", "PORT", "DEVICE", "STATE", "FROM");
  for (const auto& [port, from] : origin) {
    const std::string device = map.DevicePath(static_cast<int16_t>(port));
    char target[4096];
    std::string shown = device;
    // readlink does not end its result with a NUL, so the returned length is used. For a path that
    // is not a symbolic link it fails, and only the path is shown.
    const ssize_t n = readlink(device.c_str(), target, sizeof target - 1);
    if (n > 0) shown += " -> " + std::string(target, static_cast<size_t>(n));
    std::printf("%-5d %-40s %-22s %s\n", port, shown.c_str(), PortState(device).c_str(), from.c_str());
  }
  // No ports found is still exit status kExitOk.
  if (origin.empty() && !quiet)
    std::printf("(no ports: no /dev/ttyS* and no COM<N> entries in %s)\n", map.PortDir().c_str());
  return kExitOk;
}

}  // namespace ondrel::cli
