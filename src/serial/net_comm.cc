/*
 * Runs the network serial control as a phase machine (closed, resolving, connecting, negotiating,
 * open) on one event loop. Open() steps through the phases and waits in nested loop waits via
 * WaitWhile; a Close() from any handler during those waits bumps m_openCount, and the abandoned
 * open then raises kErrPortNotOpen. Outgoing bytes collect in m_wire behind a head index; Flush()
 * writes them and, for Telnet, feeds m_sent so ClearOutBuffer() can cut at a unit boundary.
 * OnSocket() is the one socket callback: it flushes, reads, re-arms the poll mask and raises comm
 * events only once open. Fail() marks the connection dead and the error surfaces at the next
 * Output() or Input().
 */
#include "serial/net_comm.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/automation/values.h"

namespace ondrel::serial {

namespace {

// Size of each recv and of the stack buffers used for reading and for the drain on close.
constexpr size_t kReadChunk = 4096;
// Reads in one pass of the loop, so that a server that floods cannot keep the loop in one handler.
constexpr int kReadsPerPass = 16;
// What is kept of the bytes that come before the port is ready, to find a refusal in.
constexpr size_t kBannerBytes = 256;
// Addresses tried for one name.
constexpr size_t kMaxAddresses = 8;
// Unread bytes taken off a connection before it is closed, so that closing sends an orderly end (a socket
// closed with unread input resets the connection, and the output still queued would be lost).
constexpr size_t kCloseDrainBytes = 64 * 1024;

// Never returns, so callers need no code after it; an empty detail is passed on as it is.
[[noreturn]] void Raise(int32_t number, std::string detail = {}) {
  throw platform::RuntimeError(number, std::move(detail));
}

// The server's words for the detail of an error: printable text on one line, at most a line's length.
std::string Words(const std::string& banner) {
  std::string text;
  for (char c : banner) {
    // A CR, LF or CRLF run becomes at most one space and never a leading one: "Port\r\nin use"
    // gives "Port in use".
    if (c == '\r' || c == '\n') {
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else if (std::isprint(static_cast<unsigned char>(c))) {
      text += c;
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.substr(0, 80);
}

// A server that refuses a second user says so in words before it closes.
bool SaysInUse(const std::string& banner) {
  // Lowercasing makes the match case-insensitive ("Port IN USE" matches), and it matches anywhere
  // in the kept tail.
  std::string lower(banner);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("in use") != std::string::npos;
}

// Drops everything, so a Decoder fed through it only advances its state; m_sent and the tracker in
// ClearOutBuffer() use it that way.
class IgnoreAll final : public telnet::Decoder::Sink {
 public:
  void Data(const char*, size_t) override {}
  void Negotiation(uint8_t, uint8_t) override {}
  void Subnegotiation(std::string_view) override {}
  void OverLong() override {}
};

// Re-encodes the commands of a stream and drops its data.
class KeepCommands final : public telnet::Decoder::Sink {
 public:
  explicit KeepCommands(std::string* out) : m_out(out) {}
  void Data(const char*, size_t) override {}
  void Negotiation(uint8_t verb, uint8_t option) override { telnet::AppendNegotiation(verb, option, m_out); }
  // The first byte of a body is the option and the rest its payload; an empty body re-encodes to
  // nothing.
  void Subnegotiation(std::string_view body) override {
    if (!body.empty()) telnet::AppendSubnegotiation(static_cast<uint8_t>(body[0]), body.substr(1), m_out);
  }
  void OverLong() override {}

 private:
  std::string* m_out;
};

// The name lookup of a helper thread: each address found is written to fd as its size (4 bytes) and its
// bytes, then fd is closed. Nothing is shared with the loop but the socket, so an opening that gave up
// meanwhile only makes these writes fail.
void LookUp(int fd, std::string host, std::string service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV because the service is a port number in decimal; AI_ADDRCONFIG keeps only
  // families this host has configured.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
    std::string records;
    size_t count = 0;
    for (addrinfo* a = list; a && count < kMaxAddresses; a = a->ai_next, ++count) {
      // Host byte order is enough: Resolve() reads the size back in the same process.
      const uint32_t size = a->ai_addrlen;
      records.append(reinterpret_cast<const char*>(&size), sizeof size);
      records.append(reinterpret_cast<const char*>(a->ai_addr), size);
    }
    freeaddrinfo(list);
    size_t at = 0;
    // A send that fails (for example when the loop closed its end) stops the loop; a failed lookup
    // writes nothing, so the reader sees only the end of the stream.
    while (at < records.size()) {
      ssize_t n = send(fd, records.data() + at, records.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
  // Closing is what tells the reader that the list is complete.
  close(fd);
}

}  // namespace

NetComm::NetComm(platform::EventLoop& loop, PortMap map, NetCommOptions options)
    : m_loop(loop), m_map(std::move(map)), m_options(options) {}

// Close() unwatches the socket, so no loop callback that captured this outlives the object.
NetComm::~NetComm() {
  Close();
}

// Any phase but closed, including an open still in progress, refuses a second open; closing a
// closed port does nothing.
void NetComm::SetPortOpen(bool open) {
  if (open) {
    if (m_phase != Phase::kClosed) Raise(kErrPortAlreadyOpen);
    Open();
  } else {
    Close();
  }
}

// Ten bit times per byte (start, 8 data, stop). At 9600 bit/s: 10e9 / 9600 = 1,041,666 ns. A zero
// rate counts as 1 and the result is at least 1, so dividing by ByteNs() never divides by zero.
int64_t NetComm::ByteNs() const {
  return std::max<int64_t>(1, 10 * platform::kNsPerSecond / std::max(m_bitsPerSecond, 1));
}

// Returns true both when the condition ended and when the deadline passed, so callers must test
// the condition again themselves.
template <typename F>
bool NetComm::WaitWhile(F stillWaiting, int64_t deadlineNs) {
  const uint64_t openCount = m_openCount;
  while (stillWaiting() && m_loop.NowNs() < deadlineNs) {
    m_loop.WaitUntil(deadlineNs);
    if (m_openCount != openCount) return false;
  }
  return true;
}

void NetComm::Open() {
  int32_t bitsPerSecond = 0;
  // The settings are checked before anything touches the network, so a bad string fails without
  // side effects.
  if (!ParseSettings(m_settings, &bitsPerSecond)) Raise(kErrCommState, "settings \"" + m_settings + "\"");
  const PortTarget target = m_map.Target(m_port);
  if (target.kind != PortTarget::Kind::kNetwork) {
    Raise(kErrInvalidPort, target.path.empty() ? "port " + std::to_string(m_port) + " names no device"
                                               : target.path + ": holds no rfc2217:// or tcp:// URL");
  }
  m_where = target.path + " -> " + target.net.Url();
  const int ms = m_options.openTimeoutMs;
  // 10000 ms reads "10 s"; 2500 ms reads "2500 ms".
  const std::string timeOut =
      "no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  const int64_t deadlineNs = m_loop.NowNs() + int64_t{m_options.openTimeoutMs} * platform::kNsPerMs;

  m_telnet = target.net.protocol == NetPort::Protocol::kRfc2217;
  m_bitsPerSecond = bitsPerSecond;
  m_failed = m_ended = false;
  m_failReason.clear();
  m_banner.clear();
  m_input.clear();
  m_wire.clear();
  m_wireHead = 0;
  m_sent.Reset();
  m_sent.SetTextMode(false);
  // From here PortOpen() is false but a nested SetPortOpen(true) is refused, until Close() or the
  // open phase.
  m_phase = Phase::kResolving;
  const uint64_t openCount = m_openCount;

  std::vector<Address> addresses = Resolve(target.net, deadlineNs);
  // A handler closed the port during the lookup; Close() has already reset the state.
  if (m_openCount != openCount) Raise(kErrPortNotOpen);
  if (addresses.empty()) {
    FailOpen(kErrInvalidPort, m_loop.NowNs() >= deadlineNs ? "looking up " + target.net.host + ": " + timeOut
                                                           : "no address found for " + target.net.host);
  }

  m_phase = Phase::kConnecting;
  bool connected = false;
  std::string why = timeOut;
  // Every address shares the one deadline; when all fail, the reason of the last attempt is
  // reported.
  for (const Address& address : addresses) {
    if (m_loop.NowNs() >= deadlineNs) break;
    // Kept in m_fd so that a Close() during the wait closes it. Non-blocking, so connect() returns
    // EINPROGRESS instead of stalling the loop.
    m_fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) continue;
    // Frames are small and the far end waits for each: no batching delay.
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&address.storage), address.size) == 0) {
      connected = true;
      break;
    }
    // errno is read before anything else can change it.
    why = std::strerror(errno);
    if (errno == EINPROGRESS) {
      why = timeOut;
      bool writable = false;
      // Writability marks the end of a non-blocking connect, whether it succeeded or failed.
      m_watchId = m_loop.WatchFd(m_fd, POLLOUT, [&writable](short) { writable = true; });
      const bool stillOurs = WaitWhile([&writable] { return !writable; }, deadlineNs);
      if (!stillOurs) Raise(kErrPortNotOpen);
      m_loop.UnwatchFd(m_watchId);
      m_watchId = 0;
      int error = 0;
      socklen_t size = sizeof error;
      // SO_ERROR holds the connect's outcome. Without writability the deadline passed, and why
      // stays the time-out text.
      if (writable && getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        connected = true;
        break;
      }
      if (writable && error != 0) why = std::strerror(error);
    }
    close(m_fd);
    m_fd = -1;
  }
  if (!connected) FailOpen(kErrInvalidPort, why);

  m_phase = Phase::kNegotiating;
  // From negotiation on, this one watch serves every read; bytes that arrive now go to m_banner.
  m_watchId = m_loop.WatchFd(m_fd, POLLIN, [this](short revents) { OnSocket(revents); });
  if (m_telnet) {
    // The client writes its opening requests into m_wire; what the socket does not take now is
    // left to POLLOUT through UpdateWatch().
    m_client.Start(bitsPerSecond, &m_wire);
    Flush();
    UpdateWatch();
    const bool stillOurs = WaitWhile(
        [this] {
          return !m_client.Ready() && !m_client.Refused() && !m_client.ComPortDeclined() && !m_failed;
        },
        deadlineNs);
    if (!stillOurs) Raise(kErrPortNotOpen);
    if (m_client.Refused()) {
      FailOpen(kErrCommState, "the server refuses " + std::to_string(bitsPerSecond) + " bit/s, 8N1");
    }
    if (!m_client.Ready()) {
      // FailOpen() never returns, so only the first matching reason is raised; the chain below
      // sets the priority of the messages.
      if (SaysInUse(m_banner)) FailOpen(kErrPortAlreadyOpen, "the server says: " + Words(m_banner));
      FailOpen(kErrInvalidPort, m_client.Broken() ? "the server broke the Telnet protocol"
                                : m_client.ComPortDeclined()
                                    ? "the server offers no com port control (RFC 2217)"
                                : m_ended ? "the server closed the connection while the port was being set up"
                                : m_failed ? "the connection failed while the port was being set up"
                                           : timeOut + " while the port was being set up");
    }
    // m_sent must decode outgoing bytes the way the server will, in text mode unless binary output
    // was agreed.
    m_sent.SetTextMode(!m_client.BinaryOut());
  } else {
    // The settle time is capped by the open's deadline. It succeeds when the connection survives
    // the whole wait, since only a failure ends the wait early.
    const int64_t settleNs =
        std::min(deadlineNs, m_loop.NowNs() + int64_t{m_options.rawSettleMs} * platform::kNsPerMs);
    const bool stillOurs = WaitWhile([this] { return !m_failed; }, settleNs);
    if (!stillOurs) Raise(kErrPortNotOpen);
    if (m_failed && SaysInUse(m_banner)) FailOpen(kErrPortAlreadyOpen, "the server says: " + Words(m_banner));
    if (m_failed) FailOpen(kErrInvalidPort, "the server ended the connection at once");
  }

  m_phase = Phase::kOpen;
  m_url = target.net.Url();
  m_input.clear();
  m_banner.clear();
  // Discards any carrier change reported during negotiation, so no kComEvCD is raised for it.
  m_client.TakeCarrierChange();
  m_lineFreeNs = m_loop.NowNs();
  UpdateWatch();
}

std::vector<NetComm::Address> NetComm::Resolve(const NetPort& net, int64_t deadlineNs) {
  std::vector<Address> addresses;
  auto take = [&addresses](const sockaddr* address, socklen_t size) {
    // Addresses larger than sockaddr_storage, and those beyond kMaxAddresses, are dropped.
    if (size > sizeof(sockaddr_storage) || addresses.size() >= kMaxAddresses) return;
    Address a{};
    std::memcpy(&a.storage, address, size);
    a.size = size;
    addresses.push_back(a);
  };
  const std::string service = std::to_string(net.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST never asks a resolver, so an address literal is answered at once.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int numeric = getaddrinfo(net.host.c_str(), service.c_str(), &hints, &list);
  if (numeric == 0) {
    for (addrinfo* a = list; a; a = a->ai_next) take(a->ai_addr, a->ai_addrlen);
    freeaddrinfo(list);
    return addresses;
  }
  // Only EAI_NONAME means "a name, not a literal"; any other error yields no addresses.
  if (numeric != EAI_NONAME) return addresses;

  // A name: looking it up may take as long as the resolver likes, so a helper thread does it.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return addresses;
  // Only the loop's end is non-blocking; the helper's end stays blocking, so its sends wait rather
  // than fail.
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  try {
    // The detached thread owns pair[1] and closes it; when the thread cannot start, both ends are
    // closed here.
    std::thread(LookUp, pair[1], net.host, service).detach();
  } catch (const std::system_error&) {
    close(pair[0]);
    close(pair[1]);
    return addresses;
  }
  // Holding the read end in m_fd lets a Close() during the wait close it, which makes the helper's
  // sends fail.
  m_fd = pair[0];
  std::string records;
  bool done = false;
  m_watchId = m_loop.WatchFd(pair[0], POLLIN, [&records, &done, fd = pair[0]](short) {
    char chunk[1024];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
      records.append(chunk, static_cast<size_t>(n));
      if (records.size() > kMaxAddresses * (sizeof(uint32_t) + sizeof(sockaddr_storage))) break;
    }
    // EAGAIN or EINTR only means "nothing more yet"; the callback then runs again on the next
    // readiness.
    if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) done = true;  // the end, an error, or too much
  });
  // When the deadline passes first, the records already received are still parsed; closing the
  // read end below ends the helper's writes.
  if (!WaitWhile([&done] { return !done; }, deadlineNs)) return addresses;
  m_loop.UnwatchFd(m_watchId);
  m_watchId = 0;
  close(m_fd);
  m_fd = -1;
  size_t at = 0;
  // Each record is a 4-byte size and then that many bytes; a truncated last record is dropped. An
  // IPv4 sockaddr_in takes 4 + 16 = 20 bytes.
  while (at + sizeof(uint32_t) <= records.size()) {
    uint32_t size = 0;
    std::memcpy(&size, records.data() + at, sizeof size);
    at += sizeof size;
    if (size > records.size() - at) break;
    take(reinterpret_cast<const sockaddr*>(records.data() + at), size);
    at += size;
  }
  return addresses;
}

void NetComm::FailOpen(int32_t number, const std::string& reason) {
  // Close() leaves m_where intact, so the detail still names the entry and URL.
  Close();
  Raise(number, m_where + ": " + reason);
}

void NetComm::Close() {
  if (m_phase == Phase::kClosed) return;
  // Only an open, unfailed port sends DTR-off and a last non-blocking flush; what the socket does
  // not take is dropped.
  if (m_phase == Phase::kOpen && !m_failed) {
    if (m_telnet) m_client.AppendControl(com_port::kControlDtrOff, &m_wire);
    Flush();
  }
  if (m_watchId != 0) m_loop.UnwatchFd(m_watchId);
  m_watchId = 0;
  if (m_fd >= 0) {
    char chunk[kReadChunk];
    size_t drained = 0;
    ssize_t n;
    while (drained < kCloseDrainBytes && (n = recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
      drained += static_cast<size_t>(n);
    }
    close(m_fd);
  }
  m_fd = -1;
  m_phase = Phase::kClosed;
  // This increment is what tells waiting opens and OnSocket() that the port they worked on is
  // gone.
  ++m_openCount;
  m_url.clear();
  m_wire.clear();
  m_wireHead = 0;
  m_input.clear();
  m_banner.clear();
  m_failed = false;
  m_ended = false;
  m_failReason.clear();
  m_lineFreeNs = 0;
}

std::string NetComm::FailDetail() const {
  return m_where + ": " + m_failReason;
}

void NetComm::Output(std::string_view bytes) {
  if (!PortOpen()) Raise(kErrPortNotOpen);
  if (m_failed) Raise(kErrDeviceNotOpen, FailDetail());
  // What the socket takes now makes room first.
  if (!Flush()) Raise(kErrDeviceNotOpen, FailDetail());
  std::string escaped;
  std::string_view wire = bytes;
  if (m_telnet) {
    // Telnet escaping can make wire longer than bytes; the queue bound is checked against the
    // escaped size.
    m_client.AppendData(bytes, &escaped);
    wire = escaped;
  }
  if (QueuedBytes() > 0 && QueuedBytes() + wire.size() > static_cast<size_t>(kBufferSize)) {
    Raise(kErrOutBufferFull);
  }
  // All queued bytes have been written, so the string is emptied instead of growing.
  if (m_wireHead > 0 && m_wireHead == m_wire.size()) {
    m_wire.clear();
    m_wireHead = 0;
  }
  m_wire.append(wire);
  const int64_t nowNs = m_loop.NowNs();
  // Line time counts the unescaped bytes, as the far line sends only those: at 9600 bit/s, 96
  // bytes add about 100 ms after the later of now and the previous end.
  m_lineFreeNs = std::max(m_lineFreeNs, nowNs) + static_cast<int64_t>(bytes.size()) * ByteNs();
  if (!Flush()) Raise(kErrDeviceNotOpen, FailDetail());
  UpdateWatch();
}

bool NetComm::Flush() {
  static IgnoreAll ignore;
  // While the server has asked to suspend output, nothing is written and the bytes stay queued.
  while (QueuedBytes() > 0 && !(m_telnet && m_client.Suspended())) {
    const char* from = m_wire.data() + m_wireHead;
    ssize_t n = send(m_fd, from, QueuedBytes(), MSG_NOSIGNAL);
    if (n > 0) {
      // m_sent sees only bytes that actually left, so it knows where the unwritten part begins in
      // the Telnet stream.
      if (m_telnet) m_sent.Feed(from, static_cast<size_t>(n), ignore);
      m_wireHead += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail(std::string("the connection failed: ") + std::strerror(errno));
      return false;
    }
    break;  // the socket is full; the loop tells us when it can take more
  }
  if (QueuedBytes() == 0) {
    m_wire.clear();
    m_wireHead = 0;
  } else if (m_wireHead >= static_cast<size_t>(kBufferSize) && m_wireHead * 2 >= m_wire.size()) {
    m_wire.erase(0, m_wireHead);
    m_wireHead = 0;
  }
  return true;
}

int NetComm::OutBufferCount() const {
  if (!PortOpen() || m_failed) return 0;
  const int64_t lineNs = m_lineFreeNs - m_loop.NowNs();
  // Remaining line time is rounded up to whole bytes: 1.5 byte times left counts as 2.
  const int64_t lineBytes = lineNs > 0 ? (lineNs + ByteNs() - 1) / ByteNs() : 0;
  const int64_t total = std::max<int64_t>(lineBytes, static_cast<int64_t>(QueuedBytes()));
  return static_cast<int>(std::min<int64_t>(total, std::numeric_limits<int>::max()));
}

int64_t NetComm::OutputDrainNs() const {
  if (!PortOpen() || m_failed) return 0;
  const int64_t lineNs = m_lineFreeNs - m_loop.NowNs();
  return std::max<int64_t>({lineNs, static_cast<int64_t>(QueuedBytes()) * ByteNs(), 0});
}

void NetComm::ClearOutBuffer() {
  if (!PortOpen()) return;
  if (m_telnet && QueuedBytes() > 0) {
    // The unit being written is finished (a command or an escaped byte cut in two would garble what
    // follows), commands are kept, data is dropped.
    static IgnoreAll ignore;
    // A copy, so that finding the boundary leaves m_sent unchanged; bytes are fed one at a time
    // until the unit in progress is complete.
    telnet::Decoder tracker = m_sent;
    size_t at = m_wireHead;
    while (at < m_wire.size() && !tracker.AtBoundary()) tracker.Feed(m_wire.data() + at++, 1, ignore);
    std::string kept = m_wire.substr(m_wireHead, at - m_wireHead);
    KeepCommands keep(&kept);
    // The rest starts on a unit boundary, so a fresh decoder in the same text mode reads it
    // correctly; only its commands are kept.
    telnet::Decoder rest;
    rest.SetTextMode(!m_client.BinaryOut());
    rest.Feed(m_wire.data() + at, m_wire.size() - at, keep);
    m_wire = std::move(kept);
    m_wireHead = 0;
  } else {
    m_wire.clear();
    m_wireHead = 0;
  }
  m_lineFreeNs = m_loop.NowNs();
  if (!m_failed) {
    // The purge request goes after the kept bytes, so the server sees it after every command still
    // queued.
    if (m_telnet) m_client.AppendPurge(com_port::kPurgeTransmit, &m_wire);
    Flush();
  }
  UpdateWatch();
}

std::string NetComm::Input() {
  if (!PortOpen()) Raise(kErrPortNotOpen);
  // Bytes that arrived before a failure are still returned; the error comes only once none are
  // left.
  if (m_input.empty() && m_failed) Raise(kErrRead, FailDetail());
  std::string bytes;
  bytes.swap(m_input);
  UpdateWatch();  // reading may have paused on a full buffer
  return bytes;
}

bool NetComm::CDHolding() const {
  if (!PortOpen() || m_failed) return false;
  // A raw TCP port, or one with no modem-state report yet, counts as carrier present.
  if (!m_telnet || !m_client.CarrierKnown()) return true;
  return m_client.Carrier();
}

void NetComm::OnSocket(short revents) {
  if (m_fd < 0) return;
  const uint64_t openCount = m_openCount;
  const bool wasFailed = m_failed;
  // A writable socket lets held output go before anything is read.
  if ((revents & POLLOUT) && !m_failed) Flush();
  bool arrived = false;
  if (!m_failed && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) arrived = ReadWaiting(revents);
  // Reading may have produced answers, or let held output go.
  if (!m_failed && QueuedBytes() > 0) Flush();
  UpdateWatch();
  // Before the port is open no events are raised; Open()'s waits read the flags instead.
  if (m_phase != Phase::kOpen) return;
  // True only on the pass where the failure happened, so the extra event is raised once.
  const bool failedNow = m_failed && !wasFailed;
  if (arrived) {
    RaiseOnComm(kComEvReceive);
    // The handler may have closed the port, and even opened it again.
    if (m_openCount != openCount) return;
  }
  if (m_telnet && m_client.TakeCarrierChange() && !m_failed) {
    RaiseOnComm(kComEvCD);
    if (m_openCount != openCount) return;
  }
  // One more event so that the handler's next Input() reports the failure.
  if (failedNow) RaiseOnComm(kComEvReceive);
}

bool NetComm::ReadWaiting(short revents) {
  bool arrived = false;
  char chunk[kReadChunk];
  for (int reads = 0; reads < kReadsPerPass; ++reads) {
    size_t room = kReadChunk;
    if (m_phase == Phase::kOpen) {
      // While open, m_input never grows past kBufferSize; when it is full, reading stops and
      // UpdateWatch() drops POLLIN until Input() empties it.
      if (m_input.size() >= static_cast<size_t>(kBufferSize)) break;
      room = std::min(room, static_cast<size_t>(kBufferSize) - m_input.size());
    }
    ssize_t n = recv(m_fd, chunk, room, 0);
    if (n > 0) {
      if (m_phase == Phase::kOpen) {
        const size_t before = m_input.size();
        TakeBytes(chunk, static_cast<size_t>(n), &m_input);
        arrived |= m_input.size() > before;
      } else {
        TakeBytes(chunk, static_cast<size_t>(n), &m_banner);
        // Only the last kBannerBytes bytes are kept, where a refusal message is most likely to be.
        if (m_banner.size() > kBannerBytes) m_banner.erase(0, m_banner.size() - kBannerBytes);
      }
      if (m_telnet && m_client.Broken()) {
        // The server broke the protocol: nothing it sends can be trusted any more.
        Fail("the server broke the Telnet protocol");
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes from recv is the server's orderly end of the connection.
    if (n == 0) {
      m_ended = true;
      Fail("the server closed the connection");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Reset by the server, or the network is gone.
      Fail(std::string("the connection failed: ") + std::strerror(errno));
    } else if (!arrived && (revents & (POLLHUP | POLLERR | POLLNVAL))) {
      Fail("the connection failed");
    }
    break;
  }
  return arrived;
}

void NetComm::TakeBytes(const char* bytes, size_t size, std::string* data) {
  if (m_telnet) {
    // The client decodes the stream: line data goes to data and its replies to the server go into
    // m_wire.
    m_client.Receive(bytes, size, data, &m_wire);
  } else {
    data->append(bytes, size);
  }
}

void NetComm::UpdateWatch() {
  // While resolving or connecting the watch belongs to that step's own callback and must not be
  // changed here.
  if (m_watchId == 0 || m_phase == Phase::kResolving || m_phase == Phase::kConnecting) return;
  short events = 0;
  // A failed connection asks for no events, so the loop stops calling OnSocket() for a dead
  // socket.
  if (!m_failed) {
    if (m_phase != Phase::kOpen || m_input.size() < static_cast<size_t>(kBufferSize)) events |= POLLIN;
    // POLLOUT is asked for only when bytes wait and output is not suspended; otherwise a writable
    // socket would wake the loop without end.
    if (QueuedBytes() > 0 && !(m_telnet && m_client.Suspended())) events |= POLLOUT;
  }
  m_loop.SetFdEvents(m_watchId, events);
}

void NetComm::Fail(std::string reason) {
  // The first reason wins. Dropping the queue and the line time makes OutBufferCount() and
  // OutputDrainNs() read zero.
  if (!m_failed) m_failReason = std::move(reason);
  m_failed = true;
  m_wire.clear();
  m_wireHead = 0;
  m_lineFreeNs = 0;
}

}  // namespace ondrel::serial
