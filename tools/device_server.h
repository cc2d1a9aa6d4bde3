// Debian's ser2net, started on the fly as a serial device server in front of local ttys (the null-modem
// tool's pseudo-terminals), for the tests and benchmarks of ports on the network. Each accepter listens on a
// free TCP port of 127.0.0.1 and speaks either RFC 2217 or raw TCP; the configuration is a YAML file written
// in the given directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ondrel::tools {

struct Accepter {
  std::string device;
  bool rfc2217 = true;
  int32_t speed = 19200;  // the line's speed for a raw accepter (an RFC 2217 client sets its own)
};

class DeviceServer {
 public:
  // The ser2net program on the PATH, or "" when it is not installed.
  static std::string Find();

  DeviceServer(const std::string& dir, const std::vector<Accepter>& accepters);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Waits until every accepter listens. On failure *why says what went wrong (ser2net's own words).
  bool WaitReady(int timeoutMs, std::string* why);
  // "rfc2217://127.0.0.1:port" or "tcp://127.0.0.1:port" of accepter i.
  std::string Url(size_t i) const;
  // Writes the URL of accepter i as the port directory entry path.
  void WriteEntry(size_t i, const std::string& path) const;
  // The ser2net process, for measuring what it costs.
  pid_t Pid() const { return m_pid; }

 private:
  std::vector<Accepter> m_accepters;
  std::vector<uint16_t> m_ports;
  std::string m_log;
  pid_t m_pid = -1;
};

// A TCP port of 127.0.0.1 that nothing listens on at the moment.
uint16_t FreeTcpPort();

}  // namespace ondrel::tools
