/*
 * Runs a serial device server program as a child process in front of local devices. The
 * constructor finds the executable, reserves one loopback port per accepter, writes a YAML
 * configuration pairing each port with its device, then forks and execs with output sent to a log
 * in the given directory. WaitReady polls until every port is bound, the child exits, or time runs
 * out, and quotes the log on failure. Url and WriteEntry address accepters by their index in the
 * constructor's list. The destructor stops the child, forcing it after about a second.
 */
#include "device_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/runtime/descriptors.h"

namespace ondrel::tools {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Whether something listens on the port: binding it without address reuse then fails.
bool Listening(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  // Only EADDRINUSE counts as taken; a successful bind or any other error reports the port as
  // free.
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Binding port 0 lets the kernel pick an unused port, which getsockname reads back before the
// socket closes; any failure returns 0.
uint16_t FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t size = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

std::string DeviceServer::Find() {
  const char* path = std::getenv("PATH");
  // Without PATH a default list is searched, and the sbin directories are appended in every case.
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    const std::string candidate = dir + "/ser2net";
    // Empty segments, as in "a::b", are skipped so the root directory is never tried.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

DeviceServer::DeviceServer(const std::string& dir, const std::vector<Accepter>& accepters)
    : m_accepters(accepters), m_log(dir + "/ser2net.log") {
  const std::string program = Find();
  if (program.empty()) throw std::runtime_error("ser2net is not installed");
  const std::string config = dir + "/ser2net.yaml";
  std::ofstream out(config);
  out << "%YAML 1.1\n---\n";
  for (size_t i = 0; i < m_accepters.size(); ++i) {
    const Accepter& a = m_accepters[i];
    // Ports are pushed in accepter order, so m_ports[i] belongs to m_accepters[i] in Url.
    m_ports.push_back(FreeTcpPort());
    // "local": a pseudo-terminal has no modem lines to wait for.
    out << "connection: &port" << i << "\n"
        << "  accepter: " << (a.rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << m_ports.back()
        << "\n"
        << "  connector: serialdev," << a.device << "," << a.speed << "n81,local\n";
  }
  // Closed before forking so the file is complete when the child reads it.
  out.close();
  const std::string pidFile = dir + "/ser2net.pid";
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    int log = open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    ondrel::platform::CloseOnExecFrom(3);
    // -n: stay in the foreground, -u: no UUCP lock files, -c: this configuration only.
    execl(program.c_str(), "ser2net", "-n", "-u", "-c", config.c_str(), "-P", pidFile.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit avoids running the parent's exit handlers in the child.
    _exit(127);
  }
}

DeviceServer::~DeviceServer() {
  // WaitReady sets m_pid to -1 once it has reaped the child, so nothing is signalled or waited on
  // twice.
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  // 50 polls of 20 ms give the child about one second to exit after SIGTERM.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
}

bool DeviceServer::WaitReady(int timeoutMs, std::string* why) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      *why = "ser2net ended at once: " + ReadFile(m_log);
      return false;
    }
    bool all = true;
    // A port of 0 never counts as listening, so such a server only ends by the deadline.
    for (uint16_t port : m_ports) all = all && port != 0 && Listening(port);
    if (all) return true;
    if (std::chrono::steady_clock::now() >= end) {
      *why = "ser2net did not listen in time: " + ReadFile(m_log);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The index is unchecked and must be below the number of accepters.
std::string DeviceServer::Url(size_t i) const {
  return std::string(m_accepters[i].rfc2217 ? "rfc2217" : "tcp") +
         "://127.0.0.1:" + std::to_string(m_ports[i]);
}

void DeviceServer::WriteEntry(size_t i, const std::string& path) const {
  std::ofstream(path) << Url(i) << "\n";
}

}  // namespace ondrel::tools
