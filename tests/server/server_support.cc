/*
 * Backs the helpers with a pseudo-terminal linked into the port directory, a modem thread reading
 * its master side, and probes of other processes through signals and /proc. ScriptedModem's thread
 * alone uses m_line, m_frameTail, m_online and m_ringAt; only m_received is shared with callers,
 * under m_mutex, and m_stop ends the thread. StartInServer chains StopProcess, UnreadBytes and
 * ContinueProcess: the server is stopped, the request is seen queued, then the server resumes and
 * the queue must drain.
 */
#include "server_support.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "link/frames.h"
#include "platform/runtime/descriptors.h"

namespace ondrel::test {

PtyPort::PtyPort(const std::string& dir, int port) {
  char name[256];
  if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  m_device = name;
  termios tio;
  // Raw mode on the slave passes the engine's bytes unchanged, with no echo or line editing that
  // the modem would then read back.
  tcgetattr(m_slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(m_slave, TCSANOW, &tio);
  // Close-on-exec keeps both ends out of the processes the test starts, so a server never holds
  // the master open.
  fcntl(m_master, F_SETFD, FD_CLOEXEC);
  fcntl(m_slave, F_SETFD, FD_CLOEXEC);
  std::string link = dir + "/COM" + std::to_string(port);
  // A link left behind for the same port number would make symlink fail with EEXIST.
  unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) throw std::runtime_error("symlink failed");
}

PtyPort::~PtyPort() {
  close(m_master);
  close(m_slave);
}

ScriptedModem::ScriptedModem(int master, std::string dialReply, std::string ringReply)
    : m_master(master), m_dialReply(std::move(dialReply)), m_ringReply(std::move(ringReply)) {
  m_thread = std::thread([this] { Run(); });
}

ScriptedModem::~ScriptedModem() {
  // The thread checks m_stop at least once per 20 ms poll, so the join returns within about that.
  m_stop = true;
  m_thread.join();
}

std::string ScriptedModem::Received() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

void ScriptedModem::Reply(const std::string& line) {
  std::string out;
  // A line holding ATD gets the dial reply and turns the link on only when that reply starts with
  // CONNECT: "CONNECT 9600" does, "BUSY" does not.
  const bool connect = [&] {
    if (line.find("ATD") != std::string::npos) {
      out = "\r\n" + m_dialReply + "\r\n";
      return m_dialReply.rfind("CONNECT", 0) == 0;
    }
    out = "\r\nOK\r\n";
    // A call rings a little after the answer set-up was acknowledged, as a caller's would.
    if (!m_ringReply.empty() && line.find("S0=1") != std::string::npos) {
      m_ringAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    }
    return false;
  }();
  // Behind a CONNECT the far end answers the engine's enquiries, so the link comes up.
  if (connect) m_online = true;
  [[maybe_unused]] ssize_t n = write(m_master, out.data(), out.size());
}

void ScriptedModem::Run() {
  while (!m_stop) {
    // The ring is checked before each poll, so it comes at most about 20 ms late.
    if (m_ringAt && std::chrono::steady_clock::now() >= *m_ringAt) {
      m_ringAt.reset();
      std::string out = "\r\nRING\r\n\r\n" + m_ringReply + "\r\n";
      if (m_ringReply.rfind("CONNECT", 0) == 0) m_online = true;
      [[maybe_unused]] ssize_t n = write(m_master, out.data(), out.size());
    }
    pollfd p{m_master, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = read(m_master, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received += buf[i];
      }
      if (m_online) {
        // An enquiry's header: SYN SYN, the acknowledgement number, ENQ.
        m_frameTail += buf[i];
        if (m_frameTail.size() > 4) m_frameTail.erase(0, 1);
        if (m_frameTail.size() == 4 && m_frameTail[0] == static_cast<char>(link::kSYN) &&
            m_frameTail[1] == static_cast<char>(link::kSYN) &&
            m_frameTail[3] == static_cast<char>(link::kENQ)) {
          const std::string ack = link::BuildControlFrame(link::kACK, 7);
          [[maybe_unused]] ssize_t w = write(m_master, ack.data(), ack.size());
          // The frame's bytes already added to m_line are dropped, so they never become part of a
          // command line.
          m_line.clear();
          continue;
        }
      }
      // Only lines starting with AT are answered; the 256-byte cap keeps binary traffic from
      // growing m_line without bound.
      if (buf[i] == '\r') {
        if (m_line.rfind("AT", 0) == 0) Reply(m_line);
        m_line.clear();
      } else if (m_line.size() < 256) {
        m_line += buf[i];
      }
    }
  }
}

bool ProcessExists(pid_t pid) {
  // Signal 0 only checks; EPERM means the process exists but is not ours, so it counts as
  // existing.
  return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

namespace {

// The state letter of /proc/<pid>/stat ('T' once stopped), or 0. The name before it is in parentheses and
// may itself hold spaces and parentheses, so the state is read after the last ')'.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  // close + 2 skips the ')' and the space: in "12 (a) b) T 1" the last ')' is followed by " T",
  // giving 'T'.
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

}  // namespace

bool StopProcess(pid_t pid) {
  return kill(pid, SIGSTOP) == 0 && Await([pid] { return ProcessState(pid) == 'T'; });
}

void ContinueProcess(pid_t pid) {
  kill(pid, SIGCONT);
}

namespace {

std::set<int> OpenSockets() {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct stat st;
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.insert(fd);
  }
  return fds;
}

}  // namespace

int SocketOpenedBy(const std::function<void()>& open) {
  const std::set<int> before = OpenSockets();
  open();
  std::vector<int> opened;
  // Both sets are sorted, as set_difference needs; sockets open before the call are left out.
  std::ranges::set_difference(OpenSockets(), before, std::back_inserter(opened));
  return opened.size() == 1 ? opened[0] : -1;
}

int UnreadBytes(int fd) {
  int n = -1;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

bool StartInServer(pid_t server, int channel, const std::function<void()>& start) {
  if (!StopProcess(server)) {
    ContinueProcess(server);
    return false;
  }
  start();
  // The server is stopped so the request is seen queued; running, it could read it before the
  // first check and written would never be true.
  const bool written = Await([&] { return UnreadBytes(channel) > 0; });
  ContinueProcess(server);
  return written && Await([&] { return UnreadBytes(channel) == 0; });
}

bool AwaitOpenedBy(pid_t pid, const std::string& device, int timeoutMs) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  return Await(
      [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
          std::error_code gone;
          // Per-entry errors are ignored, so descriptors closed meanwhile are skipped; a missing
          // process simply lists nothing until the timeout.
          if (std::filesystem::read_symlink(entry.path(), gone) == device) return true;
        }
        return false;
      },
      timeoutMs);
}

}  // namespace ondrel::test
