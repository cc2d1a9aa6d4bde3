// Starting the line and modem tools as child processes: wait for their "ready" line, stop them with SIGTERM
// and collect what they printed. Used by the demo and the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ondrel::tools {

class ToolProcess {
 public:
  // Starts program with args; its standard output is read by this object, its standard error is inherited.
  ToolProcess(const std::string& program, const std::vector<std::string>& args);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Reads standard output until a line starting with "ready" arrives (returned) or timeoutMs passes ("").
  std::string WaitReady(int timeoutMs);
  // SIGTERM, then waits for the exit; returns everything printed after the ready line.
  std::string Stop();
  pid_t Pid() const { return m_pid; }

 private:
  std::string ReadLine(int timeoutMs);
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
};

// The directory of the running executable, to find sibling tools.
std::string ExecutableDir();

}  // namespace ondrel::tools
