// Two engines behind two simulated Hayes modems on the virtual clock: dial-out to answer, packets both ways,
// hang-up with the far end losing its carrier, and dialled calls that fail.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "link/frmOnd.h"
#include "platform/event_loop.h"
#include "platform/status_window.h"
#include "sim/sim_modem.h"

namespace ondrel::link {
namespace {

using platform::AutomationError;
using platform::kNsPerSecond;

class ModemEndsTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::EventLoop> loop = platform::EventLoop::CreateVirtual(0);
  sim::SimModemLink modems{*loop, sim::LineConfig{}, "5550001", "5550002"};
  platform::HeadlessStatusWindow windowA, windowB;
  frmOnd a{*loop, modems.a.comm(), windowA};
  frmOnd b{*loop, modems.b.comm(), windowB};

  // A dials B while B waits for the call; both calls arrive as loop events. Returns each side's outcome.
  std::pair<std::string, std::string> DialAndAnswer(int32_t& speedA, int32_t& speedB) {
    std::string outA = "pending", outB = "pending";
    auto run = [](std::string& out, const std::function<void()>& call) {
      try {
        call();
        out = "";
      } catch (const AutomationError& e) {
        out = e.description();
      }
    };
    loop->CallAfter(0, [&] { run(outB, [&] { b.WaitForCall(speedB); }); });
    loop->CallAfter(kNsPerSecond, [&] {
      a.LetPhoneNumber("5550002");
      run(outA, [&] { a.ConnectDialUp(speedA); });
      // No call came: the answering side gives up waiting.
      if (!outA.empty()) loop->CallAfter(kNsPerSecond, [&] { b.Disconnect(); });
    });
    loop->RunUntil([&] { return outA != "pending" && outB != "pending"; });
    return {outA, outB};
  }
};

TEST_F(ModemEndsTest, DialOutToAnswerExchangeAndHangUp) {
  int32_t speedA = 0, speedB = 0;
  auto [outA, outB] = DialAndAnswer(speedA, speedB);
  ASSERT_EQ(outA, "");
  ASSERT_EQ(outB, "");
  EXPECT_EQ(speedA, 19200);
  EXPECT_EQ(speedB, 19200);
  EXPECT_EQ(windowA.StatusText(), "Connect 19200");
  EXPECT_EQ(windowB.StatusText(), "Connect 19200");

  a.SendPacket("hello B");
  b.SendPacket("hello A");
  loop->WaitUntil(loop->NowNs() + 2 * kNsPerSecond);
  while (loop->NowNs() < 10 * kNsPerSecond + 0) loop->WaitUntil(loop->NowNs() + kNsPerSecond);
  EXPECT_EQ(b.GetPacket(), "hello B");
  EXPECT_EQ(a.GetPacket(), "hello A");

  // A hangs up with the escape and ATH0; B's modem drops the carrier and B's engine closes its port.
  const int64_t start = loop->NowNs();
  a.Disconnect();
  EXPECT_GE(loop->NowNs() - start, 2 * kNsPerSecond);
  const int64_t settle = loop->NowNs() + 3 * kNsPerSecond;
  while (loop->NowNs() < settle) loop->WaitUntil(settle);
  EXPECT_FALSE(modems.b.comm().PortOpen()) << "carrier loss disconnects the far end";
  EXPECT_EQ(windowB.StatusText(), "Not Connected");
  try {
    b.GetPacket();
    ADD_FAILURE() << "GetPacket on the closed port";
  } catch (const AutomationError& e) {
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
    int32_t speedA = -1, speedB = -1;
    auto [outA, outB] = DialAndAnswer(speedA, speedB);
    if (c.error) {
      EXPECT_EQ(outA, c.error);
      EXPECT_EQ(speedA, -1);
      EXPECT_EQ(outB, "Can't perform function. Port closed.");
    } else {
      EXPECT_EQ(outA, "");
      EXPECT_EQ(speedA, c.speed);
      a.Disconnect();
      b.Disconnect();
    }
    EXPECT_FALSE(modems.a.comm().PortOpen());
  }
}

}  // namespace
}  // namespace ondrel::link
