// The null-modem tool, run as a process, with a serial control on each of its ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "serial/pty_support.h"
#include "serial/termios_comm.h"
#include "tool_process.h"

namespace ondrel::serial {
namespace {

using platform::EventLoop;
using testing::AllByteValues;
using testing::Pattern;
using testing::RunLoopFor;
using testing::RunLoopUntil;
using testing::TempDir;

constexpr int kWaitMs = 10000;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The tool with its ends linked as ports 1 (end A) and 2 (end B) of a port map, and a control on each end.
class Cable {
 public:
  explicit Cable(EventLoop& loop) : m_loop(loop) {}

  // Starts the tool; returns its first line, which should be ReadyLine().
  std::string Start(std::vector<std::string> args) {
    args.insert(args.end(), {"--link-a", LinkA(), "--link-b", LinkB()});
    m_tool = std::make_unique<tools::ToolProcess>(ONDREL_NULLMODEM_PATH, args);
    return m_tool->ReadLine(kWaitMs);
  }
  std::string ReadyLine() const { return "ready " + LinkA() + " " + LinkB(); }
  void OpenEnds() {
    a = OpenEnd(1, &atA, nullptr);
    b = OpenEnd(2, &atB, &piecesAtB);
  }
  std::string Stop(int signal, int* status) { return m_tool->Stop(signal, status); }

  // Asks the tool for its counters until A->B has handled `bytes` bytes; how many of them it passed on
  // (damaged or not), or -1 when it has not handled them all within kWaitMs.
  int64_t PassedOnceHandled(size_t bytes) {
    for (int waited = 0; waited < kWaitMs; waited += 20) {
      kill(m_tool->Pid(), SIGUSR1);
      const std::string aToB = m_tool->ReadLine(kWaitMs);
      m_tool->ReadLine(kWaitMs);  // B->A
      unsigned long long passed = 0, corrupted = 0, dropped = 0;
      if (std::sscanf(aToB.c_str(), "A->B passed %llu corrupted %llu dropped %llu", &passed, &corrupted,
                      &dropped) != 3)
        return -1;
      if (passed + corrupted + dropped == bytes) return static_cast<int64_t>(passed + corrupted);
      RunLoopFor(m_loop, 20);  // our end's output drains through the loop
    }
    return -1;
  }

  std::string LinkA() const { return m_dir / "COM1"; }
  std::string LinkB() const { return m_dir / "COM2"; }

  std::unique_ptr<TermiosComm> a;
  std::unique_ptr<TermiosComm> b;
  std::string atA;  // received on end A
  std::string atB;
  std::vector<size_t> piecesAtB;  // the size of each arrival on end B

 private:
  std::unique_ptr<TermiosComm> OpenEnd(int16_t port, std::string* received, std::vector<size_t>* pieces) {
    auto comm = std::make_unique<TermiosComm>(m_loop, PortMap(m_dir.path()));
    comm->SetCommPort(port);
    comm->SetSettings("115200,n,8,1");
    TermiosComm* raw = comm.get();
    comm->SetOnComm([raw, received, pieces] {
      if (raw->CommEvent() != kComEvReceive) return;
      const std::string piece = raw->Input();
      *received += piece;
      if (pieces) pieces->push_back(piece.size());
    });
    comm->SetPortOpen(true);
    return comm;
  }

  EventLoop& m_loop;
  TempDir m_dir;
  std::unique_ptr<tools::ToolProcess> m_tool;
};

class NullModemToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/ptmx", R_OK | W_OK) != 0) GTEST_SKIP() << "no pseudo-terminals on this machine";
  }

  // What end B receives when end A sends `bytes` through a cable started with `args`; counters gets what the
  // tool printed when it stopped.
  std::string Through(const std::vector<std::string>& args, const std::string& bytes, std::string* counters) {
    Cable cable(*m_loop);
    EXPECT_EQ(cable.Start(args), cable.ReadyLine());
    cable.OpenEnds();
    cable.a->Output(bytes);
    // Some bytes are dropped: the tool's counters say how many of them to wait for.
    const int64_t passed = cable.PassedOnceHandled(bytes.size());
    EXPECT_GE(passed, 0) << "the tool did not handle every byte";
    EXPECT_TRUE(RunLoopUntil(*m_loop, [&] { return cable.atB.size() >= static_cast<size_t>(passed); }));
    int status = 0;
    *counters = cable.Stop(SIGTERM, &status);
    return cable.atB;
  }

  std::unique_ptr<EventLoop> m_loop = EventLoop::CreateSystem();
};

TEST_F(NullModemToolTest, CarriesEveryByteBothWaysAcrossReopeningsAndCountsOnStop) {
  Cable cable(*m_loop);
  ASSERT_EQ(cable.Start({}), cable.ReadyLine());
  ASSERT_TRUE(Exists(cable.LinkA()) && Exists(cable.LinkB()));
  cable.OpenEnds();
  const std::string bytes = AllByteValues(16);
  cable.a->Output(bytes);
  cable.b->Output(bytes);
  ASSERT_TRUE(RunLoopUntil(
      *m_loop, [&] { return cable.atA.size() >= bytes.size() && cable.atB.size() >= bytes.size(); }));
  EXPECT_EQ(cable.atB, bytes);
  EXPECT_EQ(cable.atA, bytes);

  // A program that closes its end and opens it again finds the cable working.
  cable.a->SetPortOpen(false);
  RunLoopFor(*m_loop, 50);
  cable.a->SetPortOpen(true);
  cable.atA.clear();
  cable.atB.clear();
  const std::string again = Pattern(20000);
  cable.b->Output(again);
  cable.a->Output("after reopening");
  ASSERT_TRUE(
      RunLoopUntil(*m_loop, [&] { return cable.atA.size() >= again.size() && cable.atB.size() >= 15; }));
  EXPECT_TRUE(cable.atA == again) << "received " << cable.atA.size() << " bytes, altered or out of order";
  EXPECT_EQ(cable.atB, "after reopening");

  int status = 0;
  std::string counters = cable.Stop(SIGTERM, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(counters, "A->B passed " + std::to_string(bytes.size() + 15) + " corrupted 0 dropped 0\n" +
                          "B->A passed " + std::to_string(bytes.size() + again.size()) +
                          " corrupted 0 dropped 0\n");
  EXPECT_FALSE(Exists(cable.LinkA()));
  EXPECT_FALSE(Exists(cable.LinkB()));
}

TEST_F(NullModemToolTest, StopsOnInterruptAndRemovesItsLinks) {
  Cable cable(*m_loop);
  ASSERT_EQ(cable.Start({}), cable.ReadyLine());
  int status = 0;
  EXPECT_EQ(cable.Stop(SIGINT, &status),
            "A->B passed 0 corrupted 0 dropped 0\nB->A passed 0 corrupted 0 dropped 0\n");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(Exists(cable.LinkA()));
  EXPECT_FALSE(Exists(cable.LinkB()));
}

TEST_F(NullModemToolTest, PacesEachDirectionAtTheBaudRate) {
  // 2400 bit/s is 240 bytes a second: 240 bytes need about a second on the line, in each direction at once.
  Cable cable(*m_loop);
  ASSERT_EQ(cable.Start({"--baud", "2400"}), cable.ReadyLine());
  cable.OpenEnds();
  const std::string bytes = Pattern(240);
  const int64_t startNs = m_loop->NowNs();
  cable.a->Output(bytes);
  cable.b->Output(bytes);
  ASSERT_TRUE(RunLoopUntil(
      *m_loop, [&] { return cable.atA.size() >= bytes.size() && cable.atB.size() >= bytes.size(); }));
  const int64_t elapsedMs = (m_loop->NowNs() - startNs) / platform::kNsPerMs;
  EXPECT_EQ(cable.atA, bytes);
  EXPECT_EQ(cable.atB, bytes);
  // Only a loose lower bound: the pacing must hold bytes back, not be punctual.
  EXPECT_GE(elapsedMs, 500);
}

TEST_F(NullModemToolTest, AFifoHandsBytesOverWhenFullOrAfterQuiet) {
  // 9600 bit/s, about a byte a millisecond, into an 8-byte FIFO: twelve fills, then three bytes that never
  // fill it and come once the line has been quiet.
  Cable cable(*m_loop);
  ASSERT_EQ(cable.Start({"--baud", "9600", "--fifo", "8"}), cable.ReadyLine());
  cable.OpenEnds();
  const std::string bytes = Pattern(8 * 12 + 3);
  const int64_t startNs = m_loop->NowNs();
  cable.a->Output(bytes);
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return cable.atB.size() >= bytes.size(); }));
  const int64_t elapsedMs = (m_loop->NowNs() - startNs) / platform::kNsPerMs;
  EXPECT_EQ(cable.atB, bytes);
  // Only a full FIFO hands bytes over while more come (a tool or a reader running late hands over or takes
  // more at once, never less); the rest comes after the quiet.
  ASSERT_GE(cable.piecesAtB.size(), 2u);
  for (size_t i = 0; i + 1 < cable.piecesAtB.size(); ++i) EXPECT_GE(cable.piecesAtB[i], 8u) << "piece " << i;
  EXPECT_GE(elapsedMs, 50);
}

TEST_F(NullModemToolTest, DelaysEveryByteByTheLatencyBothWaysAndKeepsTheRate) {
  // 9600 bit/s is 960 bytes a second, each byte 0.3 s late.
  Cable cable(*m_loop);
  ASSERT_EQ(cable.Start({"--baud", "9600", "--latency", "300"}), cable.ReadyLine());
  cable.OpenEnds();
  int64_t startNs = m_loop->NowNs();
  cable.a->Output("a");
  cable.b->Output("b");
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return !cable.atA.empty() && !cable.atB.empty(); }));
  EXPECT_GE((m_loop->NowNs() - startNs) / platform::kNsPerMs, 300);

  // Two seconds of line each way: the delay comes once, not once per byte or per piece the tool reads (which
  // would outlast RunLoopUntil's 10 s), and the line's rate holds the bytes back as without a delay.
  const std::string bytes = Pattern(1920);
  startNs = m_loop->NowNs();
  cable.a->Output(bytes);
  cable.b->Output(bytes);
  ASSERT_TRUE(RunLoopUntil(
      *m_loop, [&] { return cable.atA.size() >= bytes.size() + 1 && cable.atB.size() >= bytes.size() + 1; }));
  EXPECT_GE((m_loop->NowNs() - startNs) / platform::kNsPerMs, 300 + 1900);
  EXPECT_TRUE(cable.atB == "a" + bytes)
      << "received " << cable.atB.size() << " bytes, altered or out of order";
  EXPECT_TRUE(cable.atA == "b" + bytes)
      << "received " << cable.atA.size() << " bytes, altered or out of order";
}

TEST_F(NullModemToolTest, DropsOrDamagesEveryByteAtCertaintyOnEveryKindOfLine) {
  for (const std::vector<std::string>& line : {std::vector<std::string>{},
                                               {"--baud", "19200"},
                                               {"--baud", "19200", "--fifo", "8", "--latency", "50"},
                                               {"--latency", "50"}}) {
    std::string kind;
    for (const auto& word : line) kind += word + " ";
    SCOPED_TRACE("line: " + kind);
    auto with = [&](std::vector<std::string> noise) {
      noise.insert(noise.end(), line.begin(), line.end());
      return noise;
    };
    std::string counters;
    EXPECT_EQ(Through(with({"--drop", "1"}), Pattern(300), &counters), "");
    EXPECT_NE(counters.find("A->B passed 0 corrupted 0 dropped 300\n"), std::string::npos) << counters;

    const std::string sent = AllByteValues(2);
    const std::string got = Through(with({"--corrupt", "1"}), sent, &counters);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(std::popcount(static_cast<unsigned>(static_cast<uint8_t>(sent[i] ^ got[i]))), 1)
          << "byte " << i;
    }
    EXPECT_NE(counters.find("A->B passed 0 corrupted 512 dropped 0\n"), std::string::npos) << counters;
  }
}

TEST_F(NullModemToolTest, TheSameSeedDamagesTheSameBytes) {
  const std::string sent = Pattern(3000);
  std::string counters;
  auto through = [&](const char* seed) {
    return Through({"--corrupt", "0.2", "--drop", "0.1", "--seed", seed}, sent, &counters);
  };
  const std::string first = through("42");
  const std::string second = through("42");
  const std::string other = through("43");
  EXPECT_TRUE(first == second) << "seed 42 gave " << first.size() << " then " << second.size() << " bytes";
  EXPECT_NE(first, other);
  // A tenth dropped, a fifth of the rest damaged: far from none and far from all.
  EXPECT_GT(first.size(), sent.size() / 2);
  EXPECT_LT(first.size(), sent.size());
}

}  // namespace
}  // namespace ondrel::serial
