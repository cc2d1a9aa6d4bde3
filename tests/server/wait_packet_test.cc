// WaitPacket through real server processes joined by the null-modem tool: the wait ends with the packet, the
// time-out, or the link's end; calls on the same object are served while it waits; and whatever ends the wait
// (Release, the link dropping, the client dying) leaves no server process and no port behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "ondrel/client.hpp"
#include "server_support.h"
#include "support/error_of.h"
#include "tool_process.h"

namespace {

using namespace ondrel;
using namespace std::chrono_literals;
using ondrel::testing::ErrorOf;
using platform::kErrorBase;

constexpr int32_t kInvalidProperty = kErrorBase + 602;
constexpr int32_t kSerialPortError = kErrorBase + 601;
constexpr int32_t kPortClosed = kErrorBase + 701;
constexpr int32_t kMaxWaitMs = 3600 * 1000;

// The null-modem tool between ports 1 and 2, and two objects for them: a on port 1, b on port 2.
class WaitPacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ONDREL_REGISTRY", ONDREL_TEST_REGISTRY, 1);
    setenv("ONDREL_PORT_DIR", m_ports.path().c_str(), 1);
    NewCable();
  }
  void NewCable() {
    m_cable.reset();
    m_cable.emplace(ONDREL_NULLMODEM_PATH, std::vector<std::string>{"--link-a", m_ports.path() + "/COM1",
                                                                    "--link-b", m_ports.path() + "/COM2"});
    ASSERT_NE(m_cable->WaitReady(10000), "");
  }
  // Fresh objects, connected.
  void Connect() {
    m_channelA = test::SocketOpenedBy([&] { a = Link::Create(); });
    ASSERT_GE(m_channelA, 0) << "the client's end of a's channel";
    b = Link::Create();
    a.LetPort(1);
    b.LetPort(2);
    auto other = std::async(std::launch::async, [&] { b.ConnectDirect(); });
    a.ConnectDirect();
    other.get();
  }

  test::TempDir m_ports;
  std::optional<tools::ToolProcess> m_cable;
  Link a{static_cast<_clsOnd*>(nullptr)};
  Link b{static_cast<_clsOnd*>(nullptr)};
  int m_channelA = -1;  // a's end of its channel, to see a call of a reach its server
};

TEST_F(WaitPacketTest, ReturnsThePacketTheTimeOutOrTheRefusal) {
  {
    // Before the port is open it fails as GetPacket does.
    Link closed = Link::Create();
    EXPECT_EQ(ErrorOf([&] { closed.WaitPacket(100); }), kPortClosed);
  }
  Connect();
  struct Case {
    int32_t timeOut;
    int32_t error;
  };
  for (const Case& c : {Case{-1, kInvalidProperty}, Case{kMaxWaitMs + 1, kInvalidProperty},
                        Case{INT32_MIN, kInvalidProperty}, Case{0, 0}, Case{kMaxWaitMs, 0}}) {
    SCOPED_TRACE(c.timeOut);
    if (c.timeOut == kMaxWaitMs) b.SendPacket("for the longest wait");
    EXPECT_EQ(ErrorOf([&] { a.WaitPacket(c.timeOut); }), c.error);
  }
  // A time-out with nothing sent: "" after at least that long.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.WaitPacket(300), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A packet sent while the call waits comes back from it; late-bound the member is found by name and has
  // the DISPID after every older one. Were the packet to come before the call reached the server, the call
  // would return it at once: the answer is the same, so nothing here depends on the order.
  auto waiting = std::async(std::launch::async, [&] { return a.WaitPacket(20000); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "nothing to return yet";
  b.SendPacket("early-bound");
  EXPECT_EQ(waiting.get(), "early-bound");
  Dispatch late(a.Get());
  a.Get()->AddRef();
  EXPECT_EQ(late.DispidOf("waitpacket"), 0x600300D4);
  std::vector<Variant> args{Variant::I4(20000)};
  auto lateWaiting = std::async(std::launch::async, [&] { return late.Call("WaitPacket", args); });
  EXPECT_EQ(lateWaiting.wait_for(200ms), std::future_status::timeout) << "nothing to return yet";
  b.SendPacket("late-bound");
  EXPECT_EQ(lateWaiting.get(), Variant::Str("late-bound"));
}

// Threads on each object wait for packets while other threads send on the same object and read its
// properties: every packet arrives once, each call gets its own answer.
TEST_F(WaitPacketTest, ManyThreadsWaitAndSendOnOneObject) {
  Connect();
  constexpr int kThreads = 4;
  constexpr int kPackets = 20;  // per sending thread
  struct Side {
    Link* link;
    const char* name;
    std::mutex mutex;
    std::multiset<std::string> received;
    std::atomic<int> count{0};
  };
  Side sides[2] = {{&a, "a", {}, {}, {}}, {&b, "b", {}, {}, {}}};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (Side& side : sides) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (int i = 0; i < kPackets; ++i) {
            side.link->SendPacket(std::string(side.name) + " " + std::to_string(t) + " " + std::to_string(i));
            if (side.link->Port() == 0) ++failures;  // a property served between the packets
          }
        } catch (const AutomationError& e) {
          ADD_FAILURE() << side.name << " send: " << e.description();
          ++failures;
        }
      });
      threads.emplace_back([&] {
        try {
          while (side.count < kThreads * kPackets) {
            std::string p = side.link->WaitPacket(500);
            if (p.empty()) continue;
            ++side.count;
            std::lock_guard<std::mutex> lock(side.mutex);
            side.received.insert(p);
          }
        } catch (const AutomationError& e) {
          ADD_FAILURE() << side.name << " wait: " << e.description();
          ++failures;
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  for (Side& side : sides) {
    std::multiset<std::string> expected;
    const char* from = &side == &sides[0] ? "b" : "a";
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPackets; ++i)
        expected.insert(std::string(from) + " " + std::to_string(t) + " " + std::to_string(i));
    }
    EXPECT_EQ(side.received, expected) << "received by " << side.name;
  }
}

// A wait holds no other call up: SendPacket calls that wait for room in the window while a wait for a packet
// is open on the same object return as their packets are acknowledged, the wait still open after them.
TEST_F(WaitPacketTest, AnOpenWaitHoldsUpNoSender) {
  Connect();
  // The cable stopped: four packets fill the window and the fifth waits for room.
  ASSERT_TRUE(test::StopProcess(m_cable->Pid()));
  for (int i = 0; i < 4; ++i) a.SendPacket("packet " + std::to_string(i));
  std::future<void> sending;
  std::future<std::string> waiting;
  const bool sendingInServer = test::StartInServer(a.ServerPid(), m_channelA, [&] {
    sending = std::async(std::launch::async, [&] {
      for (int i = 4; i < 8; ++i) a.SendPacket("packet " + std::to_string(i));
    });
  });
  const bool waitingInServer = sendingInServer && test::StartInServer(a.ServerPid(), m_channelA, [&] {
                                 waiting =
                                     std::async(std::launch::async, [&] { return a.WaitPacket(20000); });
                               });
  test::ContinueProcess(m_cable->Pid());
  ASSERT_TRUE(sendingInServer) << "the fifth SendPacket did not reach the server";
  ASSERT_TRUE(waitingInServer) << "WaitPacket did not reach the server";
  sending.get();
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  b.SendPacket("for the wait");
  EXPECT_EQ(waiting.get(), "for the wait");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b.WaitPacket(20000), "packet " + std::to_string(i));
}

// What ends a wait early: the link dropping (Disconnect from another thread, the cable gone) fails it at once
// as GetPacket would fail; Release fails it and ends the server.
TEST_F(WaitPacketTest, TheLinkDroppingOrReleaseEndsTheWaitAtOnce) {
  enum class End { kDisconnect, kCableGone, kRelease };
  for (End end : {End::kDisconnect, End::kCableGone, End::kRelease}) {
    SCOPED_TRACE(static_cast<int>(end));
    if (end != End::kDisconnect) NewCable();
    Connect();
    const pid_t server = a.ServerPid();
    _clsOnd* object = a.Get();
    std::future<HResult> waiting;
    EXPECT_TRUE(test::StartInServer(server, m_channelA, [&] {
      waiting = std::async(std::launch::async, [object] {
        std::string p;
        return object->WaitPacket(kMaxWaitMs, &p);
      });
    }));
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    switch (end) {
      case End::kDisconnect:
        a.Disconnect();
        EXPECT_EQ(waiting.get(), kPortClosed);
        EXPECT_EQ(a.Port(), 1);  // the server lives on
        b.Disconnect();
        break;
      case End::kCableGone: {
        kill(m_cable->Pid(), SIGKILL);
        const int32_t status = waiting.get();
        EXPECT_TRUE(status == kSerialPortError || status == kPortClosed) << status;
        EXPECT_EQ(a.Port(), 1);
        break;
      }
      case End::kRelease: {
        a.Release();
        const int32_t status = waiting.get();
        EXPECT_TRUE(status == hr::kDisconnected || status == kPortClosed) << status;
        EXPECT_FALSE(test::ProcessExists(server));
        // The port is free at once: it opens (the peer, still up, answers or the link times out).
        a = Link::Create();
        a.LetPort(1);
        a.LetTimeOut(1);
        EXPECT_NE(ErrorOf([&] { a.ConnectDirect(); }), kSerialPortError);
        break;
      }
    }
  }
}

// A client process killed while it waits: its server sees the channel close, ends the wait and goes, and the
// port opens again for the next object.
TEST_F(WaitPacketTest, AClientKilledWhileItWaitsLeavesNothingBehind) {
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pids[0]);
    try {
      Link link{static_cast<_clsOnd*>(nullptr)};
      const int channel = test::SocketOpenedBy([&] { link = Link::Create(); });
      link.LetPort(2);
      link.ConnectDirect();
      const pid_t server = link.ServerPid();
      // The wait is seen reach the server before the parent learns the server, and so kills this process.
      std::thread waiter;
      const bool inWait = test::StartInServer(server, channel, [&] {
        waiter = std::thread([&] {
          try {
            link.WaitPacket(kMaxWaitMs);
          } catch (...) {
          }
        });
      });
      const pid_t reported = inWait ? server : -1;
      if (write(pids[1], &reported, sizeof reported) != sizeof reported) _exit(1);
      waiter.join();
    } catch (...) {
    }
    _exit(1);
  }
  close(pids[1]);
  a = Link::Create();
  b = Link::Create();
  a.LetPort(1);
  a.ConnectDirect();
  pid_t server = 0;
  ASSERT_EQ(read(pids[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(pids[0]);
  ASSERT_GT(server, 0) << "the child's wait did not reach its server";
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(test::Await([server] { return !test::ProcessExists(server); }))
      << "the server outlived its client";
  b.LetPort(2);
  b.LetTimeOut(1);
  EXPECT_NE(ErrorOf([&] { b.ConnectDirect(); }), kSerialPortError);
}

}  // namespace
