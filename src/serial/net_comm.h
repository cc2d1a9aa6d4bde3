// The serial control on a port of a serial device server, reached over TCP: a server speaking the Telnet com
// port option (RFC 2217, "rfc2217://host:port" in the port directory, see port_map.h) or a raw TCP port
// ("tcp://host:port").
//
// Opening never blocks the loop: the name is resolved on a helper thread (a numeric address at once), the
// connection is made without blocking, and the open waits in the loop (handling other events) until the port
// is ready or kNetOpenTimeoutMs has passed. With RFC 2217 the port is ready once the server has acknowledged
// the line settings (com_port_client.h); a raw TCP port is ready once connected and not dropped again within
// rawSettleMs, the moment in which a server that refuses a second user says so and closes. Bytes that arrive
// before the port is ready are not the line's: they are dropped, as a local port drops what came while nobody
// had it open.
//
// Output is queued in the process in order and written whenever the socket takes it. OutBufferCount() and
// OutputDrainNs() count what the far end's line has still to send at the port's speed, not the network's:
// each byte is taken to leave the server's line 10 bit times after the one before it, and bytes still queued
// here count too. ClearOutBuffer() drops the bytes not yet written and asks the server to purge its transmit
// buffer.
// As on a local port, the queue here is bounded by kBufferSize bytes beyond what the socket holds: when the
// connection does not move, a write that would take it past that is refused whole with kErrOutBufferFull; a
// write into an empty queue is always taken.
//
// Input is read while fewer than kBufferSize bytes wait; the communication event (kComEvReceive) is raised
// from the loop. The server's modem-state reports give the carrier: each change raises kComEvCD as on a local
// tty, and before the first report the carrier counts as present. A raw TCP port has the carrier while it is
// connected.
//
// Failures (each raised as platform::RuntimeError; those of opening carry a detail: the port directory entry,
// its URL and the reason):
// - opening: kErrInvalidPort when the port number does not name a device server or the server cannot be
//   reached (no such host, refused, no answer within the time-out, the connection dropped or garbage before
//   the port was ready); kErrPortAlreadyOpen when this control has it open or the server says the port is in
//   use; kErrCommState for settings that are not "speed,n,8,1" or that the server does not take.
// - Output() and Input() on a closed port: kErrPortNotOpen.
// - When the connection ends under an open port (the server closed it or broke the protocol), kComEvReceive
//   is raised; Input() then returns what had arrived and after that fails with kErrRead, and Output() fails
//   with kErrDeviceNotOpen, as a local device that failed; their detail says why ("the server closed the
//   connection"). Closing the port clears the condition.
//
// Closing writes what it still can without waiting, drops DTR and closes the connection.
//
// The open's waits are real ones: the control needs a loop on the system clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "platform/runtime/event_loop.h"
#include "serial/com_port_client.h"
#include "serial/comm_control.h"
#include "serial/port_map.h"

namespace ondrel::serial {

constexpr int kNetOpenTimeoutMs = 10000;
constexpr int kNetRawSettleMs = 200;

struct NetCommOptions {
  int openTimeoutMs = kNetOpenTimeoutMs;
  int rawSettleMs = kNetRawSettleMs;
};

class NetComm final : public CommControl {
 public:
  explicit NetComm(platform::EventLoop& loop, PortMap map = PortMap::FromEnvironment(),
                   NetCommOptions options = {});
  ~NetComm() override;
  NetComm(const NetComm&) = delete;
  NetComm& operator=(const NetComm&) = delete;

  void SetCommPort(int16_t port) override { m_port = port; }
  int16_t CommPort() const override { return m_port; }
  void SetSettings(const std::string& settings) override { m_settings = settings; }
  std::string Settings() const override { return m_settings; }
  void SetPortOpen(bool open) override;
  bool PortOpen() const override { return m_phase == Phase::kOpen; }
  void Output(std::string_view bytes) override;
  int OutBufferCount() const override;
  void ClearOutBuffer() override;
  int64_t OutputDrainNs() const override;
  std::string Input() override;
  int16_t CommEvent() const override { return m_commEvent; }
  bool CDHolding() const override;

  // The URL of the open port ("" while closed).
  const std::string& Url() const { return m_url; }

 private:
  enum class Phase { kClosed, kResolving, kConnecting, kNegotiating, kOpen };
  struct Address {
    sockaddr_storage storage;
    socklen_t size;
  };

  void Open();
  void Close();
  // Waits in the loop while stillWaiting() holds, until deadlineNs. Returns false when this opening was
  // abandoned meanwhile (the port was closed by a handler).
  template <typename F>
  bool WaitWhile(F stillWaiting, int64_t deadlineNs);
  std::vector<Address> Resolve(const NetPort& net, int64_t deadlineNs);
  // Ends a failed opening: closes what was made and raises number with the entry, the URL and the reason.
  [[noreturn]] void FailOpen(int32_t number, const std::string& reason);
  void OnSocket(short revents);
  bool Flush();
  bool ReadWaiting(short revents);
  void TakeBytes(const char* bytes, size_t size, std::string* data);
  void UpdateWatch();
  // Ends the connection's use; reason says why, for the detail of the errors that follow.
  void Fail(std::string reason);
  // The entry, its URL and why the connection failed.
  std::string FailDetail() const;
  size_t QueuedBytes() const { return m_wire.size() - m_wireHead; }
  int64_t ByteNs() const;

  platform::EventLoop& m_loop;
  PortMap m_map;
  NetCommOptions m_options;
  int16_t m_port = kDefaultCommPort;
  std::string m_settings = kDefaultSettings;

  Phase m_phase = Phase::kClosed;
  bool m_telnet = false;
  int m_fd = -1;
  uint64_t m_watchId = 0;
  uint64_t m_openCount = 0;
  std::string m_url;
  std::string m_where;  // the entry and its URL, for the detail of an error
  int32_t m_bitsPerSecond = 0;
  ComPortClient m_client;
  // Bytes for the socket; from m_wireHead on not yet written. m_sent follows what was written, so that
  // dropping output never cuts a command or an escaped byte in two.
  std::string m_wire;
  size_t m_wireHead = 0;
  telnet::Decoder m_sent;
  // When the far end's line will have sent every byte given to Output().
  int64_t m_lineFreeNs = 0;
  std::string m_input;
  // The tail of what came before the port was ready, for the server's own words on a refusal.
  std::string m_banner;
  bool m_failed = false;
  bool m_ended = false;  // the server closed the connection
  std::string m_failReason;
};

}  // namespace ondrel::serial
