// What a busy or careless client can do to a server through its channel: many calls waiting inside the
// server at once (each served nested while the others wait), and requests sent without reading the replies.
// Neither may crash the server or grow it without bound, and every call still gets its own answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "interface/type_library.h"
#include "ondrel/client.hpp"
#include "platform/automation/host.h"
#include "platform/automation/registry.h"
#include "server_support.h"
#include "tool_process.h"

namespace {

using namespace ondrel;
using namespace std::chrono_literals;
using platform::kErrorBase;

#if defined(__has_feature)
#define ONDREL_HAS_ASAN __has_feature(address_sanitizer)
#else
#define ONDREL_HAS_ASAN 0
#endif

constexpr int32_t kSerialPortError = kErrorBase + 601;
constexpr int32_t kPortClosed = kErrorBase + 701;

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM, VmStk), or -1.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string SendPacketRequest(uint32_t callId, int32_t dispid, const std::string& packet) {
  platform::MessageWriter w(callId, platform::kInvoke);
  w.I32(dispid).U16(platform::kInvokeMethod).U16(1).Value(Variant::Str(packet)).U16(0);
  return w.Finish();
}

// Stands in for the link engine: every SendPacket waits, as one with a full window does, until the test lets
// them all go: answered later (later), as the engine answers it, or (a target that runs a loop of its own, as
// a modal dialog does) nested in the loop.
class WaitingTarget : public platform::DispatchTarget {
 public:
  WaitingTarget(platform::EventLoop& loop, bool later) : m_loop(loop), m_later(later) {}
  Variant Call(const platform::FuncDesc&, std::vector<Variant>&) override {
    Begin();
    while (!m_released) m_loop.WaitUntil(platform::kNever);
    --m_waiting;
    return Variant();
  }
  bool CallLater(const platform::FuncDesc&, std::vector<Variant>&, Answer answer) override {
    if (!m_later) return false;
    if (m_released) {
      answer(Variant(), nullptr);
      return true;
    }
    Begin();
    m_answers.push_back(std::move(answer));
    return true;
  }
  void Release() {
    m_released = true;
    for (Answer& answer : std::exchange(m_answers, {})) {
      --m_waiting;
      answer(Variant(), nullptr);
    }
  }
  int Deepest() const { return m_deepest; }

 private:
  void Begin() {
    int now = ++m_waiting;
    int seen = m_deepest.load();
    while (now > seen && !m_deepest.compare_exchange_weak(seen, now)) {
    }
  }
  platform::EventLoop& m_loop;
  const bool m_later;
  std::atomic<int> m_waiting{0};
  std::atomic<int> m_deepest{0};
  bool m_released = false;
  std::vector<Answer> m_answers;
};

class WaitingCalls : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(AnsweredLaterOrNested, WaitingCalls, ::testing::Bool());

// Calls beyond the bound wait unread until one is answered; none is refused and none is lost.
TEST_P(WaitingCalls, StopAtTheBoundAndEveryCallIsAnswered) {
  constexpr int kCalls = 500;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto loop = platform::EventLoop::CreateSystem();
  WaitingTarget target(*loop, GetParam());
  bool ended = false;
  platform::ChannelServer server(*loop, sv[1], interface::OndrelTypeLibrary(), interface::ClsOndClass(),
                                 target, [&](platform::ChannelServer::End) { ended = true; });
  const int32_t sendPacket = *interface::ClsOndInterface().DispidOfName("SendPacket");

  std::atomic<int> answered{0};
  std::map<uint32_t, int32_t> statusOf;  // written by the client thread, read after it is joined
  std::thread client([&] {
    // All at once: one write the socket takes whole, whatever the server reads of it.
    std::string requests;
    for (uint32_t id = 1; id <= kCalls; ++id) {
      requests += SendPacketRequest(id, sendPacket, "p" + std::to_string(id));
    }
    ASSERT_TRUE(platform::SendAll(sv[0], requests));
    // Every request is on its way; once the server is as deep as it goes, the waits end.
    while (target.Deepest() < platform::ChannelServer::kMaxCallDepth) std::this_thread::sleep_for(1ms);
    // Room for the server to go deeper, were it to: passes of its loop at that depth with the rest of the
    // requests unread. A task posted after the last one ran runs in a later pass, so the second pass has run
    // whole once the third task has.
    for (int pass = 0; pass < 3; ++pass) {
      std::atomic<bool> ran{false};
      loop->Post([&ran] { ran = true; });
      while (!ran) std::this_thread::sleep_for(1ms);
    }
    loop->Post([&] { target.Release(); });
    platform::FrameAssembler replies;
    char buf[4096];
    while (answered < kCalls) {
      ssize_t n = read(sv[0], buf, sizeof buf);
      if (n <= 0) break;
      replies.Append(std::string_view(buf, static_cast<size_t>(n)));
      while (auto frame = replies.Next()) {
        platform::MessageReader in(frame->body);
        in.U8();
        statusOf.emplace(frame->callId, in.I32());
        ++answered;
      }
    }
    loop->Post([] {});
  });
  loop->RunUntil([&] { return answered == kCalls || ended; });
  client.join();

  EXPECT_EQ(target.Deepest(), platform::ChannelServer::kMaxCallDepth);
  EXPECT_EQ(server.DeepestCallDepth(), platform::ChannelServer::kMaxCallDepth);
  EXPECT_FALSE(ended);
  ASSERT_EQ(statusOf.size(), static_cast<size_t>(kCalls));
  for (const auto& [id, status] : statusOf) EXPECT_EQ(status, hr::kOk) << "call " << id;
  close(sv[0]);
}

class ServerUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ONDREL_REGISTRY", ONDREL_TEST_REGISTRY, 1);
    setenv("ONDREL_PORT_DIR", m_ports.path().c_str(), 1);
  }
  test::TempDir m_ports;
};

// 500 client threads call SendPacket while the cable between two servers is stopped, so that all but the
// first four wait inside the server. Then the cable goes on (every packet arrives) or goes away (every call
// fails with the link's own error); either way each call ends with its own answer and the server lives on.
TEST_F(ServerUnderLoad, FiveHundredSendersOnAStalledLinkEachGetTheirOwnAnswer) {
  constexpr int kSenders = 500;
  constexpr int kWindow = 4;  // SendPackets that go out on the stopped cable and return at once
  // Calls the server takes while the others wait in it: the window's, every level of nesting, and the one
  // it has read and holds until a level frees.
  constexpr int kTaken = kWindow + platform::ChannelServer::kMaxCallDepth + 1;
  for (bool linkMoves : {true, false}) {
    SCOPED_TRACE(linkMoves ? "the link moves again" : "the link drops");
    const std::string dir = m_ports.path();
    tools::ToolProcess cable(ONDREL_NULLMODEM_PATH, {"--link-a", dir + "/COM1", "--link-b", dir + "/COM2"});
    ASSERT_NE(cable.WaitReady(10000), "");
    Link a{static_cast<_clsOnd*>(nullptr)};
    const int channel = test::SocketOpenedBy([&] { a = Link::Create(); });
    ASSERT_GE(channel, 0) << "the client's end of a's channel";
    Link b = Link::Create();
    a.LetPort(1);
    b.LetPort(2);
    auto other = std::async(std::launch::async, [&] { b.ConnectDirect(); });
    a.ConnectDirect();
    other.get();

    ASSERT_TRUE(test::StopProcess(cable.Pid()));
    std::vector<int32_t> result(kSenders, 1);
    std::atomic<int> finished{0};
    std::vector<std::thread> senders;
    auto startSender = [&](int i) {
      senders.emplace_back([&, i] {
        try {
          a.SendPacket("packet " + std::to_string(i));
          result[i] = 0;
        } catch (const AutomationError& e) {
          result[i] = e.number();
        }
        ++finished;
      });
    };
    // The calls the server takes go one at a time, each seen read by the server; the rest go at once and
    // wait unread on the channel. A step that does not come fails the test but lets the run go on, so that
    // every sender still ends and is joined.
    const pid_t server = a.ServerPid();
    int started = 0;
    while (started < kTaken) {
      const int call = started;
      if (!test::StartInServer(server, channel, [&] { startSender(started++); })) {
        ADD_FAILURE() << "call " << call << " not seen read by the server";
        break;
      }
      if (call < kWindow && !test::Await([&] { return finished == call + 1; })) {
        ADD_FAILURE() << "call " << call << " did not return";
        break;
      }
    }
    while (started < kSenders) startSender(started++);
    EXPECT_EQ(finished, kWindow);
    std::cout << "server stack with " << kSenders << " senders waiting: " << StatusKb(server, "VmStk")
              << " kB\n";

    std::multiset<std::string> arrived;
    if (linkMoves) {
      test::ContinueProcess(cable.Pid());
      // The far end answers every fourth packet, so that acknowledgements ride on data frames instead of
      // waiting for the delayed-acknowledgement timer, and its own window never fills.
      auto giveUp = std::chrono::steady_clock::time_point::max();
      while (arrived.size() < kSenders && std::chrono::steady_clock::now() < giveUp) {
        std::string p = b.GetPacket();
        if (p.empty()) {
          // Every call has ended: what has not arrived by now never will.
          if (finished == kSenders && giveUp == std::chrono::steady_clock::time_point::max()) {
            giveUp = std::chrono::steady_clock::now() + 5s;
          }
          std::this_thread::sleep_for(5ms);
          continue;
        }
        arrived.insert(p);
        if (arrived.size() % 4 == 0) b.SendPacket("ack");
      }
    } else {
      kill(cable.Pid(), SIGKILL);
      test::ContinueProcess(cable.Pid());
    }
    for (auto& t : senders) t.join();

    std::map<int32_t, int> outcomes;
    for (int32_t r : result) ++outcomes[r];
    if (linkMoves) {
      EXPECT_EQ(outcomes, (std::map<int32_t, int>{{0, kSenders}}));
      std::multiset<std::string> sent;
      for (int i = 0; i < kSenders; ++i) sent.insert("packet " + std::to_string(i));
      EXPECT_EQ(arrived, sent);
    } else {
      // The four that found the window open went out; those waiting when the port failed report its
      // error, and every later one finds the port closed.
      for (auto [r, n] : outcomes) {
        EXPECT_TRUE(r == 0 || r == kSerialPortError || r == kPortClosed) << r << " for " << n << " calls";
      }
      EXPECT_LE(outcomes[0], 4);
    }
    EXPECT_EQ(a.Port(), 1);  // the server is alive and serving
  }
}

// A client that sends requests without ever reading the replies: the server stops reading once replies wait
// beyond a small bound, so its memory stays flat; when the client reads, every reply comes, in order.
TEST_F(ServerUnderLoad, AFloodOfUnreadRequestsKeepsTheServerFlat) {
  constexpr uint32_t kRequests = 100000;
#if defined(__SANITIZE_ADDRESS__) || ONDREL_HAS_ASAN
  // Memory freed under the sanitizer is held back for a while; keep that small so the server's own
  // holdings show.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64").c_str(), 1);
#endif
  platform::ServerProcess server;
  ASSERT_EQ(
      platform::ActivateServer(platform::Registry::FromFile(ONDREL_TEST_REGISTRY), "Ondrel.clsOnd", &server),
      hr::kOk);
  platform::FrameAssembler replies;
  auto readReply = [&]() -> std::optional<platform::FrameAssembler::Frame> {
    for (;;) {
      if (auto frame = replies.Next()) return frame;
      char buf[65536];
      ssize_t n = read(server.fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      replies.Append(std::string_view(buf, static_cast<size_t>(n)));
    }
  };
  const std::string typeInfo = platform::MessageWriter(0, platform::kGetTypeInfo).Finish();
  ASSERT_TRUE(platform::SendAll(server.fd, typeInfo));
  ASSERT_TRUE(readReply());
  const long before = StatusKb(server.pid, "VmHWM");

  std::atomic<uint32_t> written{0};
  std::atomic<pid_t> writerTask{0};
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    writerTask = gettid();
    for (uint32_t id = 1; id <= kRequests; ++id) {
      if (!platform::SendAll(server.fd, platform::MessageWriter(id, platform::kGetTypeInfo).Finish())) break;
      ++written;
    }
    writerDone = true;
  });
  // Nothing is read until the writer is held up (or, without back-pressure, done): asleep in its send while
  // the server sleeps in its loop with requests unread. A server still reading would be woken by them.
  EXPECT_TRUE(test::Await(
      [&] {
        return writerDone ||
               (test::SleepingIn(writerTask) == SYS_sendto && test::SleepingIn(server.pid) == SYS_ppoll);
      },
      60000))
      << "the writer neither held up nor done";
  const long stalled = StatusKb(server.pid, "VmHWM");
  const uint32_t sentUnread = written;
  uint32_t next = 1;
  for (; next <= kRequests; ++next) {
    auto frame = readReply();
    ASSERT_TRUE(frame) << "reply " << next;
    ASSERT_EQ(frame->callId, next);
    platform::MessageReader in(frame->body);
    ASSERT_EQ(in.U8(), platform::kGetTypeInfo | platform::kResponseBit);
    ASSERT_EQ(in.I32(), hr::kOk);
  }
  writer.join();
  const long after = StatusKb(server.pid, "VmHWM");
  std::cout << "server peak RSS: " << before << " kB before, " << stalled << " kB with " << sentUnread
            << " requests sent unread, " << after << " kB after " << kRequests << " replies read\n";
  EXPECT_LT(after - before, 16 * 1024) << "the server grew with the requests it was sent";

  close(server.fd);
  int wstatus = 0;
  ASSERT_EQ(waitpid(server.pid, &wstatus, 0), server.pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

}  // namespace
