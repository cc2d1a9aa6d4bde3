#include "serial/port_map.h"

#include <sys/stat.h>

#include <cstdlib>

namespace ondrel::serial {

PortMap PortMap::FromEnvironment() {
  const char* dir = std::getenv(kPortDirVariable);
  return PortMap(dir && *dir ? dir : kDefaultPortDir);
}

std::string PortMap::DevicePath(int16_t port) const {
  if (port <= 0) return "";
  std::string entry = m_portDir + "/COM" + std::to_string(port);
  struct stat st;
  // lstat: a link to a device that has gone away still names the port, so that opening reports the missing
  // device instead of silently falling back to a built-in port.
  if (!m_portDir.empty() && lstat(entry.c_str(), &st) == 0) return entry;
  return "/dev/ttyS" + std::to_string(port - 1);
}

}  // namespace ondrel::serial
