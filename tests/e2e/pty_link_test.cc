// Two engines on two threads, each with its own event loop and serial port, joined over pseudo-terminals by
// the null-modem tool and by two modem emulators, in real time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tool_process.h"
#include "two_ends.h"

namespace ondrel::tools {
namespace {

// Each test gets a fresh directory from mkdtemp, which fills in the XXXXXX of the template in
// place; the directory is not removed afterwards.
class PtyLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/ondrel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir = dirTemplate;
    // Set before any tool or end starts, so the COM1 and COM2 paths the tools create under dir are
    // where the ends look for their ports.
    setenv("ONDREL_PORT_DIR", dir.c_str(), 1);
  }
  std::string dir;
};

TEST_F(PtyLinkTest, DirectLinkOverTheNullModemTool) {
  ToolProcess cable(ONDREL_TOOL_DIR "/ondrel-nullmodem",
                    {"--link-a", dir + "/COM1", "--link-b", dir + "/COM2", "--baud", "115200"});
  // An empty answer means the tool never reported itself ready, and the test stops here.
  ASSERT_FALSE(cable.WaitReady(10000).empty());
  TwoEndsOptions options;
  options.packets = 60;
  options.speed = 115200;
  // One lambda serves both ends, so each waits up to 20 for the other before ConnectDirect fails.
  options.connectA = options.connectB = [](LinkEnd& end, EndReport&) {
    end.LetTimeOut(20);
    end.ConnectDirect();
  };
  TwoEndsReport r = RunTwoEnds(options);
  EXPECT_TRUE(r.Ok(options.packets)) << "A: " << r.a.error << " received " << r.a.received
                                     << "; B: " << r.b.error << " received " << r.b.received;
}

TEST_F(PtyLinkTest, DialOutToAnswerThroughTwoModemEmulators) {
  // Both emulators share this exchange path, which is how modem A's dial of 2002 reaches modem B,
  // registered under that number.
  const std::string exchange = dir + "/exchange";
  ToolProcess modemA(ONDREL_TOOL_DIR "/ondrel-modem", {"--link", dir + "/COM1", "--number", "1001",
                                                       "--exchange", exchange, "--baud", "115200"});
  ToolProcess modemB(ONDREL_TOOL_DIR "/ondrel-modem", {"--link", dir + "/COM2", "--number", "2002",
                                                       "--exchange", exchange, "--baud", "115200"});
  ASSERT_FALSE(modemA.WaitReady(10000).empty());
  ASSERT_FALSE(modemB.WaitReady(10000).empty());
  TwoEndsOptions options;
  options.packets = 30;
  options.speed = 115200;
  options.connectA = [](LinkEnd& end, EndReport& report) {
    end.LetPhoneNumber("2002");
    end.LetTimeOut(30);
    int32_t modembaud = 0;
    // ConnectDialUp writes the CONNECT speed into modembaud; it is kept in the report so both
    // ends' speeds can be compared below.
    end.ConnectDialUp(modembaud);
    report.speed = modembaud;
  };
  options.connectB = [](LinkEnd& end, EndReport& report) {
    int32_t modembaud = 0;
    end.WaitForCall(modembaud);
    report.speed = modembaud;
  };
  TwoEndsReport r = RunTwoEnds(options);
  EXPECT_TRUE(r.Ok(options.packets)) << "A: " << r.a.error << " received " << r.a.received
                                     << "; B: " << r.b.error << " received " << r.b.received;
  EXPECT_GT(r.a.speed, 0);
  EXPECT_EQ(r.a.speed, r.b.speed) << "both modems report the same CONNECT speed";
}

}  // namespace
}  // namespace ondrel::tools
