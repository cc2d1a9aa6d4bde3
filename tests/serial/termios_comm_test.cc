#include "serial/termios_comm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/values.h"
#include "serial/linux_serial.h"
#include "serial/port_comm.h"
#include "serial/pty_support.h"
#include "support/error_of.h"

namespace ondrel::serial {
namespace {

using ondrel::testing::ErrorOf;
using platform::EventLoop;
using platform::RuntimeError;
using testing::AllByteValues;
using testing::Pattern;
using testing::Pty;
using testing::RunLoopFor;
using testing::RunLoopUntil;
using testing::TempDir;

constexpr int16_t kPtyPort = 3;

// The detail a call's error carries ("" when it returns normally).
template <typename F>
std::string DetailOf(F&& call) {
  try {
    call();
  } catch (const RuntimeError& e) {
    return e.detail();
  }
  return "";
}

bool TtyExclusive(int fd) {
  int exclusive = 0;
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive;
}

// A control whose port kPtyPort is a fresh pseudo-terminal; the test plays the far end on the master.
// Whether another opener could take the port's lock now.
bool LockFree(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

class TermiosCommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pty = Pty::Open();
    if (!pty) GTEST_SKIP() << "no pseudo-terminals on this machine";
    m_pty.emplace(std::move(*pty));
    ASSERT_EQ(symlink(m_pty->slavePath().c_str(), Link(kPtyPort).c_str()), 0);
    m_comm = MakeComm();
    m_comm->SetOnComm([this] {
      m_events.push_back(m_comm->CommEvent());
      if (m_comm->CommEvent() != kComEvReceive) return;
      m_inputError = ErrorOf([this] { m_received += m_comm->Input(); });
    });
  }

  std::unique_ptr<TermiosComm> MakeComm() {
    auto comm = std::make_unique<TermiosComm>(*m_loop, PortMap(m_dir.path()));
    comm->SetCommPort(kPtyPort);
    return comm;
  }
  std::string Link(int16_t port) const { return m_dir / ("COM" + std::to_string(port)); }

  // Collects what the control sends, from the loop, as the far end would.
  void ReadMasterInLoop() {
    m_masterWatch = m_loop->WatchFd(m_pty->master(), POLLIN, [this](short) {
      char chunk[4096];
      ssize_t n;
      while ((n = read(m_pty->master(), chunk, sizeof chunk)) > 0) m_fromComm.append(chunk, n);
    });
  }
  // Writes to the master from the loop, as fast as the pty takes the bytes.
  void WriteMasterInLoop(const std::string& bytes) {
    m_toComm = bytes;
    m_writerWatch = m_loop->WatchFd(m_pty->master(), POLLOUT, [this](short) {
      ssize_t n = write(m_pty->master(), m_toComm.data() + m_toCommSent, m_toComm.size() - m_toCommSent);
      if (n > 0) m_toCommSent += n;
      if (m_toCommSent == m_toComm.size()) m_loop->SetFdEvents(m_writerWatch, 0);
    });
  }
  void TearDown() override {
    if (m_masterWatch) m_loop->UnwatchFd(m_masterWatch);
    if (m_writerWatch) m_loop->UnwatchFd(m_writerWatch);
  }

  std::unique_ptr<EventLoop> m_loop = EventLoop::CreateSystem();
  TempDir m_dir;
  std::optional<Pty> m_pty;
  std::unique_ptr<TermiosComm> m_comm;
  uint64_t m_masterWatch = 0;
  uint64_t m_writerWatch = 0;
  std::string m_toComm;  // written on the master
  size_t m_toCommSent = 0;
  std::vector<int16_t> m_events;
  std::string m_received;  // through Input() in the communication event
  int32_t m_inputError = 0;
  std::string m_fromComm;  // read on the master
};

TEST_F(TermiosCommTest, OpensARawExclusiveLineAtAnySpeedAndClosesIt) {
  // 12345 and 250000 are no standard rate: they need the numeric speed interface.
  for (int32_t speed : {300, 19200, 115200, 12345, 250000}) {
    SCOPED_TRACE(speed);
    m_comm->SetSettings(std::to_string(speed) + ",n,8,1");
    m_comm->SetPortOpen(true);
    ASSERT_TRUE(m_comm->PortOpen());
    EXPECT_EQ(m_comm->DevicePath(), Link(kPtyPort));
    EXPECT_EQ(linux_tty::LineSpeed(m_pty->slave()), speed);

    struct termios tio;
    ASSERT_EQ(tcgetattr(m_pty->slave(), &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
              static_cast<tcflag_t>(CS8 | CRTSCTS | CREAD | CLOCAL));
    // Held by the lock alone: an exclusive mode would outlive a holder that is killed.
    EXPECT_FALSE(TtyExclusive(m_pty->slave()));
    EXPECT_FALSE(LockFree(m_pty->slavePath()));
    // A pseudo-terminal has no carrier line: the carrier counts as present while the port is open.
    EXPECT_FALSE(m_comm->HasModemLines());
    EXPECT_TRUE(m_comm->CDHolding());

    m_comm->SetPortOpen(false);
    EXPECT_FALSE(m_comm->PortOpen());
    EXPECT_FALSE(m_comm->CDHolding());
    EXPECT_TRUE(LockFree(m_pty->slavePath()));
    EXPECT_EQ(ErrorOf([&] { m_comm->SetPortOpen(false); }), 0);
  }
  EXPECT_TRUE(m_events.empty());
}

TEST_F(TermiosCommTest, APortHeldElsewhereIsRefusedAndLeftIntact) {
  m_comm->SetPortOpen(true);
  EXPECT_EQ(ErrorOf([&] { m_comm->SetPortOpen(true); }), kErrPortAlreadyOpen);
  auto second = MakeComm();
  EXPECT_EQ(ErrorOf([&] { second->SetPortOpen(true); }), kErrPortAlreadyOpen);
  EXPECT_FALSE(second->PortOpen());
  EXPECT_EQ(DetailOf([&] { second->SetPortOpen(true); }),
            Link(kPtyPort) + " -> " + m_pty->slavePath() + ": held by another program");
  // The refused opener changed nothing: the holder keeps its lock and all of its bytes.
  EXPECT_FALSE(LockFree(m_pty->slavePath()));
  ASSERT_TRUE(testing::WriteAll(m_pty->master(), "still mine"));
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return m_received == "still mine"; }));
  m_comm->SetPortOpen(false);
  second->SetPortOpen(true);
  second->SetPortOpen(false);

  // Another program that holds the lock.
  int other = open(m_pty->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(ErrorOf([&] { m_comm->SetPortOpen(true); }), kErrPortAlreadyOpen);
  flock(other, LOCK_UN);
  close(other);
  m_comm->SetPortOpen(true);
  EXPECT_TRUE(m_comm->PortOpen());
}

// A holder killed in the middle leaves the tty in exclusive mode when it had set it, and while anything else
// keeps the tty open the mode stays. Only the lock says whether the port is held: with the lock free the port
// opens and the stale mode is cleared. (Exclusive mode stops every opener but root at open() itself, so the
// clearing is seen only when the test runs as root; otherwise the refusal must say why.)
TEST_F(TermiosCommTest, AnExclusiveModeLeftByAGoneHolderDoesNotLockThePortOut) {
  int gone = open(m_pty->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(gone, 0);
  ASSERT_EQ(ioctl(gone, TIOCEXCL), 0);
  close(gone);  // the test's own slave descriptor and the master keep the tty open, and the mode with it
  ASSERT_TRUE(TtyExclusive(m_pty->slave()));
  if (geteuid() == 0) {
    m_comm->SetPortOpen(true);
    EXPECT_TRUE(m_comm->PortOpen());
    EXPECT_FALSE(TtyExclusive(m_pty->slave()));
    m_comm->SetPortOpen(false);
  } else {
    EXPECT_EQ(ErrorOf([&] { m_comm->SetPortOpen(true); }), kErrPortAlreadyOpen);
    EXPECT_EQ(DetailOf([&] { m_comm->SetPortOpen(true); }),
              Link(kPtyPort) + " -> " + m_pty->slavePath() + ": in exclusive use by another program");
    ioctl(m_pty->slave(), TIOCNXCL);
  }
  EXPECT_TRUE(LockFree(m_pty->slavePath()));
}

TEST_F(TermiosCommTest, FailedOpeningsCarryTheirNumbers) {
  ASSERT_EQ(symlink("/nonexistent/ttyUSB9", Link(4).c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", Link(5).c_str()), 0);
  struct Case {
    const char* what;
    int16_t port;
    std::string settings;
    int32_t number;
    std::string detail;  // what the refusal says beside its number
  };
  const Case cases[] = {
      {"link to a missing device", 4, kDefaultSettings, kErrInvalidPort,
       Link(4) + " -> /nonexistent/ttyUSB9: No such file or directory"},
      {"not a tty", 5, kDefaultSettings, kErrInvalidPort, Link(5) + " -> /dev/null: not a terminal device"},
      {"port 0", 0, kDefaultSettings, kErrInvalidPort, "port 0 names no device"},
      {"negative port", -2, kDefaultSettings, kErrInvalidPort, "port -2 names no device"},
      {"speed not a number", kPtyPort, "fast,n,8,1", kErrCommState, "settings \"fast,n,8,1\""},
      {"even parity", kPtyPort, "9600,e,7,1", kErrCommState, "settings \"9600,e,7,1\""},
      {"speed 0", kPtyPort, "0,n,8,1", kErrCommState, "settings \"0,n,8,1\""},
      {"no speed", kPtyPort, ",n,8,1", kErrCommState, "settings \",n,8,1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_comm->SetCommPort(c.port);
    m_comm->SetSettings(c.settings);
    EXPECT_EQ(ErrorOf([&] { m_comm->SetPortOpen(true); }), c.number);
    EXPECT_EQ(DetailOf([&] { m_comm->SetPortOpen(true); }), c.detail);
    EXPECT_FALSE(m_comm->PortOpen());
  }
  if (geteuid() != 0) {
    std::string locked = m_dir / "locked";
    close(open(locked.c_str(), O_CREAT | O_WRONLY, 0));
    ASSERT_EQ(symlink(locked.c_str(), Link(6).c_str()), 0);
    m_comm->SetCommPort(6);
    m_comm->SetSettings(kDefaultSettings);
    EXPECT_EQ(ErrorOf([&] { m_comm->SetPortOpen(true); }), kErrHardwareUnavailable);
    EXPECT_EQ(DetailOf([&] { m_comm->SetPortOpen(true); }),
              Link(6) + " -> " + locked + ": Permission denied");
  }
  // A refused opening leaves the pty free for the next one.
  m_comm->SetCommPort(kPtyPort);
  m_comm->SetSettings(kDefaultSettings);
  m_comm->SetPortOpen(true);
  EXPECT_TRUE(m_comm->PortOpen());
}

TEST_F(TermiosCommTest, AClosedPortRefusesTransfersAndReportsNothingWaiting) {
  EXPECT_EQ(ErrorOf([&] { m_comm->Output("x"); }), kErrPortNotOpen);
  EXPECT_EQ(ErrorOf([&] { m_comm->Input(); }), kErrPortNotOpen);
  EXPECT_EQ(ErrorOf([&] { m_comm->ClearOutBuffer(); }), 0);
  EXPECT_EQ(m_comm->OutBufferCount(), 0);
  EXPECT_EQ(m_comm->OutputDrainNs(), 0);
  EXPECT_FALSE(m_comm->CDHolding());
}

TEST_F(TermiosCommTest, EveryByteValuePassesUnchangedBothWays) {
  // Several rounds, so that CR, LF, XON/XOFF, the interrupt and end-of-file characters and NUL meet each
  // other.
  const std::string bytes = AllByteValues(4);
  m_comm->SetPortOpen(true);
  ReadMasterInLoop();
  m_comm->Output(bytes);
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return m_fromComm.size() >= bytes.size(); }));
  EXPECT_EQ(m_fromComm, bytes);

  ASSERT_TRUE(testing::WriteAll(m_pty->master(), bytes));
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return m_received.size() >= bytes.size(); }));
  EXPECT_EQ(m_received, bytes);
  EXPECT_EQ(m_inputError, 0);
  ASSERT_FALSE(m_events.empty());
  for (int16_t event : m_events) EXPECT_EQ(event, kComEvReceive);
}

TEST_F(TermiosCommTest, OutputQueuesInOrderWhileThePeerDoesNotReadUpToItsBound) {
  // Far more than the pty and the queue hold, written in pieces while nobody reads the master: once the queue
  // holds a transmit buffer's worth beyond the driver, a write is refused whole and nothing of it is queued.
  const std::string bytes = Pattern(256 * 1024);
  // Fast enough that what was handed over has left at the line rate soon after the master has read it.
  m_comm->SetSettings("4000000,n,8,1");
  m_comm->SetPortOpen(true);
  size_t accepted = 0;
  int32_t refusal = 0;
  for (size_t at = 0; at < bytes.size() && refusal == 0; at += 1000) {
    try {
      m_comm->Output(std::string_view(bytes).substr(at, 1000));
      accepted = at + 1000;
    } catch (const RuntimeError& e) {
      refusal = e.number();
    }
  }
  EXPECT_EQ(refusal, kErrOutBufferFull);
  ASSERT_LT(accepted, bytes.size());
  EXPECT_GT(m_comm->OutBufferCount(), kBufferSize - 1000);
  EXPECT_LE(m_comm->OutBufferCount(), static_cast<int>(accepted));
  EXPECT_GT(m_comm->OutputDrainNs(), 0);
  // The kernel may still move a few bytes on from the tty's own buffer, so a small write might fit again; a
  // buffer's worth cannot while anything waits.
  EXPECT_EQ(ErrorOf([&] { m_comm->Output(std::string_view(bytes).substr(accepted, kBufferSize)); }),
            kErrOutBufferFull)
      << "still full";

  // The loop keeps running while output waits.
  bool ran = false;
  m_loop->CallAfter(0, [&] { ran = true; });
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return ran; }));

  // Everything accepted arrives, in order and unaltered; then the queue takes writes again.
  ReadMasterInLoop();
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return m_fromComm.size() >= accepted; }));
  EXPECT_TRUE(m_fromComm == bytes.substr(0, accepted))
      << "received " << m_fromComm.size() << " bytes, out of order or altered";
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return m_comm->OutBufferCount() == 0; }));
  EXPECT_EQ(m_comm->OutputDrainNs(), 0);
  m_comm->Output(bytes.substr(accepted, 1000));
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return m_fromComm.size() >= accepted + 1000; }));
  EXPECT_TRUE(m_fromComm == bytes.substr(0, accepted + 1000));
}

TEST_F(TermiosCommTest, BytesTheDriverPassedOnCountUntilTheLineRateHasSentThem) {
  // A pseudo-terminal passes the bytes on at once and reports them gone, as some USB adapters do; the line
  // behind it needs their time at the line rate. Simulated time: nothing else moves the clock.
  auto loop = EventLoop::CreateVirtual(1000 * platform::kNsPerSecond);
  TermiosComm comm(*loop, PortMap(m_dir.path()));
  comm.SetCommPort(kPtyPort);
  comm.SetSettings("1200,n,8,1");  // a byte takes 1/120 s
  comm.SetPortOpen(true);
  const std::string frame = Pattern(120);
  comm.Output(frame);
  std::string read;
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] {
    char chunk[256];
    ssize_t n = ::read(m_pty->master(), chunk, sizeof chunk);
    if (n > 0) read.append(chunk, static_cast<size_t>(n));
    return read.size() == frame.size();
  }));
  int driverQueued = -1;
  ASSERT_EQ(ioctl(m_pty->slave(), TIOCOUTQ, &driverQueued), 0);
  EXPECT_EQ(driverQueued, 0) << "the pseudo-terminal reports the bytes gone";
  struct Step {
    int64_t advanceMs;
    int count;
    int64_t drainMs;
  } steps[] = {{0, 120, 1000}, {500, 60, 500}, {250, 30, 250}, {250, 0, 0}, {1000, 0, 0}};
  for (const Step& step : steps) {
    loop->AdvanceVirtualTime(loop->NowNs() + step.advanceMs * platform::kNsPerMs);
    SCOPED_TRACE(loop->NowNs());
    EXPECT_EQ(comm.OutBufferCount(), step.count);
    EXPECT_EQ(comm.OutputDrainNs(), step.drainMs * platform::kNsPerMs);
  }
  // Bytes handed over while the line still sends earlier ones leave after them; once it is idle, from now.
  comm.Output(Pattern(12));
  loop->AdvanceVirtualTime(loop->NowNs() + 50 * platform::kNsPerMs);
  comm.Output(Pattern(12));
  EXPECT_EQ(comm.OutBufferCount(), 18);
  EXPECT_EQ(comm.OutputDrainNs(), 150 * platform::kNsPerMs);
  // Opening afresh forgets what an earlier opening handed over.
  comm.SetPortOpen(false);
  comm.SetPortOpen(true);
  EXPECT_EQ(comm.OutBufferCount(), 0);
  EXPECT_EQ(comm.OutputDrainNs(), 0);
}

TEST_F(TermiosCommTest, ClearOutBufferDiscardsUnsentBytesOnly) {
  const std::string bytes = Pattern(256 * 1024);
  m_comm->SetPortOpen(true);
  m_comm->Output(bytes);
  ASSERT_GT(m_comm->OutBufferCount(), 0);
  m_comm->ClearOutBuffer();
  EXPECT_EQ(m_comm->OutBufferCount(), 0);

  // What follows the discard still goes out, after whatever had already left.
  const std::string marker = "<after the discard>";
  m_comm->Output(marker);
  ReadMasterInLoop();
  auto endsWithMarker = [&] {
    return m_fromComm.size() >= marker.size() &&
           m_fromComm.compare(m_fromComm.size() - marker.size(), marker.size(), marker) == 0;
  };
  ASSERT_TRUE(RunLoopUntil(*m_loop, endsWithMarker));
  RunLoopFor(*m_loop, 50);
  ASSERT_TRUE(endsWithMarker()) << "bytes arrived after the marker";
  const size_t sent = m_fromComm.size() - marker.size();
  EXPECT_LT(sent, bytes.size());
  EXPECT_EQ(m_fromComm.substr(0, sent), bytes.substr(0, sent));
}

TEST_F(TermiosCommTest, AFullReceiveBufferHoldsBytesBackWithoutLosingThem) {
  const std::string bytes = Pattern(3 * kBufferSize + 1000);
  m_comm->SetOnComm([] {});  // a handler that does not read yet
  m_comm->SetPortOpen(true);
  WriteMasterInLoop(bytes);
  RunLoopFor(*m_loop, 200);
  ASSERT_LT(m_toCommSent, bytes.size()) << "the pty took everything: the test shows nothing";
  std::string received = m_comm->Input();
  EXPECT_EQ(received.size(), static_cast<size_t>(kBufferSize));

  m_comm->SetOnComm([&] { received += m_comm->Input(); });
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return received.size() >= bytes.size(); }));
  EXPECT_TRUE(received == bytes) << "received " << received.size() << " bytes, altered or out of order";
}

TEST_F(TermiosCommTest, ADeviceThatGoesAwayIsReportedOnceAndNotSpunOn) {
  m_comm->SetPortOpen(true);
  ASSERT_TRUE(testing::WriteAll(m_pty->master(), "before"));
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return m_received == "before"; }));
  const size_t eventsBefore = m_events.size();

  m_pty->CloseMaster();
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return m_inputError != 0; }));
  EXPECT_EQ(m_inputError, kErrRead);
  // A hung-up tty stays readable for ever; the control must stop watching it rather than raise event after
  // event.
  RunLoopFor(*m_loop, 300);
  EXPECT_LE(m_events.size() - eventsBefore, 2u);
  EXPECT_EQ(ErrorOf([&] { m_comm->Output("x"); }), kErrDeviceNotOpen);
  EXPECT_EQ(ErrorOf([&] { m_comm->Input(); }), kErrRead);

  m_comm->SetPortOpen(false);
  EXPECT_FALSE(m_comm->PortOpen());
}

TEST_F(TermiosCommTest, AHoldGathersATrickleAndIsSkippedAfterFindingNothing) {
  // The control on its own and behind the port control that a server uses, which must pass holds on.
  for (bool behindPortControl : {false, true}) {
    SCOPED_TRACE(behindPortControl ? "behind the port control" : "on its own");
    std::unique_ptr<CommControl> comm;
    if (behindPortControl) {
      comm = std::make_unique<PortComm>(*m_loop, PortMap(m_dir.path()));
      comm->SetCommPort(kPtyPort);
    } else {
      comm = MakeComm();
    }
    // A reader that asks for a hold after every arrival, as an engine does while a frame comes in. The hold
    // is long beside the pauses between the writes, so that a slow moment of this process does not end it
    // early; a late wake-up only makes a hold longer.
    constexpr int64_t kHoldNs = 1000 * platform::kNsPerMs;
    std::vector<std::string> pieces;
    std::vector<int64_t> arrivedNs;
    comm->SetOnComm([&] {
      if (comm->CommEvent() != kComEvReceive) return;
      pieces.push_back(comm->Input());
      arrivedNs.push_back(m_loop->NowNs());
      comm->HoldInput(kHoldNs);
    });
    comm->SetPortOpen(true);
    auto write = [&](const char* bytes) { ASSERT_TRUE(testing::WriteAll(m_pty->master(), bytes)); };
    auto got = [&](size_t count) { return RunLoopUntil(*m_loop, [&] { return pieces.size() >= count; }); };

    // Bytes that trickle in during a hold come in one event at its end.
    write("a");
    ASSERT_TRUE(got(1));
    for (const char* byte : {"b", "c", "d"}) {
      write(byte);
      RunLoopFor(*m_loop, 20);
    }
    ASSERT_TRUE(got(2));
    EXPECT_GE(arrivedNs[1] - arrivedNs[0], kHoldNs);
    // The hold asked for then finds nothing: the next request is skipped, so "f" comes at once on its own
    // and "g", sent during the hold asked for on "f", comes when that hold ends.
    RunLoopFor(*m_loop, 1200);
    write("e");
    ASSERT_TRUE(got(3));
    const int64_t fWrittenNs = m_loop->NowNs();
    write("f");
    ASSERT_TRUE(got(4));
    EXPECT_LT(arrivedNs[3] - fWrittenNs, kHoldNs / 2) << "f was held";
    RunLoopFor(*m_loop, 20);
    write("g");
    ASSERT_TRUE(got(5));
    EXPECT_GE(arrivedNs[4] - arrivedNs[3], kHoldNs);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "bcd", "e", "f", "g"}));
    comm->SetPortOpen(false);
  }
}

TEST_F(TermiosCommTest, AHoldIsDeclinedWhileTheDeviceHandsOverMoreThanItWouldGather) {
  // At 300 bit/s a byte takes 33 ms: a 400 ms hold gathers single bytes, but it would take in at most one of
  // a device's 8-byte hand-overs, so asking for it after one only delays the bytes.
  constexpr int64_t kHoldNs = 400 * platform::kNsPerMs;
  m_comm->SetSettings("300,n,8,1");
  std::vector<std::string> pieces;
  std::vector<int64_t> arrivedNs;
  m_comm->SetOnComm([&] {
    if (m_comm->CommEvent() != kComEvReceive) return;
    pieces.push_back(m_comm->Input());
    arrivedNs.push_back(m_loop->NowNs());
    m_comm->HoldInput(kHoldNs);
  });
  m_comm->SetPortOpen(true);
  auto write = [&](const char* bytes) { ASSERT_TRUE(testing::WriteAll(m_pty->master(), bytes)); };
  auto got = [&](size_t count) { return RunLoopUntil(*m_loop, [&] { return pieces.size() >= count; }); };

  write("12345678");
  ASSERT_TRUE(got(1));
  // No hold after the 8 bytes: "x" is read as it comes; the hold asked for after it gathers "y" and "z".
  const int64_t xWrittenNs = m_loop->NowNs();
  write("x");
  ASSERT_TRUE(got(2));
  EXPECT_LT(arrivedNs[1] - xWrittenNs, kHoldNs / 2) << "x was held";
  RunLoopFor(*m_loop, 20);
  write("y");
  RunLoopFor(*m_loop, 20);
  write("z");
  ASSERT_TRUE(got(3));
  EXPECT_GE(arrivedNs[2] - arrivedNs[1], kHoldNs);
  EXPECT_EQ(pieces, (std::vector<std::string>{"12345678", "x", "yz"}));
}

TEST_F(TermiosCommTest, TheHandlerMayCloseThePortFromTheEvent) {
  m_comm->SetOnComm([this] {
    m_received += m_comm->Input();
    m_comm->SetPortOpen(false);
  });
  m_comm->SetPortOpen(true);
  ASSERT_TRUE(testing::WriteAll(m_pty->master(), "bye"));
  ASSERT_TRUE(RunLoopUntil(*m_loop, [&] { return !m_comm->PortOpen(); }));
  EXPECT_EQ(m_received, "bye");
  RunLoopFor(*m_loop, 50);
}

TEST(PortMapTest, MapsPortNumbersToDevices) {
  TempDir dir;
  ASSERT_EQ(symlink("/dev/pts/0", (dir / "COM3").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (dir / "COM4").c_str()), 0);
  PortMap map(dir.path());
  struct Case {
    int16_t port;
    std::string path;
  };
  const Case cases[] = {
      {1, "/dev/ttyS0"},
      {10, "/dev/ttyS9"},
      {3, dir / "COM3"},
      // A link to a device that is gone still names the port, so that opening reports it missing.
      {4, dir / "COM4"},
      {0, ""},
      {-1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(map.DevicePath(c.port), c.path) << "port " << c.port;
  EXPECT_EQ(PortMap("/nonexistent/dir").DevicePath(3), "/dev/ttyS2");
}

TEST(PortMapTest, TheEnvironmentNamesTheDirectory) {
  const char* saved = getenv(kPortDirVariable);
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv(kPortDirVariable, "/tmp/some-ports", 1);
  EXPECT_EQ(PortMap::FromEnvironment().PortDir(), "/tmp/some-ports");
  setenv(kPortDirVariable, "", 1);
  EXPECT_EQ(PortMap::FromEnvironment().PortDir(), kDefaultPortDir);
  unsetenv(kPortDirVariable);
  EXPECT_EQ(PortMap::FromEnvironment().PortDir(), kDefaultPortDir);
  if (restore) setenv(kPortDirVariable, restore->c_str(), 1);
}

TEST(PortMapTest, AControlFollowsTheEnvironmentToAPseudoTerminal) {
  auto pty = Pty::Open();
  if (!pty) GTEST_SKIP() << "no pseudo-terminals on this machine";
  TempDir dir;
  ASSERT_EQ(symlink(pty->slavePath().c_str(), (dir / "COM7").c_str()), 0);
  setenv(kPortDirVariable, dir.path().c_str(), 1);
  auto loop = EventLoop::CreateSystem();
  TermiosComm comm(*loop);
  unsetenv(kPortDirVariable);
  comm.SetCommPort(7);
  comm.SetPortOpen(true);
  comm.Output("hello");
  char buffer[16] = {};
  pollfd p{pty->master(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ssize_t n = read(pty->master(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, n), "hello");
}

}  // namespace
}  // namespace ondrel::serial
