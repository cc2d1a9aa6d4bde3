// Which device a serial port number stands for.
//
// Port N is the device /dev/ttyS<N-1> unless the port directory holds an entry named COM<N>: then port N is
// that entry, normally a symbolic link to the real device (a USB adapter, a /dev/serial/by-id/... name, a
// pseudo-terminal), or a small text file naming a port on a serial device server, reached over TCP:
//
//   rfc2217://host:port    a server speaking the Telnet com port option (RFC 2217), which sets the line up
//   tcp://host:port        a raw TCP port: the line's bytes and nothing else
//
// The URL is the first line of the file that is neither blank nor a comment ('#'); host is a name, an IPv4
// address or an IPv6 address in brackets. A symbolic link to such a file works too. The directory belongs to
// the machine, like the operating system's own device names, not to a link's configuration: /etc/ondrel/ports
// by default, or the directory named by the environment variable ONDREL_PORT_DIR, which lets a user without
// root (or a test) point a port number at a pseudo-terminal:
//
//   mkdir -p /tmp/ports && ln -sf /dev/pts/7 /tmp/ports/COM3 && ONDREL_PORT_DIR=/tmp/ports ondrel-server
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel::serial {

constexpr const char* kDefaultPortDir = "/etc/ondrel/ports";
constexpr const char* kPortDirVariable = "ONDREL_PORT_DIR";

// A port on a device server.
struct NetPort {
  enum class Protocol { kRfc2217, kTcp };
  Protocol protocol = Protocol::kRfc2217;
  std::string host;  // without brackets
  uint16_t port = 0;
  // The URL it was read from, rewritten in the canonical form.
  std::string Url() const;
};

// Reads "rfc2217://host:port" or "tcp://host:port" (the scheme in any case). Returns false for anything else,
// with what is wrong in *why ("the port is not a number", ...) when why is given.
bool ParsePortUrl(std::string_view text, NetPort* out, std::string* why = nullptr);

// What a port number stands for.
struct PortTarget {
  enum class Kind {
    kNone,     // no device can be named by the number (0 or less)
    kDevice,   // a local device: path
    kNetwork,  // a port on a device server: net
    kBadEntry  // an entry that is a file but holds no URL that can be read
  };
  Kind kind = Kind::kNone;
  std::string path;  // the device, or the entry file
  NetPort net;
  std::string problem;  // for kBadEntry: what is wrong with the file ("is empty", "the port is not a number")
};

class PortMap {
 public:
  explicit PortMap(std::string portDir) : m_portDir(std::move(portDir)) {}
  // The map in ONDREL_PORT_DIR, or in /etc/ondrel/ports when that variable is unset or empty.
  static PortMap FromEnvironment();

  // The device path for a port number, or "" for a number that can name no device (0 or less).
  std::string DevicePath(int16_t port) const;
  // The device or the network port for a port number.
  PortTarget Target(int16_t port) const;
  const std::string& PortDir() const { return m_portDir; }

 private:
  std::string m_portDir;
};

}  // namespace ondrel::serial
