// Two engines behind two simulated Hayes modems on the virtual clock: dial-out to answer, packets both ways,
// hang-up with the far end losing its carrier, and dialled calls that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "link/frmOnd.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/status_window.h"
#include "sim/in_process.h"
#include "sim/sim_ends.h"
#include "support/loop_run.h"

namespace ondrel::link {
namespace {

using base::Error;
using platform::kNsPerSecond;

class ModemEndsTest : public ::testing::Test, public sim::ModemEnds {};

TEST_F(ModemEndsTest, DialOutToAnswerExchangeAndHangUp) {
  auto [outA, outB] = DialAndAnswer();
  ASSERT_EQ(outA, "");
  ASSERT_EQ(outB, "");
  EXPECT_EQ(speedA, 19200);
  EXPECT_EQ(speedB, 19200);
  EXPECT_EQ(windowA.StatusText(), "Connect 19200");
  EXPECT_EQ(windowB.StatusText(), "Connect 19200");

  sim::InProcess(a).SendPacket("hello B");
  sim::InProcess(b).SendPacket("hello A");
  ondrel::testing::RunLoopTo(*loop, std::max(loop->NowNs() + 2 * kNsPerSecond, 10 * kNsPerSecond));
  EXPECT_EQ(b.GetPacket(), "hello B");
  EXPECT_EQ(a.GetPacket(), "hello A");

  // A hangs up with the escape and ATH0; B's modem drops the carrier and B's engine closes its port.
  const int64_t start = loop->NowNs();
  sim::InProcess(a).Disconnect();
  EXPECT_GE(loop->NowNs() - start, 2 * kNsPerSecond);
  ondrel::testing::RunLoopTo(*loop, loop->NowNs() + 3 * kNsPerSecond);
  EXPECT_FALSE(modems.b.comm().PortOpen()) << "carrier loss disconnects the far end";
  EXPECT_EQ(windowB.StatusText(), "Not Connected");
  try {
    b.GetPacket();
    ADD_FAILURE() << "GetPacket on the closed port";
  } catch (const Error& e) {
    EXPECT_EQ(e.description(), "Can't perform function. Port closed.");
  }
}

TEST_F(ModemEndsTest, ScriptedDialResults) {
  struct Case {
    const char* line;
    const char* error;
    int32_t speed;
  };
  const Case cases[] = {
      {"BUSY", "Line is busy.", 0},   {"NO DIALTONE", "No dial tone.", 0},
      {"NO ANSWER", "No answer.", 0}, {"CONNECT 2400/ARQ", nullptr, 2400},
      {"CONNECT 75", nullptr, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    modems.a.modem().ScriptDialResult(c.line);
    speedA = -1;
    speedB = -1;
    auto [outA, outB] = DialAndAnswer();
    if (c.error) {
      EXPECT_EQ(outA, c.error);
      EXPECT_EQ(speedA, -1);
      EXPECT_EQ(outB, "Can't perform function. Port closed.");
    } else {
      EXPECT_EQ(outA, "");
      EXPECT_EQ(speedA, c.speed);
      sim::InProcess(a).Disconnect();
      sim::InProcess(b).Disconnect();
    }
    EXPECT_FALSE(modems.a.comm().PortOpen());
  }
}

}  // namespace
}  // namespace ondrel::link
