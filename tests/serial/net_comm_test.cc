// The serial control on a device server's port, against scripted servers that run on the control's own loop:
// well-behaved ones, and ones that refuse, stay silent, close, claim the port is in use or send garbage.
#include "serial/net_comm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/values.h"
#include "serial/port_comm.h"
#include "serial/pty_support.h"
#include "serial/telnet.h"
#include "support/error_of.h"

namespace ondrel::serial {
namespace {

using namespace std::string_literals;
using ondrel::testing::ErrorOf;
using platform::EventLoop;
using platform::RuntimeError;
using testing::AllByteValues;
using testing::RunLoopFor;
using testing::RunLoopUntil;
using testing::TempDir;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A TCP server on the control's loop, so that it answers while an opening waits. One connection at a time.
class LoopServer {
 public:
  explicit LoopServer(EventLoop& loop, int receiveBuffer = 0) : m_loop(loop) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = Loopback(0);
    socklen_t size = sizeof a;
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_listen, 4);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    m_listenWatch = m_loop.WatchFd(m_listen, POLLIN, [this](short) { Accept(); });
  }
  ~LoopServer() {
    Close();
    m_loop.UnwatchFd(m_listenWatch);
    close(m_listen);
  }

  // Connections wait in the kernel's queue, completed but never taken.
  void StopAccepting() { m_loop.SetFdEvents(m_listenWatch, 0); }
  // Stops reading, so that the client's output backs up.
  void StopReading() {
    m_reading = false;
    UpdateEvents();
  }
  void ResumeReading() {
    m_reading = true;
    UpdateEvents();
  }
  // Queues bytes for the client; they go as fast as it reads them.
  void Send(const std::string& bytes) {
    m_out += bytes;
    Pump();
  }
  // Closes the connection; with reset, aborts it (RST instead of an orderly end).
  void Close(bool reset = false) {
    if (m_conn < 0) return;
    if (reset) {
      linger l{1, 0};
      setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    m_loop.UnwatchFd(m_connWatch);
    m_connWatch = 0;
    close(m_conn);
    m_conn = -1;
    ended = true;
  }

  uint16_t port = 0;
  std::string received;  // everything the client sent on the current connection
  bool ended = false;    // the client closed the connection, or the server did
  int accepted = 0;
  std::function<void(LoopServer&)> onAccept, onData;

 private:
  void Accept() {
    int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Close();
    m_conn = fd;
    ++accepted;
    received.clear();
    ended = false;
    m_reading = true;
    m_out.clear();
    m_connWatch = m_loop.WatchFd(fd, POLLIN, [this](short revents) {
      if (revents & POLLOUT) Pump();
      if (revents & (POLLIN | POLLHUP | POLLERR)) Read();
    });
    if (onAccept) onAccept(*this);
  }
  void Read() {
    char chunk[4096];
    ssize_t n;
    bool got = false;
    while ((n = recv(m_conn, chunk, sizeof chunk, 0)) > 0) {
      received.append(chunk, static_cast<size_t>(n));
      got = true;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      ended = true;
      m_reading = false;
      UpdateEvents();
    }
    if (got && onData) onData(*this);
  }
  void Pump() {
    while (m_conn >= 0 && !m_out.empty()) {
      ssize_t n = send(m_conn, m_out.data(), m_out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      m_out.erase(0, static_cast<size_t>(n));
    }
    UpdateEvents();
  }
  void UpdateEvents() {
    if (m_connWatch == 0) return;
    m_loop.SetFdEvents(m_connWatch,
                       static_cast<short>((m_reading ? POLLIN : 0) | (m_out.empty() ? 0 : POLLOUT)));
  }

  EventLoop& m_loop;
  int m_listen = -1;
  uint64_t m_listenWatch = 0;
  int m_conn = -1;
  uint64_t m_connWatch = 0;
  std::string m_out;
  bool m_reading = true;
};

// ser2net's opening for an RFC 2217 accepter: WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY, WILL BINARY,
// DO COM-PORT-OPTION.
const std::string kOpening =
    "\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfe\x01\xff\xfd\x00\xff\xfb\x00\xff\xfd\x2c"s;
// The last of the client's settings: purge both buffers.
const std::string kPurgeBoth = "\xff\xfa\x2c\x0c\x03\xff\xf0"s;

std::string Sub(const std::string& body) {
  std::string out;
  telnet::AppendSubnegotiation(telnet::kComPortOption, body, &out);
  return out;
}

// The server's acknowledgements: the speed the client asked for (or ackSpeed), 8N1, the handshake.
std::string AcksFor(const std::string& request, uint32_t ackSpeed = 0) {
  std::string rate = "\0\0\0\0"s;
  const size_t at = request.find("\xff\xfa\x2c\x01"s);
  if (at != std::string::npos) rate = request.substr(at + 4, 4);
  if (ackSpeed) {
    rate = {static_cast<char>(ackSpeed >> 24), static_cast<char>(ackSpeed >> 16),
            static_cast<char>(ackSpeed >> 8), static_cast<char>(ackSpeed)};
  }
  return Sub("\x65" + rate) + Sub("\x66\x08") + Sub("\x67\x01") + Sub("\x68\x01") + Sub("\x69\x03");
}

// Makes server a well-behaved RFC 2217 server (acknowledging ackSpeed instead when given); the position in
// received where the client's line data starts goes to *dataStart.
void ServeRfc2217(LoopServer& server, size_t* dataStart, uint32_t ackSpeed = 0) {
  server.onAccept = [](LoopServer& s) { s.Send(kOpening); };
  server.onData = [dataStart, ackSpeed, ackedConnection = 0](LoopServer& s) mutable {
    const size_t at = s.received.find(kPurgeBoth);
    if (ackedConnection == s.accepted || at == std::string::npos) return;
    ackedConnection = s.accepted;
    *dataStart = at + kPurgeBoth.size();
    s.Send(Sub("\x6b\x80") + AcksFor(s.received, ackSpeed));
  };
}

std::string Doubled(const std::string& bytes) {
  std::string out;
  telnet::AppendData(bytes, false, &out);
  return out;
}

class NetCommTest : public ::testing::Test {
 protected:
  NetCommTest() : loop(EventLoop::CreateSystem()) {}

  void Entry(int16_t port, const std::string& text) {
    std::ofstream(dir / ("COM" + std::to_string(port))) << text;
  }
  std::unique_ptr<PortComm> MakeComm(int16_t port, const std::string& settings = "19200,n,8,1") {
    NetCommOptions options;
    options.openTimeoutMs = 600;
    options.rawSettleMs = 100;
    auto comm = std::make_unique<PortComm>(*loop, PortMap(dir.path()), options);
    comm->SetCommPort(port);
    comm->SetSettings(settings);
    comm->SetOnComm([this, c = comm.get()] { events.push_back(c->CommEvent()); });
    return comm;
  }
  // Opens a control on a well-behaved RFC 2217 server.
  std::unique_ptr<PortComm> OpenOnServer(LoopServer& server, const std::string& settings = "19200,n,8,1") {
    ServeRfc2217(server, &dataStart);
    Entry(1, "rfc2217://127.0.0.1:" + std::to_string(server.port) + "\n");
    auto comm = MakeComm(1, settings);
    comm->SetPortOpen(true);
    return comm;
  }
  std::string DataReceived(const LoopServer& server) const { return server.received.substr(dataStart); }

  TempDir dir;
  std::unique_ptr<EventLoop> loop;
  std::vector<int16_t> events;
  size_t dataStart = 0;
};

TEST_F(NetCommTest, FailedOpeningsCarryTheirNumbersAndNeverHang) {
  struct Case {
    const char* name;
    const char* scheme;
    std::function<void(LoopServer&)> setUp;
    int32_t error;
    const char* reason;  // in the error's detail
  };
  auto onAccept = [](std::function<void(LoopServer&)> f) { return [f](LoopServer& s) { s.onAccept = f; }; };
  const std::string inUse = "Port already in use\r\n";
  const std::vector<Case> cases = {
      {"accepts and says nothing", "rfc2217", nullptr, kErrInvalidPort, "while the port was being set up"},
      {"raw port that accepts and closes", "tcp", onAccept([](LoopServer& s) { s.Close(); }), kErrInvalidPort,
       "ended the connection at once"},
      {"never accepts", "rfc2217", [](LoopServer& s) { s.StopAccepting(); }, kErrInvalidPort,
       "no answer within 600 ms"},
      {"closes in the middle of the negotiation", "rfc2217",
       [](LoopServer& s) {
         s.onData = [](LoopServer& c) {
           c.Send("\xff\xfd\x2c");
           c.Close();
         };
       },
       kErrInvalidPort, "closed the connection while"},
      {"resets in the middle of the negotiation", "rfc2217",
       [](LoopServer& s) {
         s.onData = [](LoopServer& c) {
           c.Send("\xff\xfd\x2c");
           c.Close(true);
         };
       },
       kErrInvalidPort, "failed while the port"},
      {"is no com port server", "rfc2217",
       onAccept([](LoopServer& s) { s.Send("\xff\xfc\x2c\xff\xfe\x2c"); }), kErrInvalidPort,
       "no com port control"},
      {"port in use, RFC 2217", "rfc2217", onAccept([inUse](LoopServer& s) {
         s.Send(kOpening + inUse);
         s.Close();
       }),
       kErrPortAlreadyOpen, "the server says: Port already in use"},
      {"port in use, raw", "tcp", onAccept([inUse](LoopServer& s) {
         s.Send(inUse);
         s.Close();
       }),
       kErrPortAlreadyOpen, "the server says: Port already in use"},
      {"speed not taken", "rfc2217",
       [](LoopServer& s) {
         static size_t start;
         ServeRfc2217(s, &start, 9600);
       },
       kErrCommState, "refuses 19200 bit/s"},
      {"an endless subnegotiation", "rfc2217",
       onAccept([](LoopServer& s) { s.Send(kOpening + "\xff\xfa\x2c\x6b" + std::string(100000, 'x')); }),
       kErrInvalidPort, "broke the Telnet protocol"},
      {"options turned on and off for ever", "rfc2217", onAccept([](LoopServer& s) {
         std::string flood;
         for (int i = 0; i < 5000; ++i) flood += "\xff\xfb\x03\xff\xfc\x03";
         s.Send(flood);
       }),
       kErrInvalidPort, "broke the Telnet protocol"},
  };
  for (const Case& c : cases) {
    LoopServer server(*loop);
    if (c.setUp) c.setUp(server);
    Entry(1, std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.port));
    auto comm = MakeComm(1);
    std::string detail;
    EXPECT_EQ(ErrorOf([&] { comm->SetPortOpen(true); }, &detail), c.error) << c.name;
    EXPECT_NE(detail.find(dir / "COM1 -> "), std::string::npos) << c.name << ": " << detail;
    EXPECT_NE(detail.find(c.reason), std::string::npos) << c.name << ": " << detail;
    EXPECT_FALSE(comm->PortOpen()) << c.name;
    EXPECT_TRUE(comm->OnNetwork()) << c.name;
    // Nothing was left behind: the server sees the connection end, and a second attempt fails the same way.
    EXPECT_TRUE(server.accepted == 0 || RunLoopUntil(
                                            *loop, [&] { return server.ended; }, 2000))
        << c.name;
    EXPECT_EQ(ErrorOf([&] { comm->SetPortOpen(true); }), c.error) << c.name << ", again";
    EXPECT_TRUE(events.empty()) << c.name;
  }
}

TEST_F(NetCommTest, EntriesThatReachNoServerAreInvalidPorts) {
  const uint16_t closedPort = [] {
    auto probeLoop = EventLoop::CreateSystem();
    LoopServer probe(*probeLoop);
    return probe.port;  // nothing listens there once the probe is gone
  }();
  struct Case {
    const char* entry;
    const char* settings;
    int32_t error;
    const char* reason;  // in the error's detail
  };
  const std::vector<Case> cases = {
      {"refused", nullptr, kErrInvalidPort, "Connection refused"},
      // Without a resolver that answers, the lookup runs into the open's time-out instead.
      {"rfc2217://nonexistent.invalid:7000", nullptr, kErrInvalidPort, "nonexistent.invalid"},
      {"tcp://nonexistent.invalid:7000", nullptr, kErrInvalidPort, "nonexistent.invalid"},
      // An entry that is no usable URL says what is wrong with it, not that it is no terminal.
      {"not a URL", nullptr, kErrInvalidPort, "COM1: holds no rfc2217:// or tcp:// URL"},
      {"http://127.0.0.1:80", nullptr, kErrInvalidPort, "COM1: holds no rfc2217:// or tcp:// URL"},
      {"rfc2217://h:99999", nullptr, kErrInvalidPort, "COM1: port 99999 is out of range (1 to 65535)"},
      {"", nullptr, kErrInvalidPort, "COM1: is empty"},
      {"refused", "19200,e,7,1", kErrCommState, "19200,e,7,1"},
  };
  for (const Case& c : cases) {
    Entry(1,
          std::string(c.entry) == "refused" ? "rfc2217://127.0.0.1:" + std::to_string(closedPort) : c.entry);
    auto comm = MakeComm(1, c.settings ? c.settings : "19200,n,8,1");
    std::string detail;
    EXPECT_EQ(ErrorOf([&] { comm->SetPortOpen(true); }, &detail), c.error) << c.entry;
    EXPECT_NE(detail.find(c.reason), std::string::npos) << c.entry << ": " << detail;
    EXPECT_FALSE(comm->PortOpen());
  }
}

TEST_F(NetCommTest, EveryByteValuePassesBothWaysThroughTheTelnetLayer) {
  LoopServer server(*loop);
  auto comm = OpenOnServer(server);
  ASSERT_TRUE(comm->PortOpen());
  EXPECT_TRUE(comm->CDHolding());
  EXPECT_TRUE(events.empty()) << "nothing from the opening reaches the handler";

  const std::string bytes = AllByteValues(3);
  comm->Output(bytes);
  ASSERT_TRUE(RunLoopUntil(*loop, [&] { return DataReceived(server).size() >= Doubled(bytes).size(); }));
  EXPECT_EQ(DataReceived(server), Doubled(bytes)) << "IAC doubled, nothing else added";

  // From the server: IAC cut off at the end of a read, a doubled IAC split over two reads, commands and an
  // unknown option among the data.
  std::string input;
  comm->SetOnComm([&] {
    events.push_back(comm->CommEvent());
    if (comm->CommEvent() == kComEvReceive) input += comm->Input();
  });
  const size_t before = server.received.size();
  server.Send("ab\xff");
  RunLoopFor(*loop, 50);
  server.Send(
      "\xff"
      "cd\xff\xf1"
      "e\xff\xfb\x63"
      "f\xff");
  RunLoopFor(*loop, 50);
  server.Send("\xfa\x2c\x6b\x80\xff\xf0" + Doubled(bytes));
  ASSERT_TRUE(RunLoopUntil(*loop, [&] { return input.size() >= 6 + bytes.size(); }));
  EXPECT_EQ(input,
            "ab\xff"
            "cdef" +
                bytes);
  EXPECT_EQ(server.received.substr(before), "\xff\xfe\x63") << "the unknown option refused once";
  EXPECT_TRUE(comm->CDHolding());
  for (int16_t e : events) EXPECT_EQ(e, kComEvReceive);
}

TEST_F(NetCommTest, ARawPortCarriesBytesUnchanged) {
  LoopServer server(*loop);
  Entry(1, "tcp://127.0.0.1:" + std::to_string(server.port));
  auto comm = MakeComm(1);
  comm->SetPortOpen(true);
  ASSERT_TRUE(comm->PortOpen());
  EXPECT_TRUE(comm->CDHolding());
  const std::string bytes = AllByteValues(2);
  comm->Output(bytes);
  server.Send(bytes);
  std::string input;
  ASSERT_TRUE(RunLoopUntil(*loop, [&] {
    input += comm->Input();
    return input.size() >= bytes.size() && server.received.size() >= bytes.size();
  }));
  EXPECT_EQ(input, bytes);
  EXPECT_EQ(server.received, bytes);
}

TEST_F(NetCommTest, ModemStateReportsRaiseTheCarrierEvent) {
  LoopServer server(*loop);
  auto comm = OpenOnServer(server);
  std::vector<bool> carrierAtEvent;
  comm->SetOnComm([&] {
    if (comm->CommEvent() == kComEvCD) carrierAtEvent.push_back(comm->CDHolding());
    if (comm->CommEvent() == kComEvReceive) comm->Input();
  });
  // The carrier goes, a report that repeats it changes nothing, it comes back.
  for (const char* state : {"\x08", "\x00", "\x88"}) {
    server.Send(Sub("\x6b"s + std::string(state, 1)));
    RunLoopFor(*loop, 50);
  }
  ASSERT_TRUE(RunLoopUntil(*loop, [&] { return carrierAtEvent.size() >= 2; }));
  RunLoopFor(*loop, 50);
  EXPECT_EQ(carrierAtEvent, (std::vector<bool>{false, true}));
}

TEST_F(NetCommTest, TheConnectionEndingIsAReceiveFailure) {
  struct Case {
    const char* name;
    std::function<void(LoopServer&)> end;
    const char* reason;  // at the end of the failures' detail
  };
  const std::vector<Case> cases = {
      {"closed", [](LoopServer& s) { s.Close(); }, ": the server closed the connection"},
      {"reset", [](LoopServer& s) { s.Close(true); }, ": the connection failed: Connection reset by peer"},
      {"an over-long subnegotiation",
       [](LoopServer& s) { s.Send("\xff\xfa\x2c\x6b" + std::string(5000, 'x')); },
       ": the server broke the Telnet protocol"},
      {"options turned on and off for ever",
       [](LoopServer& s) {
         std::string flood;
         for (int i = 0; i < 5000; ++i) flood += "\xff\xfb\x03\xff\xfc\x03";
         s.Send(flood);
       },
       ": the server broke the Telnet protocol"},
  };
  for (const Case& c : cases) {
    LoopServer server(*loop);
    auto comm = OpenOnServer(server);
    events.clear();
    server.Send("last words");
    RunLoopFor(*loop, 50);
    c.end(server);
    ASSERT_TRUE(RunLoopUntil(*loop, [&] { return events.size() >= 2; })) << c.name;
    for (int16_t e : events) EXPECT_EQ(e, kComEvReceive) << c.name;
    EXPECT_EQ(comm->Input().substr(0, 10), "last words") << c.name;
    std::string readDetail, writeDetail;
    EXPECT_EQ(ErrorOf([&] { comm->Input(); }, &readDetail), kErrRead) << c.name;
    EXPECT_EQ(ErrorOf([&] { comm->Output("x"); }, &writeDetail), kErrDeviceNotOpen) << c.name;
    // The detail says why, after the entry and its URL, as an opening's does.
    for (const std::string& detail : {readDetail, writeDetail}) {
      EXPECT_NE(detail.find("COM1 -> rfc2217://127.0.0.1:"), std::string::npos) << c.name << ": " << detail;
      EXPECT_TRUE(detail.ends_with(c.reason)) << c.name << ": " << detail;
    }
    EXPECT_FALSE(comm->CDHolding()) << c.name;
    EXPECT_EQ(comm->OutBufferCount(), 0) << c.name;
    // The loop does not spin on a dead connection: nothing more is raised.
    const size_t raised = events.size();
    RunLoopFor(*loop, 100);
    EXPECT_EQ(events.size(), raised) << c.name;
    comm->SetPortOpen(false);
    EXPECT_FALSE(comm->PortOpen());
  }
}

TEST_F(NetCommTest, TheOutputCountFollowsThePortsSpeedNotTheNetworks) {
  LoopServer server(*loop);
  auto comm = OpenOnServer(server, "1200,n,8,1");
  comm->Output(std::string(120, 'a'));  // one second of line time at 1200 bit/s
  ASSERT_TRUE(RunLoopUntil(*loop, [&] { return DataReceived(server).size() == 120; }));
  // The server has every byte, but its line has not sent them yet.
  EXPECT_GT(comm->OutBufferCount(), 0);
  EXPECT_LE(comm->OutBufferCount(), 120);
  EXPECT_GT(comm->OutputDrainNs(), 0);
  EXPECT_LE(comm->OutputDrainNs(), platform::kNsPerSecond);
  // The count falls with time alone: no event wakes the loop for it.
  for (int i = 0; i < 100 && comm->OutBufferCount() > 0; ++i) RunLoopFor(*loop, 50);
  EXPECT_EQ(comm->OutBufferCount(), 0);
  EXPECT_EQ(comm->OutputDrainNs(), 0);

  comm->Output(std::string(120, 'b'));
  comm->ClearOutBuffer();
  EXPECT_EQ(comm->OutBufferCount(), 0);
  EXPECT_EQ(comm->OutputDrainNs(), 0);
  const std::string purge = Sub("\x0c\x02");
  ASSERT_TRUE(RunLoopUntil(*loop, [&] { return server.received.find(purge) != std::string::npos; }));
  EXPECT_EQ(server.received.substr(server.received.size() - purge.size()), purge);

  comm->SetPortOpen(false);
  ASSERT_TRUE(RunLoopUntil(*loop, [&] { return server.ended; }));
  const std::string dtrOff = Sub("\x05\x09");
  EXPECT_EQ(server.received.substr(server.received.size() - dtrOff.size()), dtrOff)
      << "DTR dropped on closing";
}

TEST_F(NetCommTest, ClearingABackedUpOutputNeverCutsAnEscapeInTwo) {
  for (int round = 0; round < 4; ++round) {
    LoopServer server(*loop, 4096);
    auto comm = OpenOnServer(server, "115200,n,8,1");
    server.StopReading();
    // IAC bytes, each going out as two, in one write larger than the socket takes: it takes a part of its own
    // size, and the plain bytes before move where the escaped pairs fall against that.
    comm->Output(std::string(1 + round, 'a') + std::string(4 << 20, '\xff'));
    comm->ClearOutBuffer();
    server.ResumeReading();
    const std::string purge = Sub("\x0c\x02");
    ASSERT_TRUE(RunLoopUntil(*loop,
                             [&] {
                               const std::string& r = server.received;
                               return r.size() >= purge.size() &&
                                      r.compare(r.size() - purge.size(), purge.size(), purge) == 0;
                             }))
        << "round " << round;
    // Decoded, the stream is IAC data bytes and then the purge: no stray command.
    struct Check final : telnet::Decoder::Sink {
      void Data(const char* bytes, size_t size) override {
        for (size_t i = 0; i < size; ++i) other += bytes[i] != '\xff' && bytes[i] != 'a';
        if (commands) ++other;
      }
      void Negotiation(uint8_t, uint8_t) override { ++other; }
      void Subnegotiation(std::string_view body) override { commands += body == "\x2c\x0c\x02"; }
      void OverLong() override { ++other; }
      void Command(uint8_t) override { ++other; }
      int other = 0;
      int commands = 0;
    } check;
    telnet::Decoder decoder;
    const std::string data = DataReceived(server);
    decoder.Feed(data.data(), data.size(), check);
    EXPECT_EQ(check.other, 0) << "round " << round;
    EXPECT_EQ(check.commands, 1) << "round " << round;
  }
}

TEST_F(NetCommTest, AStuckConnectionRefusesWritesWholeInsteadOfGrowing) {
  LoopServer server(*loop, 4096);
  auto comm = OpenOnServer(server, "115200,n,8,1");
  server.StopReading();
  const std::string block(4096, 'w');
  int accepted = 0;
  int32_t error = 0;
  // The socket takes a few megabytes; then the queue here fills and a write is refused.
  while (accepted < 10000 && (error = ErrorOf([&] { comm->Output(block); })) == 0) ++accepted;
  EXPECT_EQ(error, kErrOutBufferFull);
  EXPECT_LT(accepted, 10000);
  EXPECT_TRUE(comm->PortOpen());
  server.ResumeReading();
  const size_t expected = static_cast<size_t>(accepted) * block.size();
  ASSERT_TRUE(RunLoopUntil(
      *loop, [&] { return DataReceived(server).size() >= expected; }, 20000));
  RunLoopFor(*loop, 50);
  EXPECT_EQ(DataReceived(server).size(), expected) << "every taken write whole, nothing of the refused one";
  EXPECT_EQ(ErrorOf([&] { comm->Output(block); }), 0) << "room again once the connection moves";
}

TEST(PortMapTest, ReadsDeviceServerEntries) {
  TempDir dir;
  struct Case {
    std::string text;
    const char* url;  // nullptr: not an entry that can be read, for the reason below
    const char* problem = "";
  };
  const std::vector<Case> cases = {
      {"rfc2217://127.0.0.1:2001", "rfc2217://127.0.0.1:2001"},
      {"  # the rack in room 4\n\n TCP://ts-4.example_net:23 \n", "tcp://ts-4.example_net:23"},
      {"rfc2217://[::1]:7000\nignored", "rfc2217://[::1]:7000"},
      {"RFC2217://host:65535", "rfc2217://host:65535"},
      {"", nullptr, "is empty"},
      {"# only a comment\n", nullptr, "holds only comments"},
      {"http://host:80", nullptr, "holds no rfc2217:// or tcp:// URL"},
      {"rfc2217://", nullptr, "no port after the host (host:port)"},
      {"rfc2217://host", nullptr, "no port after the host (host:port)"},
      {"rfc2217://host:", nullptr, "no port after the host (host:port)"},
      {"rfc2217://host:0", nullptr, "port 0 is out of range (1 to 65535)"},
      {"rfc2217://host:65536", nullptr, "port 65536 is out of range (1 to 65535)"},
      {"rfc2217://h:99999999999999999999", nullptr, "port 999999999999 is out of range (1 to 65535)"},
      {"rfc2217://host:12a", nullptr, "the port is not a number"},
      {"rfc2217://ho st:1", nullptr, "the host holds characters no host name has"},
      {"rfc2217://:1", nullptr, "no host before the port"},
      {"tcp://:1", nullptr, "no host before the port"},
      {"rfc2217://[::1:7000", nullptr, "the IPv6 address has no closing ']'"},
      {"rfc2217://[zz]:7000", nullptr, "the host in brackets is not an IPv6 address"},
      {"tcp://host:1/path", nullptr, "the port is not a number"},
      {"tcp://" + std::string(254, 'h') + ":1", nullptr, "the host is longer than 253 characters"},
      {"tcp://" + std::string(5000, 'h') + ":1", nullptr, "is longer than 4096 bytes: not a port entry"},
  };
  PortMap map(dir.path());
  for (const Case& c : cases) {
    std::ofstream(dir / "COM5") << c.text;
    const PortTarget target = map.Target(5);
    if (c.url) {
      EXPECT_EQ(target.kind, PortTarget::Kind::kNetwork) << c.text;
      EXPECT_EQ(target.net.Url(), c.url) << c.text;
    } else {
      EXPECT_EQ(target.kind, PortTarget::Kind::kBadEntry) << c.text;
      EXPECT_EQ(target.problem, c.problem) << c.text;
    }
  }
  // Links: to a URL file, to a device, to nothing; and no entry at all.
  std::ofstream(dir / "rack.url") << "tcp://10.0.0.1:4001\n";
  ASSERT_EQ(symlink((dir / "rack.url").c_str(), (dir / "COM6").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (dir / "COM7").c_str()), 0);
  ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "COM8").c_str()), 0);
  EXPECT_EQ(map.Target(6).kind, PortTarget::Kind::kNetwork);
  EXPECT_EQ(map.Target(6).net.Url(), "tcp://10.0.0.1:4001");
  EXPECT_EQ(map.Target(7).kind, PortTarget::Kind::kDevice);
  EXPECT_EQ(map.Target(8).kind, PortTarget::Kind::kDevice);
  EXPECT_EQ(map.Target(9).kind, PortTarget::Kind::kDevice);
  EXPECT_EQ(map.Target(9).path, "/dev/ttyS8");
  EXPECT_EQ(map.Target(0).kind, PortTarget::Kind::kNone);
}

}  // namespace
}  // namespace ondrel::serial
