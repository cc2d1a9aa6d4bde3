// One link of the `ondrel` command: an Ondrel.clsOnd object (a server process of its own) set up from the
// command line's options, connected directly, by dialling or by answering, and carrying packets until it is
// disconnected. The server is told through its environment where the port is (--device) and where to write
// the line trace or the counters, which Finish reads back once the server has ended.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ondrel/client.hpp"

namespace ondrel::cli {

// Exit statuses a script can rely on.
constexpr int kExitOk = 0;
constexpr int kExitNotDelivered = 1;  // a file was refused or arrived damaged
constexpr int kExitUsage = 2;
constexpr int kExitLink = 3;       // no link, link lost, the peer silent or out of step
constexpr int kExitLocalFile = 4;  // a file to send cannot be read, the receiving folder cannot be written
constexpr int kExitInterrupted = 130;

struct LinkOptions {
  int16_t port = 1;
  std::string device;  // when set, the port number is mapped to it for this link only
  int32_t speed = 19200;
  enum class Mode { kDirect, kDial, kAnswer } mode = Mode::kDirect;
  std::string number;       // for kDial
  int timeoutSeconds = 60;  // connecting, and the longest silence of the peer while a session runs
  std::string init;         // added to the modem's set-up command
  bool quiet = false;
  std::string tracePath;
  // The link's timing: the wire-compatible faster policies (the command's default), or the protocol's own.
  // Either works with a peer of the other kind.
  enum class Timing { kTuned, kExact } timing = Timing::kTuned;
  // With the faster timing: offer the link layer (the default).
  bool layer = true;
};

// How long a wait for a packet goes before it looks for a stop request.
constexpr int32_t kStopCheckMs = 100;

// The environment variable through which the server process learns the timing: "1" for the faster policies;
// the server keeps the protocol's own timing otherwise. "0" in the command's own environment means --exact.
constexpr const char* kTunedVariable = "ONDREL_TUNED";

// The link could not be made, or failed while in use.
class LinkFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Set by SIGINT and SIGTERM once InstallStopHandlers has run.
bool StopRequested();
void InstallStopHandlers();

class Session {
 public:
  explicit Session(const LinkOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects as the options say; throws LinkFailure. A stop request during the wait ends it.
  void Connect();
  // The line's rate in bit/s: the speed the modems connected at, or the port speed of a direct link.
  int32_t LineBitsPerSecond() const { return m_lineBitsPerSecond; }
  // "port 2 (/dev/ttyUSB0)".
  std::string Where() const;

  // Throws LinkFailure, also when the other end has taken nothing for --timeout (and the time a full send
  // window needs at the line's rate): the link's own limit for an unresponsive peer is 30 s, which a shorter
  // --timeout must not be stretched to.
  void Send(const std::string& packet);
  // The time a full send window (four frames of the largest packet, every byte doubled at worst) needs to
  // leave at the line's rate: how much longer than --timeout a wait for the other end may take.
  int WindowDrainMs() const;
  // The next packet, waiting up to timeoutMs in the server (WaitPacket); nullopt when none came in that time
  // or a stop was requested (seen within kStopCheckMs). Throws LinkFailure. Another thread may Send
  // meanwhile.
  std::optional<std::string> Receive(int timeoutMs);
  // The next packet if one is waiting, else nullopt at once.
  std::optional<std::string> Poll();
  void Disconnect();
  // Ends the server process and returns its counters line ("counters frames-sent ..."), or "" without one.
  std::string Finish();

 private:
  [[noreturn]] void Fail(const std::string& what, const AutomationError& e);
  class SendWatch;

  LinkOptions m_options;
  std::string m_tempDir;  // the private port directory and the counters file
  std::string m_countersPath;
  std::string m_devicePath;
  std::optional<Link> m_link;
  std::unique_ptr<SendWatch> m_sendWatch;
  int32_t m_lineBitsPerSecond = 0;
  bool m_connected = false;
};

// The counters line as people read it:
// "link: 120 frames sent, 98 received, 1 damaged; retransmitted 1 after a time-out, 0 after a NAK; ..."
std::string DescribeCounters(const std::string& countersLine);

}  // namespace ondrel::cli
