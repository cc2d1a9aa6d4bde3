// A simulated serial line for running the link engine on a virtual clock: a full-duplex cable that carries
// bytes at its line rate with optional latency, seeded noise and cuts, and the serial control that sits on
// each end of it.
//
// Timing model of one direction (10 bits per byte, start + 8 data + stop): a byte written while the line is
// busy starts when the previous one has left; byte i leaves the sender at max(writeTime, lineFreeAt) + 10 /
// bps and arrives latencyNs later. Arrivals are delivered in pieces of at most kPieceBytes, each when its
// last byte has arrived, so that a long transfer costs one event per piece rather than one per byte.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/event_loop.h"
#include "serial/comm_control.h"

namespace ondrel::sim {

// A noisy stretch of a line (a storm, a motor starting nearby): bytes that arrive from fromNs until untilNs
// meet these rates instead of the line's own.
struct NoiseBurst {
  int64_t fromNs = 0;
  int64_t untilNs = 0;
  double corruptProbability = 0;
  double dropProbability = 0;
};

struct LineConfig {
  int32_t bitsPerSecond = 19200;
  int64_t latencyNs = 0;
  double corruptProbability = 0;  // per byte: one random bit flipped
  double dropProbability = 0;     // per byte: lost
  uint64_t seed = 1;
  std::vector<NoiseBurst> bursts{};  // where two overlap, the first listed counts
};

constexpr int kPieceBytes = 64;

// A generator seed derived from a parent seed and a stream number, so that one seed drives every random
// choice of a simulation and each stream (a direction of a line, a phone call) still gets its own sequence.
uint64_t DeriveSeed(uint64_t seed, uint64_t stream);

struct LineCounters {
  uint64_t bytesSent = 0;       // put on the line (written and not discarded before they started)
  uint64_t bytesCorrupted = 0;  // delivered with a bit flipped
  uint64_t bytesDropped = 0;    // lost to noise
  uint64_t bytesLostToCut = 0;  // on the line while it was cut
  uint64_t bytesDelivered = 0;  // handed to the receiving end, corrupted ones included
};

// One direction of a line. Works on any event loop: on a virtual one for tests, on the system one where a
// tool paces real traffic.
class SimLine {
 public:
  using Receiver = std::function<void(std::string bytes)>;

  SimLine(platform::EventLoop& loop, const LineConfig& config);
  ~SimLine();
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  // Where arriving bytes go; without a receiver they are lost.
  void SetReceiver(Receiver receiver) { m_receiver = std::move(receiver); }

  // Queues bytes behind those already on the line.
  void Send(std::string_view bytes);
  // Bytes written that have not yet completely left the sender.
  int64_t PendingBytes() const;
  // Nanoseconds until the last written byte has left the sender (0 when none waits).
  int64_t DrainNs() const;
  // Throws away the bytes that have not started to leave; returns how many.
  int64_t DiscardUnstarted();

  // A cut line loses the bytes travelling on it and every byte written until it is restored.
  void Cut();
  void Restore();
  bool IsCut() const { return m_cut; }

  const LineCounters& Counters() const { return m_counters; }

 private:
  // Bytes from anchorIndex on were written back to back, the first starting at anchorNs: their times are
  // computed from the anchor so that rounding never accumulates over a long transfer.
  struct Anchor {
    int64_t ns = 0;
    int64_t index = 0;
  };
  struct Piece {
    int64_t firstIndex;  // absolute index of its first byte
    Anchor anchor;       // the anchor its bytes were timed from
    std::string bytes;
    uint64_t callId;
  };

  // When byte `index` (absolute, at or after the anchor) has completely left the sender.
  int64_t LeaveNs(const Anchor& anchor, int64_t index) const;
  int64_t LeaveNs(int64_t index) const { return LeaveNs(m_anchor, index); }
  // When byte `index` starts to leave.
  int64_t StartNs(int64_t index) const;
  int64_t LineFreeNs() const;
  // Bytes since the anchor that have completely left by now.
  int64_t LeftSinceAnchor() const;
  void Schedule(Piece& piece);
  void Arrive();
  double Uniform();
  // The rates for a byte arriving at arriveNs: a burst's, or the line's own.
  const NoiseBurst* BurstAt(int64_t arriveNs) const;

  platform::EventLoop& m_loop;
  LineConfig m_config;
  Receiver m_receiver;
  std::mt19937_64 m_random;
  Anchor m_anchor;
  int64_t m_written = 0;  // absolute index of the next byte written
  std::deque<Piece> m_pieces;
  bool m_cut = false;
  // The last cut: a byte on the line (from its start to its arrival) at any moment of it is lost.
  int64_t m_cutNs = std::numeric_limits<int64_t>::max();
  int64_t m_restoredNs = std::numeric_limits<int64_t>::min();
  LineCounters m_counters;
};

// A full-duplex cable between end A and end B. Each direction has its own generator derived from the one
// seed.
class SimCable {
 public:
  SimCable(platform::EventLoop& loop, const LineConfig& config);

  SimLine& FromA() { return m_aToB; }
  SimLine& FromB() { return m_bToA; }
  const SimLine& FromA() const { return m_aToB; }
  const SimLine& FromB() const { return m_bToA; }

  void Cut();
  void Restore();
  bool IsCut() const { return m_aToB.IsCut(); }

 private:
  SimLine m_aToB;
  SimLine m_bToA;
};

// The serial control on one end of a simulated line: the link engine drives it exactly as it drives a tty.
// The line's rate paces the bytes; the speed in the settings is only checked.
class SimComm : public serial::CommControl {
 public:
  explicit SimComm(platform::EventLoop& loop);
  ~SimComm() override;

  // Sends on tx and receives from rx. Both must outlive this control.
  void Attach(SimLine& tx, SimLine& rx);

  void SetCommPort(int16_t port) override { m_port = port; }
  int16_t CommPort() const override { return m_port; }
  void SetSettings(const std::string& settings) override { m_settings = settings; }
  std::string Settings() const override { return m_settings; }
  void SetPortOpen(bool open) override;
  bool PortOpen() const override { return m_open; }
  void Output(std::string_view bytes) override;
  int OutBufferCount() const override;
  void ClearOutBuffer() override;
  int64_t OutputDrainNs() const override;
  std::string Input() override;
  int16_t CommEvent() const override { return m_commEvent; }
  bool CDHolding() const override { return m_open && m_carrier; }

  // Test and fixture hooks.
  // Opening with this port number fails with `number` (kErrInvalidPort for a port that does not exist); 0
  // removes the failure.
  void SetOpenError(int16_t port, int32_t number);
  // The carrier-detect line as the far side drives it; a change raises the carrier event while the port is
  // open.
  void SetCarrier(bool present);
  // DTR follows the port: up while open. The watcher hears every change.
  bool Dtr() const { return m_open; }
  void SetOnDtrChange(std::function<void(bool dtr)> watcher) { m_onDtrChange = std::move(watcher); }
  // Bytes lost because the receive buffer (kBufferSize) was full.
  uint64_t InputOverflowBytes() const { return m_inputOverflowBytes; }
  // The program owning this port is not scheduled until untilNs: bytes that come meanwhile wait in the
  // receive buffer, and one receive event hands them all over then.
  void StallReading(int64_t untilNs);

 private:
  void Receive(std::string bytes);
  // A call from the loop afterNs from now, cancelled if this port is destroyed before it comes.
  void CallLater(int64_t afterNs, std::function<void()> call);

  platform::EventLoop& m_loop;
  SimLine* m_tx = nullptr;
  SimLine* m_rx = nullptr;
  int16_t m_port = serial::kDefaultCommPort;
  std::string m_settings = serial::kDefaultSettings;
  bool m_open = false;
  bool m_carrier = false;
  std::string m_input;
  uint64_t m_inputOverflowBytes = 0;
  std::map<int16_t, int32_t> m_openErrors;
  std::function<void(bool)> m_onDtrChange;
  std::vector<uint64_t> m_pendingCalls;  // carrier and stalled receive events not yet raised
  int64_t m_stallUntilNs = 0;
};

// Two serial controls joined by a cable: the usual fixture for two link engines.
struct SimDirectLink {
  SimDirectLink(platform::EventLoop& loop, const LineConfig& config);
  SimCable cable;
  SimComm a;
  SimComm b;
};

}  // namespace ondrel::sim
