/*
 * Runs a tool as a child process with its standard output on a pipe, and its standard error
 * wherever ErrorOutput says. Output is read through poll into m_buffer, and ReadLine and WaitReady
 * take whole lines from the front of it. Stop sends a signal, while Finish does not; both then
 * drain the pipes and reap the child against one monotonic deadline. That deadline is shared by
 * the drain and the reap, so together they never wait longer than timeoutMs.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "platform/runtime/descriptors.h"

namespace ondrel::tools {

namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int MsUntil(int64_t deadlineMs) {
  const int64_t left = deadlineMs - NowMs();
  // Clamped for poll's int timeout; a deadline already passed gives 0, so poll returns at once.
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Appends what one read gives; false at the end of the pipe (the descriptor is then closed and set to -1).
bool ReadInto(int& fd, std::string& into) {
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // An interrupted read is not the end of the pipe, so the descriptor stays open; end of file and
  // any other error close it.
  if (n < 0 && errno == EINTR) return true;
  close(fd);
  fd = -1;
  return false;
}

}  // namespace

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args,
                         ErrorOutput errors) {
  int out[2];
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (errors == ErrorOutput::kSeparate && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (errors == ErrorOutput::kWithOutput) dup2(out[1], STDERR_FILENO);
    if (errors == ErrorOutput::kSeparate) dup2(err[1], STDERR_FILENO);
    platform::CloseOnExecFrom(STDERR_FILENO + 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the parent's atexit handlers and stdio buffers
    // copied by fork.
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or reads would never see end of file and
  // DrainUntil would wait out its deadline.
  close(out[1]);
  m_out = out[0];
  if (err[1] >= 0) close(err[1]);
  m_err = err[0];
}

ToolProcess::~ToolProcess() {
  if (m_pid > 0) Stop();
  if (m_out >= 0) close(m_out);
  if (m_err >= 0) close(m_err);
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
    // A partial line without a newline stays in m_buffer, where Stop or Finish returns it.
    if (m_out < 0 || MsUntil(end) == 0) return "";
    pollfd p{m_out, POLLIN, 0};
    // A timeout or an interrupted poll loops back so that the deadline is checked again.
    if (poll(&p, 1, MsUntil(end)) <= 0) continue;
    ReadInto(m_out, m_buffer);
  }
}

std::string ToolProcess::WaitReady(int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (MsUntil(end) > 0) {
    std::string line = ReadLine(MsUntil(end));
    if (line.rfind("ready", 0) == 0) return line;
  }
  return "";
}

bool ToolProcess::DrainUntil(int64_t deadlineMs) {
  while (m_out >= 0 || m_err >= 0) {
    // poll ignores negative descriptors, so a pipe that has ended or was never made does not wake
    // it.
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (poll(fds, 2, MsUntil(deadlineMs)) <= 0) return false;
    if (fds[0].revents) ReadInto(m_out, m_buffer);
    if (fds[1].revents) ReadInto(m_err, m_errors);
  }
  return true;
}

int ToolProcess::Reap(int64_t deadlineMs) {
  int status = 0;
  pid_t exited = 0;
  while ((exited = waitpid(m_pid, &status, WNOHANG)) == 0 && MsUntil(deadlineMs) > 0) poll(nullptr, 0, 20);
  // Covers a timeout or a waitpid failure: the blocking wait after SIGKILL keeps the child from
  // staying a zombie.
  if (exited != m_pid) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return -1;
  }
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ToolProcess::Stop(int signal, int* exitStatus, int timeoutMs) {
  if (m_pid <= 0) return "";
  const int64_t deadline = NowMs() + timeoutMs;
  kill(m_pid, signal);
  DrainUntil(deadline);
  const int status = Reap(deadline);
  if (exitStatus) *exitStatus = status;
  std::string rest;
  rest.swap(m_buffer);
  return rest;
}

ToolProcess::Result ToolProcess::Finish(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  Result result;
  const bool ended = DrainUntil(deadline);
  // After a drain that timed out, the reap gets no further time, so a child still running is
  // killed at once.
  result.exitStatus = Reap(ended ? deadline : NowMs());
  result.output.swap(m_buffer);
  result.errors.swap(m_errors);
  return result;
}

ToolProcess::Result RunTool(const std::vector<std::string>& argv, int timeoutMs) {
  ToolProcess tool(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()),
                   ErrorOutput::kSeparate);
  return tool.Finish(timeoutMs);
}

std::string ExecutableDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

}  // namespace ondrel::tools
