// The line trace: what an engine writes to the line and what it reads from it, one line per frame in each
// direction and one per modem text line, for people who want to see what the line is doing. The engine holds
// a LineTrace pointer that is null unless a trace was asked for, so a link without one pays a null test per
// frame and nothing more.
//
// FileTrace writes the trace as text; every line starts with the seconds since the trace began and the
// direction ('>' written by this end, '<' read from the line):
//
//   0.000012 > ENQ ack 7 len 0 check good
//   0.004315 < ACK ack 7 len 0 check good
//   0.004790 > DATA seq 0 ack 7 len 1024 check good
//   10.00481 > DATA seq 0 ack 7 len 1024 check good retransmit timeout
//   0.120000 < NAK ack 7 len 0 check bad
//   0.200000 > TEXT "ATE0Q0V1X4&C1&D2&K3S0=0\r"
//   0.900000 < TEXT "CONNECT 19200"
//   1.000000 > OFFER nonce 5f3a09c1
//   1.200000 > LDATA pos 0 len 1024 parity 0
//   1.800000 < LACK received 1024 limit 263168 ranges 0 repaired 0
//   counters frames-sent 12 frames-received 9 data-sent 8 retransmit-timeout 1 retransmit-nak 1 ...
//
// A frame read with a bad check value is shown with the header it arrived with, which may itself be damaged.
// The counters line (see WriteCounters) is written when the engine unloads; a trace that asks only for the
// counters holds that line alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/event_loop.h"

namespace ondrel::link {

struct EngineCounters;

class LineTrace {
 public:
  // Why a frame goes out again; kNone for every first sending and every non-data frame.
  enum class Resend { kNone, kTimeout, kNak };

  virtual ~LineTrace() = default;
  // Bytes the engine writes to the line: a frame, or text for the modem.
  virtual void Sent(std::string_view bytes, Resend resend) = 0;
  // A complete frame read from the line, with whether its check value was good.
  virtual void Received(std::string_view frame, bool checkGood) = 0;
  // A text line read from the line between frames (a modem result line), without its line end.
  virtual void TextReceived(std::string_view line) = 0;
  // A data frame whose layout broke as it arrived (it never reached its check value): as much of it as was
  // read.
  virtual void BrokenReceived(std::string_view frameSoFar) { (void)frameSoFar; }
  // A frame of the link layer (or its offer) written or read, described: "LDATA pos 4096 len 1024 parity 8".
  virtual void LayerSent(std::string_view description) { (void)description; }
  virtual void LayerReceived(std::string_view description) { (void)description; }
};

// One trace line's description of a frame or text, without time and direction: "DATA seq 3 ack 2 len 17",
// "TEXT \"OK\"". Frames too short for their header are "FRAGMENT len N".
std::string DescribeBytes(std::string_view bytes);

// The counters as one text line: "counters frames-sent N frames-received N ...".
std::string CountersLine(const EngineCounters& counters);

class FileTrace final : public LineTrace {
 public:
  // Opens (creates or truncates) path. With frames false only the counters line is written. Returns null and
  // sets *error when the file cannot be opened.
  static std::unique_ptr<FileTrace> Open(const std::string& path, const platform::EventLoop& loop,
                                         bool frames, std::string* error);
  ~FileTrace() override;
  FileTrace(const FileTrace&) = delete;
  FileTrace& operator=(const FileTrace&) = delete;

  void Sent(std::string_view bytes, Resend resend) override;
  void Received(std::string_view frame, bool checkGood) override;
  void BrokenReceived(std::string_view frameSoFar) override;
  void TextReceived(std::string_view line) override;
  void LayerSent(std::string_view description) override;
  void LayerReceived(std::string_view description) override;
  // Appends the counters line and flushes.
  void WriteCounters(const EngineCounters& counters);
  bool Frames() const { return m_frames; }

 private:
  FileTrace(std::FILE* file, const platform::EventLoop& loop, bool frames);
  void Line(char direction, const std::string& text);

  std::FILE* m_file;
  const platform::EventLoop& m_loop;
  bool m_frames;
  int64_t m_startNs;
};

}  // namespace ondrel::link
