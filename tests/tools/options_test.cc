// The tools' command lines: --help and --version answer and exit 0 without doing the tool's work, every
// option is in the help with its default, and a mistake is refused with exit status 2 and one line saying
// what was wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct ToolRun {
  int status = -1;  // exit status, -1 when it did not exit by itself within the time
  std::string out;
  std::string err;
};

// Runs a program with a time limit (a tool that starts its work instead of answering would run on).
ToolRun RunTool(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // the tool inherits nothing else of ours
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  if (open > 0) kill(pid, SIGKILL);
  waitpid(pid, &wstatus, 0);
  if (open == 0 && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

struct Tool {
  std::string path;
  std::string name;
  std::vector<std::string> options;       // every long option, as the help must list it
  std::vector<std::string> helpSays;      // what else the help must say
  std::vector<std::string> missingValue;  // an option given without its value
};

std::vector<Tool> Tools() {
  const std::string dir = ONDREL_TOOL_DIR;
  return {
      {dir + "/ondrel-nullmodem",
       "ondrel-nullmodem",
       {"--link-a", "--link-b", "--baud", "--fifo", "--corrupt", "--drop", "--seed", "--help", "--version"},
       {"default: unpaced", "(default 0)", "(default 1)", "Exit status"},
       {"--baud"}},
      {dir + "/ondrel-modem",
       "ondrel-modem",
       {"--link", "--number", "--exchange", "--baud", "--connect-speed", "--dial-result", "--help",
        "--version"},
       {"default 19200", "default $XDG_RUNTIME_DIR/ondrel-modem", "default: unpaced", "Exit status"},
       {"--number"}},
      {dir + "/ondrel-demo",
       "ondrel-demo",
       {"--packets", "--help", "--version"},
       {"default 100", "Exit status"},
       {"-n"}},
  };
}

TEST(ToolOptions, HelpAndVersionAnswerWithoutRunningTheTool) {
  for (const Tool& tool : Tools()) {
    SCOPED_TRACE(tool.name);
    for (const char* help : {"--help", "-h"}) {
      ToolRun run = RunTool({tool.path, help});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out.rfind("Usage: " + tool.name + " ", 0), 0u) << run.out;
      EXPECT_EQ(run.err, "");
      for (const auto& option : tool.options) EXPECT_NE(run.out.find(option), std::string::npos) << option;
      for (const auto& text : tool.helpSays) EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    for (const char* version : {"--version", "-V"}) {
      ToolRun run = RunTool({tool.path, version});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, tool.name + " (Ondrel) " ONDREL_VERSION "\n");
    }
  }
}

TEST(ToolOptions, MistakesAreRefusedWithStatusTwoAndOneLine) {
  for (const Tool& tool : Tools()) {
    SCOPED_TRACE(tool.name);
    struct Case {
      std::vector<std::string> args;
      std::string says;
    };
    const std::vector<Case> cases = {
        {{"--no-such-option"}, "unknown option --no-such-option"},
        {{"--no-such-option=3"}, "unknown option --no-such-option"},
        {{"-Z"}, "unknown option -Z"},
        {{tool.missingValue}, "option " + tool.missingValue[0] + " needs a value"},
        {{"--help", "x", "y"}, ""},  // --help answers first, whatever follows
        {{"1", "2", "3"}, "unexpected argument"},
    };
    for (const Case& c : cases) {
      std::vector<std::string> argv{tool.path};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ToolRun run = RunTool(argv);
      SCOPED_TRACE(argv.back());
      if (c.says.empty()) {
        EXPECT_EQ(run.status, 0);
        continue;
      }
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.rfind(tool.name + ": " + c.says, 0), 0u) << run.err;
      EXPECT_NE(run.err.find("Try '" + tool.name + " --help'"), std::string::npos);
    }
  }
}

}  // namespace
