// The server as a process, reached through the C++ client: activation through the registry, early- and
// late-bound calls, errors with number, source and description, by-reference arguments, one process per
// object, release, and either side dying.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "ondrel/client.hpp"
#include "platform/automation/host.h"
#include "platform/automation/registry.h"
#include "server_support.h"
#include "tool_process.h"

namespace {

using namespace ondrel;
using platform::kErrorBase;
using test::PtyPort;
using test::ScriptedModem;
using test::TempDir;

constexpr int32_t kInvalidProperty = kErrorBase + 602;
constexpr int32_t kPortAlreadyOpen = kErrorBase + 700;
constexpr int32_t kPortClosed = kErrorBase + 701;
constexpr int32_t kBusy = kErrorBase + 706;
constexpr int32_t kTimedOut = kErrorBase + 708;
constexpr int32_t kSerialPortError = kErrorBase + 601;

class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ONDREL_REGISTRY", ONDREL_TEST_REGISTRY, 1);
    setenv("ONDREL_PORT_DIR", m_ports.path().c_str(), 1);
  }
  TempDir m_ports;
};

void ExpectError(const std::function<void()>& call, int32_t number, const std::string& source,
                 const std::string& description) {
  try {
    call();
    ADD_FAILURE() << "no error; expected " << description;
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), number) << e.description();
    EXPECT_EQ(e.source(), source);
    EXPECT_EQ(e.description(), description);
  }
}

TEST_F(ServerProcess, EarlyBoundPropertiesStatusAndErrorInfo) {
  _clsOnd* raw = nullptr;
  ASSERT_EQ(CreateObject("Ondrel.clsOnd", &raw), hr::kOk);
  Link link(raw);
  EXPECT_EQ(link.Port(), 1);
  EXPECT_EQ(link.TimeOut(), 60);
  link.LetPort(4);
  link.LetSpeed(9600);
  link.LetPhoneNumber("555-0100");
  link.LetTitleBar(std::string("Link \xE9\x01", 7));
  EXPECT_EQ(link.Port(), 4);
  EXPECT_EQ(link.Speed(), 9600);
  EXPECT_EQ(link.PhoneNumber(), "555-0100");
  EXPECT_EQ(link.TitleBar(), std::string("Link \xE9\x01", 7));
  link.Class_Initialize();
  EXPECT_EQ(link.Port(), 4);

  // A refused value: the function returns the error's number and leaves the rest for GetErrorInfo.
  int16_t zero = 0;
  EXPECT_EQ(raw->LetPort(&zero), kInvalidProperty);
  ErrorInfo info;
  ASSERT_TRUE(GetErrorInfo(&info));
  EXPECT_EQ(info.number, kInvalidProperty);
  EXPECT_EQ(info.source, "Ondrel.frmOnd");
  EXPECT_EQ(info.description, "Invalid property value.");
  EXPECT_EQ(link.Port(), 4);

  // The port is closed: the engine's errors come through unchanged, thrown by the wrapper.
  ExpectError([&] { link.SendPacket("abc"); }, kPortClosed, "Ondrel.frmOnd",
              "Can't perform function. Port closed.");
  ExpectError([&] { link.GetPacket(); }, kPortClosed, "Ondrel.frmOnd",
              "Can't perform function. Port closed.");

  void* other = nullptr;
  EXPECT_EQ(raw->QueryInterface(*Guid::Parse("{11111111-2222-3333-4444-555555555555}"), &other),
            hr::kNoInterface);
  EXPECT_EQ(other, nullptr);
}

TEST_F(ServerProcess, LateBoundByNameAndDispid) {
  Dispatch d = Dispatch::Create(kClsidClsOnd.ToString());
  EXPECT_EQ(d.DispidOf("port"), 0x6803001C);
  EXPECT_EQ(d.DispidOf("CONNECTDIRECT"), 0x600300C8);
  d.Put("port", Variant::I4(3));  // converted to the 16-bit parameter
  EXPECT_EQ(d.Get("Port"), Variant::I2(3));
  d.Put("Speed", Variant::Str("2400"));
  EXPECT_EQ(d.Get("speed"), Variant::I4(2400));
  d.Put("TitleBar", Variant::I4(42));
  EXPECT_EQ(d.Get("TitleBar"), Variant::Str("42"));
  EXPECT_TRUE(d.Call("Class_Initialize").IsEmpty());

  // Named method parameters resolve to their index.
  std::vector<int32_t> ids;
  ASSERT_EQ(d.Get()->GetIDsOfNames({"connectdialup", "MODEMBAUD"}, 0x0409, &ids), hr::kOk);
  EXPECT_EQ(ids, (std::vector<int32_t>{0x600300AC, 0}));

  // The type information the object gives matches its function table.
  const platform::TypeLibrary* info = nullptr;
  ASSERT_EQ(d.Get()->GetTypeInfo(0, 0x0409, &info), hr::kOk);
  ASSERT_EQ(info->interfaces.size(), 1u);
  // 46 functions, then WaitPacket and LinkLayer's Get and Let appended after them.
  ASSERT_EQ(info->interfaces[0].functions.size(), 49u);
  for (size_t i = 0; i < 49; ++i)
    EXPECT_EQ(info->interfaces[0].functions[i].dispid, kClsOndFunctions[i].dispid);
  EXPECT_EQ(info->helpfile, "Ond.hlp");

  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t number;
  };
  std::vector<Variant> none;
  std::vector<Variant> one{Variant::I4(1)};
  const Case cases[] = {
      {"unknown name", [&] { d.DispidOf("Connect"); }, hr::kUnknownName},
      {"unknown parameter name",
       [&] {
         std::vector<int32_t> x;
         if (hr::Failed(d.Get()->GetIDsOfNames({"ConnectDialUp", "speed"}, 0, &x)))
           throw std::runtime_error("x");
       },
       0},
      {"DISPID 0 (no default member)", [&] { d.Invoke(0, kInvokePropertyGet | kInvokeMethod, none); },
       hr::kMemberNotFound},
      {"unknown DISPID", [&] { d.Invoke(0x60030004, kInvokeMethod, none); }, hr::kMemberNotFound},
      {"a method as a property", [&] { d.Invoke(0x600300C8, kInvokePropertyGet, none); },
       hr::kMemberNotFound},
      {"put to a method", [&] { d.Invoke(0x600300C8, kInvokePropertyPut, one); }, hr::kMemberNotFound},
      {"missing argument", [&] { d.Invoke(0x600300AC, kInvokeMethod, none); }, hr::kBadParamCount},
      {"too many arguments", [&] { d.Invoke(0x600300C8, kInvokeMethod, one); }, hr::kBadParamCount},
      {"type mismatch", [&] { d.Put("Port", Variant::Str("two")); }, hr::kTypeMismatch},
      {"overflow", [&] { d.Put("Port", Variant::I4(70000)); }, hr::kOverflow},
      {"Null", [&] { d.Put("Speed", Variant::Null()); }, hr::kTypeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.number == 0) {
      EXPECT_THROW(c.call(), std::runtime_error);
      continue;
    }
    ExpectError(c.call, c.number, platform::kHostSource, platform::HostErrorDescription(c.number));
  }
  // The object still serves after every refusal.
  EXPECT_EQ(d.Get("PORT"), Variant::I2(3));
}

// A server with no display has no dialog to show: ConfigureModem returns at once and changes nothing, as a
// Cancel would.
TEST_F(ServerProcess, WithoutADisplayConfigureModemReturnsAtOnceChangingNothing) {
  unsetenv("DISPLAY");
  Dispatch d = Dispatch::Create("Ondrel.clsOnd");
  d.Put("Port", Variant::I2(7));
  d.Put("Escape", Variant::Str("~~~"));
  EXPECT_TRUE(d.Call("ConfigureModem").IsEmpty());
  EXPECT_EQ(d.Get("Port"), Variant::I2(7));
  EXPECT_EQ(d.Get("Escape"), Variant::Str("~~~"));
  EXPECT_EQ(d.Get("Speed"), Variant::I4(19200));
}

TEST_F(ServerProcess, UnregisteredClassesAreRefused) {
  IDispatch* object = nullptr;
  EXPECT_EQ(CreateObject("Ondrel.NoSuchClass", &object), hr::kInvalidClassString);
  EXPECT_EQ(CreateObject("{11111111-2222-3333-4444-555555555555}", &object), hr::kClassNotRegistered);
  EXPECT_EQ(object, nullptr);
  ErrorInfo info;
  ASSERT_TRUE(GetErrorInfo(&info));
  EXPECT_EQ(info.description, "Class not registered.");
}

TEST_F(ServerProcess, TwoObjectsAreTwoProcessesSharingNothing) {
  Link a = Link::Create();
  Link b = Link::Create("Ondrel.clsOnd");
  EXPECT_NE(a.ServerPid(), b.ServerPid());
  const std::string defaultPrefix = b.Prefix();
  a.LetPort(7);
  a.LetPrefix("ATQ");
  EXPECT_EQ(b.Port(), 1);
  EXPECT_EQ(b.Prefix(), defaultPrefix);
  EXPECT_EQ(a.Port(), 7);
}

TEST_F(ServerProcess, SeveralThreadsCallOneObjectAtOnce) {
  Link link = Link::Create();
  const std::string names[] = {"Prefix", "Dial", "EchoOff", "HangUp"};
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        std::string value = names[t] + std::to_string(i);
        std::string back;
        _clsOnd* o = link.Get();
        switch (t) {
          case 0:
            o->LetPrefix(&value), o->GetPrefix(&back);
            break;
          case 1:
            o->LetDial(&value), o->GetDial(&back);
            break;
          case 2:
            o->LetEchoOff(&value), o->GetEchoOff(&back);
            break;
          default:
            o->LetHangUp(&value), o->GetHangUp(&back);
            break;
        }
        if (back != value) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(ServerProcess, ByReferenceSpeedAndReleaseFreesThePortWithoutHangingUp) {
  PtyPort port(m_ports.path(), 3);
  int32_t modembaud = 1234;
  {
    ScriptedModem modem(port.Master(), "BUSY");
    Link link = Link::Create();
    link.LetPort(3);
    link.LetPhoneNumber("5550100");
    ExpectError([&] { link.ConnectDialUp(modembaud); }, kBusy, "Ondrel.frmOnd", "Line is busy.");
    EXPECT_EQ(modembaud, 1234);  // a failure leaves the variable alone
  }
  std::string afterConnect;
  {
    ScriptedModem modem(port.Master(), "CONNECT 9600");
    Link link = Link::Create();
    link.LetPort(3);
    link.LetPhoneNumber("5550100");
    link.ConnectDialUp(modembaud);
    EXPECT_EQ(modembaud, 9600);
    ExpectError([&] { link.ConnectDirect(); }, kPortAlreadyOpen, "Ondrel.frmOnd",
                "Can't perform function. Port already open.");
    const pid_t pid = link.ServerPid();
    const size_t before = modem.Received().size();
    link.Release();
    EXPECT_FALSE(test::ProcessExists(pid));
    afterConnect = modem.Received().substr(before);
  }
  // Released while connected: the port was closed with no escape and no hang-up command.
  EXPECT_EQ(afterConnect.find("+++"), std::string::npos);
  EXPECT_EQ(afterConnect.find("ATH"), std::string::npos);

  // The port is free at once for the next object; late-bound, the speed comes back in the argument.
  ScriptedModem modem(port.Master(), "BUSY", "CONNECT 14400");
  Dispatch d = Dispatch::Create();
  d.Put("Port", Variant::I2(3));
  std::vector<Variant> args{Variant::I4(0)};
  d.Call("WaitForCall", args);
  EXPECT_EQ(args.at(0), Variant::I4(14400));
}

TEST_F(ServerProcess, DisconnectFromASecondThreadEndsAWaitingConnectDirect) {
  PtyPort port(m_ports.path(), 2);  // nobody answers on the far end
  Link link = Link::Create();
  link.LetPort(2);
  auto waiting = std::async(std::launch::async, [&] {
    try {
      link.ConnectDirect();
      return std::string("connected");
    } catch (const AutomationError& e) {
      return std::to_string(e.number()) + " " + e.source() + " " + e.description();
    }
  });
  // The second call is served while the first one waits inside the server: nested, and answered first.
  while (waiting.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
    link.Disconnect();
    if (waiting.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  EXPECT_EQ(waiting.get(),
            std::to_string(kPortClosed) + " Ondrel.frmOnd Can't perform function. Port closed.");
  EXPECT_EQ(link.Port(), 2);
}

TEST_F(ServerProcess, AKilledServerFailsEveryCallAtOnce) {
  PtyPort port(m_ports.path(), 2);
  Link link = Link::Create();
  link.LetPort(2);
  auto waiting = std::async(std::launch::async, [&] {
    try {
      link.ConnectDirect();
    } catch (const AutomationError& e) {
      return e.number();
    }
    return 0;
  });
  ASSERT_TRUE(test::AwaitOpenedBy(link.ServerPid(), port.Device()));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  kill(link.ServerPid(), SIGKILL);
  EXPECT_EQ(waiting.get(), hr::kDisconnected);
  ExpectError([&] { link.Port(); }, hr::kDisconnected, platform::kHostSource,
              "The object invoked has disconnected from its clients.");
  link.Release();
  ExpectError([&] { link.Port(); }, hr::kDisconnected, platform::kHostSource,
              "The object invoked has disconnected from its clients.");
}

// A server killed while it holds a port (the far end, here the test, keeps the pty open) must not lock the
// port out: the next object opens the same port at once.
TEST_F(ServerProcess, APortHeldByAKilledServerOpensAgainAtOnce) {
  PtyPort port(m_ports.path(), 2);
  Link first = Link::Create();
  first.LetPort(2);
  auto waiting = std::async(std::launch::async, [&] {
    try {
      first.ConnectDirect();
    } catch (const AutomationError& e) {
      return e.number();
    }
    return 0;
  });
  ASSERT_TRUE(test::AwaitOpenedBy(first.ServerPid(), port.Device()));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  kill(first.ServerPid(), SIGKILL);
  EXPECT_EQ(waiting.get(), hr::kDisconnected);

  Link next = Link::Create();
  next.LetPort(2);
  next.LetTimeOut(1);
  // Nobody answers on the far end: the port opened, and the link timed out waiting for the peer.
  ExpectError([&] { next.ConnectDirect(); }, kTimedOut, "Ondrel.frmOnd", "Timed out.");
}

// Ctrl-C at the client's terminal sends SIGINT to the client's whole process group. The server lives in a
// session of its own: it keeps serving, and the interrupted client's next call is answered. The client runs
// in a child process with a process group of its own, so that the signal reaches nothing else of the test.
TEST_F(ServerProcess, CtrlCAtTheClientsTerminalDoesNotReachTheServer) {
  PtyPort port(m_ports.path(), 2);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    // A handler, not SIG_IGN: an ignored signal would stay ignored in the server it starts.
    static volatile sig_atomic_t interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = [](int) { interrupted = 1; };
    sigaction(SIGINT, &sa, nullptr);
    int status = 0;
    try {
      Link link = Link::Create();
      link.LetPort(2);
      link.LetTimeOut(2);
      auto waiting = std::async(std::launch::async, [&] {
        try {
          link.ConnectDirect();
        } catch (const AutomationError& e) {
          return e.number();
        }
        return 0;
      });
      if (!test::AwaitOpenedBy(link.ServerPid(), port.Device())) status = 5;
      kill(0, SIGINT);  // to the client's process group, as the terminal does
      if (waiting.get() != kTimedOut) status = 1;
      if (link.Port() != 2) status = 2;
      if (!interrupted) status = 3;
    } catch (...) {
      status = 4;
    }
    _exit(status);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: ConnectDirect did not end in its time-out (the server died?); "
                                        "2: the next call failed; 3: no SIGINT arrived; 4: an exception; "
                                        "5: the server never opened the port";
}

// A port that does not open says why beside the fixed text: the device (where a port directory entry leads)
// and the system's reason, through the channel to the client.
TEST_F(ServerProcess, APortThatDoesNotOpenSaysWhy) {
  ASSERT_EQ(symlink("/nonexistent/ttyUSB7", (m_ports.path() + "/COM4").c_str()), 0);
  Link link = Link::Create();
  link.LetPort(4);
  try {
    link.ConnectDirect();
    ADD_FAILURE() << "the port opened";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), kSerialPortError);
    EXPECT_EQ(e.description(), "Serial port error. (8002)");
    const std::string detail = m_ports.path() + "/COM4 -> /nonexistent/ttyUSB7: No such file or directory";
    EXPECT_EQ(e.detail(), detail);
    EXPECT_EQ(std::string(e.what()), "Serial port error. (8002): " + detail);
  }
  // Through the function table the detail is in the error information.
  int32_t none = 0;
  _clsOnd* raw = link.Get();
  EXPECT_EQ(raw->WaitForCall(&none), kSerialPortError);
  ErrorInfo info;
  ASSERT_TRUE(GetErrorInfo(&info));
  EXPECT_EQ(info.description, "Serial port error. (8002)");
  EXPECT_NE(info.detail.find("/nonexistent/ttyUSB7"), std::string::npos);
  // Errors without a system reason carry none.
  ExpectError([&] { link.LetPort(0); }, kInvalidProperty, "Ondrel.frmOnd", "Invalid property value.");
  try {
    link.LetPort(0);
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.detail(), "");
  }
}

// Raw messages on a server's channel: each faulty one is refused with an error reply, the server keeps
// serving, and closing the channel (the client gone) ends the server.
TEST_F(ServerProcess, FaultyMessagesAreRefusedAndAClosedChannelEndsTheServer) {
  platform::ServerProcess server;
  ASSERT_EQ(
      platform::ActivateServer(platform::Registry::FromFile(ONDREL_TEST_REGISTRY), "Ondrel.clsOnd", &server),
      hr::kOk);
  platform::FrameAssembler replies;
  auto exchange = [&](const std::string& bytes) {
    EXPECT_TRUE(platform::SendAll(server.fd, bytes));
    for (;;) {
      if (auto frame = replies.Next()) return *frame;
      char buf[4096];
      ssize_t n = read(server.fd, buf, sizeof buf);
      if (n <= 0) return platform::FrameAssembler::Frame{};
      replies.Append(std::string_view(buf, static_cast<size_t>(n)));
    }
  };
  auto status = [](const platform::FrameAssembler::Frame& f) {
    platform::MessageReader in(f.body);
    in.U8();
    return in.I32();
  };
  auto frame = [](uint32_t callId, const std::string& body) {
    std::string out(8, '\0');
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(callId >> (8 * i));
    return out + body;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string oversized = frame(5, "");
  oversized[2] = 0x20;  // a length of 2 MiB, followed by that many bytes
  oversized += std::string(2u << 20, 'x');
  const Case cases[] = {
      {"empty body", frame(1, "")},
      {"unknown type", frame(2, "\x7F")},
      {"truncated invoke", frame(3, std::string("\x01\x1C\x00\x03", 4))},
      {"trailing bytes", frame(4, std::string("\x03junk"))},
      {"bad value type", frame(6, std::string("\x01\x1C\x00\x03\x68\x04\x00\x01\x00\x63\x00\x00\x00", 13))},
      {"oversized", oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = exchange(c.bytes);
    EXPECT_EQ(status(reply), hr::kInvalidDataPacket);
  }
  platform::MessageWriter good(9, platform::kGetIDsOfNames);
  good.U16(1).String("timeout");
  auto reply = exchange(good.Finish());
  EXPECT_EQ(reply.callId, 9u);
  platform::MessageReader in(reply.body);
  in.U8();
  EXPECT_EQ(in.I32(), hr::kOk);
  EXPECT_EQ(in.U16(), 1);
  EXPECT_EQ(in.I32(), 0x680300A4);

  close(server.fd);
  int wstatus = 0;
  ASSERT_EQ(waitpid(server.pid, &wstatus, 0), server.pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

// -UnregServer takes away the class's own entries only, and a registry file it empties goes with them, so no
// file holding only a comment is left in front of the other registries.
TEST_F(ServerProcess, UnregisteringRemovesOnlyItsOwnEntriesAndAnEmptiedFile) {
  const std::string file = m_ports.path() + "/registry";
  setenv("ONDREL_REGISTRY", file.c_str(), 1);
  ASSERT_EQ(tools::RunTool({ONDREL_SERVER_PATH, "-RegServer"}).exitStatus, 0);
  platform::Registry reg = platform::Registry::FromFile(file);
  ASSERT_EQ(reg.LocalServer(kClsidClsOnd).value_or(""), ONDREL_SERVER_PATH);
  reg.Set("Other.cls\\CLSID", "{11111111-2222-3333-4444-555555555555}");
  ASSERT_TRUE(reg.Save(file));

  ASSERT_EQ(tools::RunTool({ONDREL_SERVER_PATH, "-UnregServer"}).exitStatus, 0);
  reg = platform::Registry::FromFile(file);
  EXPECT_FALSE(reg.ClsidOf("Ondrel.clsOnd"));
  EXPECT_FALSE(reg.LocalServer(kClsidClsOnd));
  EXPECT_EQ(reg.Get("other.cls\\clsid").value_or(""), "{11111111-2222-3333-4444-555555555555}");

  reg.RemoveTree("Other.cls");
  ASSERT_TRUE(reg.Save(file));
  ASSERT_EQ(tools::RunTool({ONDREL_SERVER_PATH, "-RegServer"}).exitStatus, 0);
  ASSERT_EQ(tools::RunTool({ONDREL_SERVER_PATH, "-UnregServer"}).exitStatus, 0);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "an emptied registry file was left behind";
}

TEST_F(ServerProcess, StartedByHandItRefusesAndEnds) {
  // No display: the message goes to standard error (the window is tested under a virtual X server).
  unsetenv("DISPLAY");
  const std::string message =
      "Error: This application runs only as an OLE server. It must be invoked from an OLE controller "
      "application "
      "such as Microsoft Excel, Access or Visual Basic.\n";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{ONDREL_SERVER_PATH},
                                             {ONDREL_SERVER_PATH, "-Embedding"},
                                             {ONDREL_SERVER_PATH, "-Embedding", "-Channel:0"}}) {
    auto result = tools::RunTool(args);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(result.errors, message);
  }
}

}  // namespace
