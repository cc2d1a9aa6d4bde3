// The modem emulator as a person uses it: two processes, each a modem on a pseudo-terminal, reaching each
// other by number through one exchange directory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/pty_support.h"
#include "tool_process.h"

namespace ondrel::serial {
namespace {

using testing::TempDir;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000;
}

// One emulator process; its standard output is read through a pipe, with its standard error when errorsToo.
tools::ToolProcess Emulator(const std::vector<std::string>& args, bool errorsToo = false) {
  return {ONDREL_MODEM_PATH, args,
          errorsToo ? tools::ErrorOutput::kWithOutput : tools::ErrorOutput::kInherited};
}

// A program's side of a modem: the pseudo-terminal opened raw.
class Port {
 public:
  explicit Port(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio;
    if (m_fd >= 0 && tcgetattr(m_fd, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(m_fd, TCSANOW, &tio);
    }
  }
  ~Port() { Close(); }
  bool IsOpen() const { return m_fd >= 0; }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  void Write(const std::string& bytes) { ASSERT_TRUE(testing::WriteAll(m_fd, bytes)); }

  // Reads until `expected` has arrived (then returns everything up to its end) or timeoutMs passes (returns
  // what came, for the failure message).
  std::string ReadUntil(const std::string& expected, int timeoutMs = 5000) {
    const int64_t end = NowMs() + timeoutMs;
    for (;;) {
      size_t at = m_text.find(expected);
      if (at != std::string::npos) {
        std::string got = m_text.substr(0, at + expected.size());
        m_text.erase(0, at + expected.size());
        return got;
      }
      const int64_t left = end - NowMs();
      if (left <= 0) break;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(m_fd, chunk, sizeof chunk);
      if (n > 0) m_text.append(chunk, static_cast<size_t>(n));
    }
    std::string got;
    got.swap(m_text);
    return got;
  }

 private:
  int m_fd = -1;
  std::string m_text;
};

TEST(ModemToolTest, TwoEmulatorsDialPassBytesHangUpAndStop) {
  if (access("/dev/ptmx", R_OK | W_OK) != 0) GTEST_SKIP() << "no pseudo-terminals on this machine";
  TempDir dir;
  const std::string exchange = dir / "exchange";
  tools::ToolProcess a = Emulator({"--link", dir / "a", "--number", "1001", "--exchange", exchange});
  tools::ToolProcess b =
      Emulator({"--link", dir / "b", "--number", "1002", "--exchange", exchange, "--connect-speed", "9600"});
  ASSERT_EQ(a.ReadLine(10000), "ready " + (dir / "a"));
  ASSERT_EQ(b.ReadLine(10000), "ready " + (dir / "b"));

  Port portA(dir / "a");
  Port portB(dir / "b");
  ASSERT_TRUE(portA.IsOpen() && portB.IsOpen());
  // The emulator notices the opening (DTR) within a moment; the first command waits for it.
  portA.Write("ATE0\r");
  EXPECT_EQ(portA.ReadUntil("OK\r\n"), "ATE0\r\r\nOK\r\n");
  portB.Write("ATE0S0=1\r");
  EXPECT_EQ(portB.ReadUntil("OK\r\n"), "ATE0S0=1\r\r\nOK\r\n");

  // The call runs at the lower of the two speeds.
  portA.Write("ATDT1002\r");
  EXPECT_EQ(portA.ReadUntil("CONNECT 9600\r\n"), "\r\nCONNECT 9600\r\n");
  EXPECT_EQ(portB.ReadUntil("CONNECT 9600\r\n"), "\r\nRING\r\n\r\nCONNECT 9600\r\n");

  const std::string everyByte = testing::AllByteValues(2) + "END";
  portA.Write(everyByte);
  portB.Write("from b");
  EXPECT_EQ(portB.ReadUntil("END"), everyByte);
  EXPECT_EQ(portA.ReadUntil("from b"), "from b");

  // Escape after a second of silence, hang up: the far modem says NO CARRIER.
  usleep(1'100'000);
  portA.Write("+++");
  EXPECT_EQ(portA.ReadUntil("OK\r\n"), "\r\nOK\r\n");
  portA.Write("ATH0\r");
  EXPECT_EQ(portA.ReadUntil("OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(portB.ReadUntil("NO CARRIER\r\n"), "+++\r\nNO CARRIER\r\n");

  // Again, and this time b's program closes its port: DTR drops and the modem hangs up.
  portA.Write("ATDT1002\r");
  EXPECT_EQ(portA.ReadUntil("CONNECT 9600\r\n"), "\r\nCONNECT 9600\r\n");
  portB.Close();
  EXPECT_EQ(portA.ReadUntil("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");

  portA.Close();
  int status = 0;
  const std::string countersA = a.Stop(SIGTERM, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(countersA.find("to-line 518 "), std::string::npos) << countersA;  // the data and "+++"
  EXPECT_NE(countersA.find("calls 2"), std::string::npos) << countersA;
  const std::string countersB = b.Stop(SIGINT, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(countersB.find("from-line 518 "), std::string::npos) << countersB;
  // Links and sockets are gone.
  EXPECT_NE(access((dir / "a").c_str(), F_OK), 0);
  EXPECT_NE(access((dir / "b").c_str(), F_OK), 0);
  EXPECT_NE(access((exchange + "/1001").c_str(), F_OK), 0);
}

// The exchange decides whom a dialled number reaches, so it must be ours alone: made private when missing,
// and refused (exit status 1, one line saying why) when another user owns it, others can write it, or
// something else stands under its name.
struct ExchangeCase {
  const char* what;
  void (*prepare)(const std::string& exchange, const TempDir& dir);
  const char* refusal;  // "" when the emulator starts
};

void CheckExchange(const ExchangeCase& c) {
  SCOPED_TRACE(c.what);
  TempDir dir;
  const std::string exchange = dir / "exchange";
  c.prepare(exchange, dir);
  tools::ToolProcess modem =
      Emulator({"--link", dir / "modem", "--number", "1001", "--exchange", exchange}, true);
  const std::string first = modem.ReadLine(10000);
  int status = 0;
  modem.Stop(SIGTERM, &status);
  if (*c.refusal == '\0') {
    EXPECT_EQ(first.rfind("ready", 0), 0u) << first;
    struct stat st;
    ASSERT_EQ(lstat(exchange.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  } else {
    EXPECT_EQ(first, "ondrel-modem: the exchange " + exchange + " " + c.refusal);
    EXPECT_EQ(status, 1);
  }
}

TEST(ModemToolTest, TheExchangeIsPrivateOrRefused) {
  const ExchangeCase cases[] = {
      {"missing", [](const std::string&, const TempDir&) {}, ""},
      {"ours and private", [](const std::string& x, const TempDir&) { mkdir(x.c_str(), 0700); }, ""},
      {"writable by others",
       [](const std::string& x, const TempDir&) {
         mkdir(x.c_str(), 0700);
         chmod(x.c_str(), 0777);
       },
       "can be written by other users"},
      {"a link planted under its name",
       [](const std::string& x, const TempDir& dir) {
         mkdir((dir / "elsewhere").c_str(), 0700);
         symlink((dir / "elsewhere").c_str(), x.c_str());
       },
       "is not a directory"},
  };
  for (const auto& c : cases) CheckExchange(c);
}

TEST(ModemToolTest, AnExchangeOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  CheckExchange({"made by another user",
                 [](const std::string& x, const TempDir&) {
                   mkdir(x.c_str(), 0700);
                   ASSERT_EQ(chown(x.c_str(), 65534, 65534), 0);
                 },
                 "belongs to another user"});
}

}  // namespace
}  // namespace ondrel::serial
