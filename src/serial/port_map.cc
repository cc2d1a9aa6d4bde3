/*
 * Maps a serial port number to what it stands for. DevicePath picks the COM<N> entry in the port
 * directory when lstat finds one, and otherwise /dev/ttyS<N-1>. Target then stats that path
 * through any link: a regular file has its first meaningful line read by UrlLine and parsed by
 * ParsePortUrl into a NetPort. Each failure along the way leaves its reason in PortTarget::problem
 * and makes the kind kBadEntry. Url writes a NetPort back out, putting a host that holds a colon
 * in brackets.
 */
#include "serial/port_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace ondrel::serial {

namespace {

// An entry file longer than this is not a URL file.
constexpr size_t kMaxEntryFileBytes = 4096;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool HostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// Longest host name the resolver takes.
constexpr size_t kMaxHostLength = 253;

// The first line that is not blank and not a comment, or "" with *why set when there is none to be read.
std::string UrlLine(const std::string& path, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = "cannot be read";
    return "";
  }
  std::string text;
  char chunk[1024];
  ssize_t n;
  // The size is tested after each append, so a file of exactly 4096 bytes is read to its end and
  // kept, while a longer one stops reading once it passes the limit.
  while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() <= kMaxEntryFileBytes) {
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  // When the size test ended the loop, n is still positive, so this catches only a failed read.
  if (n < 0) {
    *why = "cannot be read";
    return "";
  }
  if (text.size() > kMaxEntryFileBytes) {
    *why = "is longer than " + std::to_string(kMaxEntryFileBytes) + " bytes: not a port entry";
    return "";
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    // isspace covers '\r', so lines ending in CRLF parse, and a '#' after leading blanks still
    // marks a comment.
    std::string_view line = Trim(rest.substr(0, eol));
    // A last line without '\n' gives npos, and substr(0, npos) takes all that is left.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.front() != '#') return std::string(line);
  }
  *why = text.empty() ? "is empty" : "holds only comments";
  return "";
}

}  // namespace

std::string NetPort::Url() const {
  std::string url = protocol == Protocol::kRfc2217 ? "rfc2217://" : "tcp://";
  const bool v6 = host.find(':') != std::string::npos;
  url += v6 ? "[" + host + "]" : host;
  return url + ":" + std::to_string(port);
}

bool ParsePortUrl(std::string_view text, NetPort* out, std::string* why) {
  std::string unused;
  if (!why) why = &unused;
  auto fail = [why](std::string reason) {
    *why = std::move(reason);
    return false;
  };
  NetPort net;
  if (StartsWithNoCase(text, "rfc2217://")) {
    net.protocol = NetPort::Protocol::kRfc2217;
    // 10 and 6 are the lengths of the two scheme prefixes.
    text.remove_prefix(10);
  } else if (StartsWithNoCase(text, "tcp://")) {
    net.protocol = NetPort::Protocol::kTcp;
    text.remove_prefix(6);
  } else {
    return fail("holds no rfc2217:// or tcp:// URL");
  }
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("the IPv6 address has no closing ']'");
    // "[]" gives an empty host, which is rejected below.
    host = text.substr(1, close - 1);
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return fail("the host in brackets is not an IPv6 address");
      }
    }
    text.remove_prefix(close + 1);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return fail("no port after the host (host:port)");
    host = text.substr(0, colon);
    for (char c : host) {
      if (!HostCharacter(c)) return fail("the host holds characters no host name has");
    }
    // The colon stays in text, so both branches share the port check: "[::1]7000" fails there.
    text.remove_prefix(colon);
  }
  if (host.empty()) return fail("no host before the port");
  if (host.size() > kMaxHostLength) {
    return fail("the host is longer than " + std::to_string(kMaxHostLength) + " characters");
  }
  if (text.empty() || text.front() != ':') return fail("no port after the host (host:port)");
  text.remove_prefix(1);
  if (text.empty()) return fail("no port after the host (host:port)");
  long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("the port is not a number");
    // Accumulation stops once the value passes 65535, so a long digit string cannot overflow:
    // "9999999" stops at 99999 and is rejected, and the message quotes up to 12 characters of the
    // text rather than that number.
    if (port <= 65535) port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) {
    return fail("port " + (port > 65535 ? std::string(text.substr(0, 12)) : std::to_string(port)) +
                " is out of range (1 to 65535)");
  }
  net.host = std::string(host);
  net.port = static_cast<uint16_t>(port);
  *out = std::move(net);
  return true;
}

PortMap PortMap::FromEnvironment() {
  const char* dir = std::getenv(kPortDirVariable);
  // A variable set to "" counts as unset.
  return PortMap(dir && *dir ? dir : kDefaultPortDir);
}

std::string PortMap::DevicePath(int16_t port) const {
  // Target returns this empty path as kNone.
  if (port <= 0) return "";
  std::string entry = m_portDir + "/COM" + std::to_string(port);
  struct stat st;
  // lstat: a link to a device that has gone away still names the port, so that opening reports the missing
  // device instead of silently falling back to a built-in port.
  if (!m_portDir.empty() && lstat(entry.c_str(), &st) == 0) return entry;
  // Port 1 is /dev/ttyS0.
  return "/dev/ttyS" + std::to_string(port - 1);
}

PortTarget PortMap::Target(int16_t port) const {
  PortTarget target;
  target.path = DevicePath(port);
  if (target.path.empty()) return target;
  target.kind = PortTarget::Kind::kDevice;
  struct stat st;
  // A regular file (or a link to one) holds a URL; devices, and links to nothing, are opened as devices.
  if (stat(target.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return target;
  std::string line = UrlLine(target.path, &target.problem);
  // UrlLine has already put the reason in problem.
  if (line.empty()) {
    target.kind = PortTarget::Kind::kBadEntry;
    return target;
  }
  target.kind = ParsePortUrl(line, &target.net, &target.problem) ? PortTarget::Kind::kNetwork
                                                                 : PortTarget::Kind::kBadEntry;
  return target;
}

}  // namespace ondrel::serial
