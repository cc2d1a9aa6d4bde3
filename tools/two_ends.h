// Two Ondrel ends on this machine, each on its own thread: either an engine with its own event loop and
// serial port in this process, or a server process driven through the client library. They connect, exchange
// packets both ways (random lengths 1..1024, every byte value) and disconnect. The demo prints what happens;
// the end-to-end tests check it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ondrel::tools {

struct EndReport {
  std::string error;  // "number source: description" of the first error, or ""
  int sent = 0;
  int received = 0;
  int damaged = 0;  // packets that arrived different from what the peer sent
  uint64_t bytesReceived = 0;
  int32_t speed = 0;  // what the connect operation reported (modembaud), or the configured speed
  std::chrono::steady_clock::time_point connected, finished;
  // The first and the last packet received: the throughput counts the bytes after the first one over the time
  // between them, so that neither the handshake nor the last acknowledgement's delay weighs in.
  std::chrono::steady_clock::time_point firstAt, lastAt;
  uint64_t firstBytes = 0;
};

// The calls a client makes on one end, whichever kind it is. Failures are platform::AutomationError.
class LinkEnd {
 public:
  virtual ~LinkEnd() = default;
  virtual void LetPort(int16_t port) = 0;
  virtual void LetSpeed(int32_t speed) = 0;
  virtual void LetTimeOut(int16_t seconds) = 0;
  virtual void LetPhoneNumber(const std::string& number) = 0;
  virtual void ConnectDirect() = 0;
  virtual void ConnectDialUp(int32_t& modembaud) = 0;
  virtual void WaitForCall(int32_t& modembaud) = 0;
  virtual void SendPacket(const std::string& p) = 0;
  virtual std::string GetPacket() = 0;
  virtual void Disconnect() = 0;
  // Lets time pass between two polls of GetPacket (an in-process engine handles its events meanwhile).
  virtual void Idle(int ms) = 0;
};

enum class EndKind {
  kEngine,  // an engine in this process, with a headless status window whose texts reach onStatus
  kServer,  // an ondrel-server process created through the client library
};

struct TwoEndsOptions {
  EndKind kind = EndKind::kEngine;
  int packets = 200;  // each way
  int16_t portA = 1, portB = 2;
  int32_t speed = 19200;
  // Configures an engine and opens its link; may fill in the report's speed.
  std::function<void(LinkEnd&, EndReport&)> connectA, connectB;
  // Sees every status text of either end ('A' or 'B').
  std::function<void(char end, const std::string& text)> onStatus;
  int maxSeconds = 120;
};

struct TwoEndsReport {
  EndReport a, b;
  bool Ok(int packets) const;
  // Payload bytes per second arriving at the receiver divided by the line's bytes per second.
  static double LineShare(const EndReport& receiver, int32_t lineBitsPerSecond);
};

// Runs both ends to completion; progress (packets sent or received so far by both) is counted in *progress.
TwoEndsReport RunTwoEnds(const TwoEndsOptions& options, std::function<void(int)> onProgress = nullptr);

}  // namespace ondrel::tools
