// Ports on a serial device server: engines and server processes whose ports are RFC 2217 and raw TCP ports of
// Debian's ser2net in front of the null-modem tool's pseudo-terminals, and an engine behind a small RFC 2217
// server whose carrier the test drops during a link.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "device_server.h"
#include "link/frmOnd.h"
#include "platform/automation/values.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/status_window.h"
#include "serial/net_comm.h"
#include "serial/port_comm.h"
#include "sim/in_process.h"
#include "support/loop_run.h"
#include "tool_process.h"
#include "two_ends.h"

namespace ondrel::tools {
namespace {

constexpr const char* kPortClosed = "Can't perform function. Port closed.";

int32_t SerialErrorOf(serial::CommControl& comm) {
  try {
    comm.SetPortOpen(true);
  } catch (const platform::RuntimeError& e) {
    return e.number();
  }
  return 0;
}

// Both ends connect directly (20 s to find each other) and exchange options.packets each way: every packet
// arrives, none damaged.
void ExpectDirectLinkCarriesEveryPacket(TwoEndsOptions options) {
  options.connectA = options.connectB = [](LinkEnd& end, EndReport&) {
    end.LetTimeOut(20);
    end.ConnectDirect();
  };
  const TwoEndsReport r = RunTwoEnds(options);
  EXPECT_TRUE(r.Ok(options.packets)) << "A: " << r.a.error << " received " << r.a.received << " damaged "
                                     << r.a.damaged << "; B: " << r.b.error << " received " << r.b.received
                                     << " damaged " << r.b.damaged;
}

class NetLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/ondrel-net-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir = dirTemplate;
    setenv("ONDREL_PORT_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    server.reset();
    cable.reset();
    std::string command = "rm -rf " + dir;
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }

  // The null-modem tool between dir/ttyA and dir/ttyB, paced at baud (0: not paced).
  void StartCable(int32_t baud) {
    std::vector<std::string> args = {"--link-a", dir + "/ttyA", "--link-b", dir + "/ttyB"};
    if (baud > 0) args.insert(args.end(), {"--baud", std::to_string(baud)});
    cable = std::make_unique<ToolProcess>(ONDREL_TOOL_DIR "/ondrel-nullmodem", args);
    ASSERT_FALSE(cable->WaitReady(10000).empty());
  }

  // ser2net with the given accepters (make installs it: its absence is a failure, not a reason to skip).
  void StartSer2net(const std::vector<Accepter>& accepters) {
    ASSERT_FALSE(DeviceServer::Find().empty())
        << "ser2net is not installed (Debian package ser2net; make deps)";
    server = std::make_unique<DeviceServer>(dir, accepters);
    std::string why;
    ASSERT_TRUE(server->WaitReady(10000, &why)) << why;
  }

  std::string dir;
  std::unique_ptr<ToolProcess> cable;
  std::unique_ptr<DeviceServer> server;
};

TEST_F(NetLinkTest, TwoEnginesThroughSer2netRfc2217AndRawTcp) {
  StartCable(115200);
  StartSer2net({{dir + "/ttyA", true, 115200}, {dir + "/ttyB", false, 115200}});
  server->WriteEntry(0, dir + "/COM1");
  server->WriteEntry(1, dir + "/COM2");
  TwoEndsOptions options;
  options.packets = 60;
  options.speed = 115200;
  ExpectDirectLinkCarriesEveryPacket(options);
}

TEST_F(NetLinkTest, TwoServerProcessesThroughSer2netRfc2217) {
  StartCable(0);
  StartSer2net({{dir + "/ttyA", true, 19200}, {dir + "/ttyB", true, 19200}});
  server->WriteEntry(0, dir + "/COM1");
  // The entry may be reached through a symbolic link, as a device is.
  server->WriteEntry(1, dir + "/server-b.url");
  ASSERT_EQ(symlink((dir + "/server-b.url").c_str(), (dir + "/COM2").c_str()), 0);
  TwoEndsOptions options;
  options.kind = EndKind::kServer;
  options.packets = 40;
  ExpectDirectLinkCarriesEveryPacket(options);
}

TEST_F(NetLinkTest, APortInUseOnSer2netIsRefusedWithItsNumber) {
  StartCable(0);
  StartSer2net({{dir + "/ttyA", true, 19200}, {dir + "/ttyB", false, 19200}});
  server->WriteEntry(0, dir + "/COM1");
  server->WriteEntry(1, dir + "/COM2");
  auto loop = platform::EventLoop::CreateSystem();
  for (int16_t port : {1, 2}) {
    serial::PortComm first(*loop), second(*loop);
    first.SetCommPort(port);
    second.SetCommPort(port);
    ASSERT_EQ(SerialErrorOf(first), 0) << "port " << port;
    EXPECT_TRUE(first.OnNetwork());
    // ser2net reports a pseudo-terminal's carrier as absent; a raw port has it while connected.
    if (port == 2) {
      EXPECT_TRUE(first.CDHolding());
    }
    EXPECT_EQ(SerialErrorOf(second), serial::kErrPortAlreadyOpen) << "port " << port;
    first.SetPortOpen(false);
    // Once the first user has gone, the port is free again (ser2net needs a moment to close it).
    int32_t error = serial::kErrPortAlreadyOpen;
    for (int i = 0; i < 50 && error == serial::kErrPortAlreadyOpen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      error = SerialErrorOf(second);
    }
    EXPECT_EQ(error, 0) << "port " << port;
  }
}

// An engine with its own loop and serial control on a thread of its own.
class EngineThread {
 public:
  explicit EngineThread(int16_t port)
      : m_loop(platform::EventLoop::CreateSystem()), m_comm(*m_loop), m_engine(*m_loop, m_comm, m_window) {
    m_engine.LetPort(port);
    m_engine.LetTimeOut(20);
  }
  link::frmOnd& engine() { return m_engine; }
  serial::PortComm& comm() { return m_comm; }
  void Idle(int ms) { ondrel::testing::RunLoopFor(*m_loop, ms); }

 private:
  std::unique_ptr<platform::EventLoop> m_loop;
  serial::PortComm m_comm;
  platform::HeadlessStatusWindow m_window;
  link::frmOnd m_engine;
};

TEST_F(NetLinkTest, DroppingTheCarrierOfAnRfc2217PortEndsTheLink) {
  StartCable(0);
  ToolProcess portServer("/usr/bin/python3", {ONDREL_E2E_DIR "/rfc2217_server.py", dir + "/ttyA"});
  const std::string ready = portServer.WaitReady(20000);
  ASSERT_FALSE(ready.empty()) << "the RFC 2217 test server did not start (Debian package python3-serial)";
  std::ofstream(dir + "/COM1") << "rfc2217://127.0.0.1:" << ready.substr(6) << "\n";
  ASSERT_EQ(symlink((dir + "/ttyB").c_str(), (dir + "/COM2").c_str()), 0);

  // B: a local end that stays on the line, echoing every packet back.
  std::atomic<bool> stop{false};
  std::string errorB;
  std::thread b([&] {
    EngineThread end(2);
    try {
      sim::InProcess(end.engine()).ConnectDirect();
      while (!stop) {
        std::string p = end.engine().GetPacket();
        if (!p.empty()) sim::InProcess(end.engine()).SendPacket(p);
        end.Idle(20);
      }
      sim::InProcess(end.engine()).Disconnect();
    } catch (const platform::AutomationError& e) {
      errorB = e.description();
    }
  });

  EngineThread a(1);
  std::string error, detail;
  try {
    sim::InProcess(a.engine()).ConnectDirect();
    const std::string packet = "carrier\xff\r\n" + std::string(300, '\xff');
    sim::InProcess(a.engine()).SendPacket(packet);
    std::string echo;
    for (int i = 0; i < 500 && echo.empty(); ++i) {
      a.Idle(20);
      echo = a.engine().GetPacket();
    }
    EXPECT_EQ(echo, packet);
    // The modem at the server's end hangs up.
    ASSERT_EQ(kill(portServer.Pid(), SIGUSR1), 0);
    for (int i = 0; i < 500 && a.comm().PortOpen(); ++i) a.Idle(20);
    sim::InProcess(a.engine()).SendPacket("after the carrier went");
  } catch (const platform::AutomationError& e) {
    error = e.description();
    detail = e.detail();
  }
  EXPECT_EQ(error, kPortClosed);
  // Why the link ended travels beside the fixed text.
  EXPECT_EQ(detail, "the carrier was lost");
  try {
    a.engine().GetPacket();
    ADD_FAILURE() << "GetPacket after the carrier went did not fail";
  } catch (const platform::AutomationError& e) {
    EXPECT_EQ(e.description(), kPortClosed);
  }
  stop = true;
  b.join();
  EXPECT_EQ(errorB, "");
}

}  // namespace
}  // namespace ondrel::tools
