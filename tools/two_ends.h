// Two Ondrel ends on this machine, each an engine on its own thread with its own event loop and serial port, as
// two servers would be: they connect, exchange packets both ways (random lengths 1..1024, every byte value) and
// disconnect. The demo prints what happens; the end-to-end tests check it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "link/frmOnd.h"

namespace ondrel::tools {

struct EndReport {
  std::string error;  // "number source: description" of the first error, or ""
  int sent = 0;
  int received = 0;
  int damaged = 0;  // packets that arrived different from what the peer sent
  uint64_t bytesReceived = 0;
  int32_t speed = 0;  // what the connect operation reported (modembaud), or the configured speed
  std::chrono::steady_clock::time_point connected, finished;
};

struct TwoEndsOptions {
  int packets = 200;  // each way
  int16_t portA = 1, portB = 2;
  int32_t speed = 19200;
  // Configures an engine and opens its link; may fill in the report's speed.
  std::function<void(link::frmOnd&, EndReport&)> connectA, connectB;
  // Sees every status text of either end ('A' or 'B').
  std::function<void(char end, const std::string& text)> onStatus;
  int maxSeconds = 120;
};

struct TwoEndsReport {
  EndReport a, b;
  bool Ok(int packets) const;
  // Payload bytes per second from sender to receiver divided by the line's bytes per second.
  static double LineShare(const EndReport& receiver, const EndReport& sender, int32_t lineBitsPerSecond);
};

// Runs both ends to completion; progress (packets sent or received so far by both) is counted in *progress.
TwoEndsReport RunTwoEnds(const TwoEndsOptions& options, std::function<void(int)> onProgress = nullptr);

}  // namespace ondrel::tools
