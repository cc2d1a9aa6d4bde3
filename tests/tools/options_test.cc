// The tools' command lines: --help and --version answer and exit 0 without doing the tool's work, every
// option is in the help with its default, and a mistake is refused with exit status 2 and one line saying
// what was wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_process.h"

namespace {

using ondrel::tools::RunTool;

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
       {"--link-a", "--link-b", "--baud", "--fifo", "--latency", "--corrupt", "--drop", "--seed", "--help",
        "--version"},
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
      auto run = RunTool({tool.path, help});
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.output.rfind("Usage: " + tool.name + " ", 0), 0u) << run.output;
      EXPECT_EQ(run.errors, "");
      for (const auto& option : tool.options) EXPECT_NE(run.output.find(option), std::string::npos) << option;
      for (const auto& text : tool.helpSays) EXPECT_NE(run.output.find(text), std::string::npos) << text;
    }
    for (const char* version : {"--version", "-V"}) {
      auto run = RunTool({tool.path, version});
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.output, tool.name + " (Ondrel) " ONDREL_VERSION "\n");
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
      auto run = RunTool(argv);
      SCOPED_TRACE(argv.back());
      if (c.says.empty()) {
        EXPECT_EQ(run.exitStatus, 0);
        continue;
      }
      EXPECT_EQ(run.exitStatus, 2);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(run.errors.rfind(tool.name + ": " + c.says, 0), 0u) << run.errors;
      EXPECT_NE(run.errors.find("Try '" + tool.name + " --help'"), std::string::npos);
    }
  }
}

}  // namespace
