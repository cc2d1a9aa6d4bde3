#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "platform/descriptors.h"

namespace ondrel::tools {

namespace {
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    platform::CloseOnExecFrom(STDERR_FILENO + 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  m_out = fds[0];
}

ToolProcess::~ToolProcess() {
  if (m_pid > 0) Stop();
  if (m_out >= 0) close(m_out);
}

std::string ToolProcess::ReadLine(int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  for (;;) {
    auto nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return line;
    }
    const int64_t left = end - NowMs();
    if (left <= 0) return "";
    pollfd p{m_out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[512];
    ssize_t n = read(m_out, chunk, sizeof chunk);
    if (n <= 0) return "";
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::string ToolProcess::WaitReady(int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (NowMs() < end) {
    std::string line = ReadLine(static_cast<int>(end - NowMs()));
    if (line.rfind("ready", 0) == 0) return line;
  }
  return "";
}

std::string ToolProcess::Stop() {
  if (m_pid <= 0) return "";
  kill(m_pid, SIGTERM);
  std::string rest = m_buffer;
  m_buffer.clear();
  for (;;) {
    pollfd p{m_out, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char chunk[512];
    ssize_t n = read(m_out, chunk, sizeof chunk);
    if (n <= 0) break;
    rest.append(chunk, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  return rest;
}

std::string ExecutableDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

}  // namespace ondrel::tools
