// Which device a serial port number stands for.
//
// Port N is the device /dev/ttyS<N-1> unless the port directory holds an entry named COM<N>: then port N is
// that entry, normally a symbolic link to the real device (a USB adapter, a /dev/serial/by-id/... name, a
// pseudo-terminal). The directory belongs to the machine, like the operating system's own device names, not
// to a link's configuration: /etc/ondrel/ports by default, or the directory named by the environment variable
// ONDREL_PORT_DIR, which lets a user without root (or a test) point a port number at a pseudo-terminal:
//
//   mkdir -p /tmp/ports && ln -sf /dev/pts/7 /tmp/ports/COM3 && ONDREL_PORT_DIR=/tmp/ports ondrel-server
#pragma once

#include <cstdint>
#include <string>

namespace ondrel::serial {

constexpr const char* kDefaultPortDir = "/etc/ondrel/ports";
constexpr const char* kPortDirVariable = "ONDREL_PORT_DIR";

class PortMap {
 public:
  explicit PortMap(std::string portDir) : m_portDir(std::move(portDir)) {}
  // The map in ONDREL_PORT_DIR, or in /etc/ondrel/ports when that variable is unset or empty.
  static PortMap FromEnvironment();

  // The device path for a port number, or "" for a number that can name no device (0 or less).
  std::string DevicePath(int16_t port) const;
  const std::string& PortDir() const { return m_portDir; }

 private:
  std::string m_portDir;
};

}  // namespace ondrel::serial
