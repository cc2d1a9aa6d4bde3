// Starting the line and modem tools as child processes: wait for their "ready" line, stop them with a signal
// and collect what they printed and how they exited. Used by the demo, the end-to-end tests and the tests of
// the tools' command lines.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ondrel::tools {

// Where a child's standard error goes.
enum class ErrorOutput {
  kInherited,   // to ours
  kWithOutput,  // into the same pipe as its standard output
  kSeparate,    // into a pipe of its own, collected by Finish() and Stop()
};

class ToolProcess {
 public:
  // Starts program with args; its standard output is read by this object.
  ToolProcess(const std::string& program, const std::vector<std::string>& args,
              ErrorOutput errors = ErrorOutput::kInherited);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // The next line of standard output, without its newline; "" when none arrives within timeoutMs.
  std::string ReadLine(int timeoutMs);
  // Reads standard output until a line starting with "ready" arrives (returned) or timeoutMs passes ("").
  std::string WaitReady(int timeoutMs);
  // Sends signal, then waits at most timeoutMs for the exit; returns everything printed and not yet read.
  // exitStatus, when given, gets the exit status, or -1 when the process did not exit normally in time (it is
  // then killed).
  std::string Stop(int signal = SIGTERM, int* exitStatus = nullptr, int timeoutMs = 10000);

  // Lets the process run to its end, at most timeoutMs (then it is killed): its exit status (-1 unless it
  // exited normally in time), what it printed and not yet read, and its standard error when separate.
  struct Result {
    int exitStatus = -1;
    std::string output;
    std::string errors;
  };
  Result Finish(int timeoutMs);

  pid_t Pid() const { return m_pid; }

 private:
  // Reads both pipes until both have ended or deadlineMs (monotonic) has passed; true when both ended.
  bool DrainUntil(int64_t deadlineMs);
  // Reaps the process, killing it if it has not exited by deadlineMs; its exit status or -1.
  int Reap(int64_t deadlineMs);
  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_buffer;
  std::string m_errors;
};

// Runs a program to its end, at most timeoutMs, with its standard output and error collected apart.
ToolProcess::Result RunTool(const std::vector<std::string>& argv, int timeoutMs = 30000);

// The directory of the running executable, to find sibling tools.
std::string ExecutableDir();

}  // namespace ondrel::tools
