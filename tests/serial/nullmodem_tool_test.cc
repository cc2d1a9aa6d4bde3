// The null-modem tool, run as a process, with a serial control on each of its ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "serial/pty_support.h"
#include "serial/termios_comm.h"

extern char** environ;

namespace ondrel::serial {
namespace {

using platform::EventLoop;
using testing::AllByteValues;
using testing::Pattern;
using testing::RunLoopFor;
using testing::RunLoopUntil;
using testing::TempDir;

constexpr int kWaitMs = 10000;

// The tool as a child process whose standard output the test reads.
class NullModemProcess {
 public:
  ~NullModemProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }

  // Starts the tool and waits for its "ready" line; returns that line.
  std::string Start(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) < 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<std::string> all = {ONDREL_NULLMODEM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    m_out = pipeFds[0];
    if (spawned != 0) {
      m_pid = -1;
      return "";
    }
    return ReadLine();
  }

  // Signals the tool and returns everything it printed after "ready", once it has exited; status gets its
  // exit status (-1 when it did not exit in time and had to be killed).
  std::string Stop(int signal, int* status) {
    kill(m_pid, signal);
    std::string rest;
    char chunk[1024];
    for (;;) {
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) break;
      ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) break;
      rest.append(chunk, n);
    }
    *status = -1;
    int waitStatus = 0;
    pid_t exited = 0;
    for (int i = 0; i < 100 && (exited = waitpid(m_pid, &waitStatus, WNOHANG)) == 0; ++i)
      poll(nullptr, 0, 100);
    if (exited == m_pid) {
      *status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
      m_pid = -1;
    }
    return rest;
  }

 private:
  std::string ReadLine() {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0 || read(m_out, &c, 1) != 1) return line;
      line.push_back(c);
    }
    line.pop_back();
    return line;
  }

  pid_t m_pid = -1;
  int m_out = -1;
};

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
    return m_tool.Start(args);
  }
  std::string ReadyLine() const { return "ready " + LinkA() + " " + LinkB(); }
  void OpenEnds() {
    a = OpenEnd(1, &atA, nullptr);
    b = OpenEnd(2, &atB, &piecesAtB);
  }
  std::string Stop(int signal, int* status) { return m_tool.Stop(signal, status); }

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
  NullModemProcess m_tool;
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
    // Nothing tells when the last byte has come (some are dropped): wait for quiet.
    size_t seen = 0;
    do {
      seen = cable.atB.size();
      RunLoopFor(*m_loop, 200);
    } while (cable.atB.size() != seen);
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

TEST_F(NullModemToolTest, DropsOrDamagesEveryByteAtCertainty) {
  std::string counters;
  EXPECT_EQ(Through({"--drop", "1"}, Pattern(300), &counters), "");
  EXPECT_NE(counters.find("A->B passed 0 corrupted 0 dropped 300\n"), std::string::npos) << counters;

  const std::string sent = AllByteValues(2);
  const std::string got = Through({"--corrupt", "1"}, sent, &counters);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(std::popcount(static_cast<unsigned>(static_cast<uint8_t>(sent[i] ^ got[i]))), 1)
        << "byte " << i;
  }
  EXPECT_NE(counters.find("A->B passed 0 corrupted 512 dropped 0\n"), std::string::npos) << counters;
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
