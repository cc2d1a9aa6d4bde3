// One link of the layer between two Ondrel ends: the sender's stream of packets and the receiver's, the
// acknowledgements, the repeats of what was lost, and the choices that follow the line (the parity behind
// each block, the length of the frames, the data in flight). It does no I/O and reads no clock: the engine
// hands it what arrived and the time, asks it for the next frame to write, and calls it again at
// DeadlineNs().
//
// Packets travel as a stream of bytes, each packet its length (2 bytes, big-endian) and its bytes, so a frame
// may carry part of a packet or several of them. Positions in the stream count from 0 at the link's start;
// frames carry them modulo 2^32. A serial line keeps the order of what it carries: a frame acknowledged means
// that every frame sent before it and not acknowledged was lost, and only those go again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/layer/layer_frames.h"

namespace ondrel::link::layer {

// What a link of the layer has done, for the counters, the status window and the benchmarks.
struct LayerCounters {
  uint64_t dataFramesSent = 0;  // data frames written, repeats included
  uint64_t framesResent = 0;    // data frames that went again (lost, or no acknowledgement in time)
  uint64_t framesMissed = 0;    // frames found lost because one written after them was acknowledged
  uint64_t repeatTimeouts = 0;  // frames sent again because nothing acknowledged them in time
  uint64_t acksSent = 0;
  uint64_t bytesRepaired = 0;      // bytes of the peer's frames our parity repaired
  uint64_t peerBytesRepaired = 0;  // bytes of our frames the peer's parity repaired, as it told us
  uint64_t framesDamaged = 0;      // frames of the peer's begun but not read whole
  uint64_t framesStale = 0;        // frames of another link (an end started over since), dropped
  uint64_t packetsDelivered = 0;
  uint64_t packetsQueued = 0;
};

// A frame to write, and what it is, for the line trace.
struct Outgoing {
  ByteString bytes;
  FrameType type = FrameType::kData;
  uint32_t position = 0;  // a data frame's first stream position; an acknowledgement's received
  size_t length = 0;      // a data frame's stream bytes
  int parity = 0;
  bool repeat = false;  // a data frame that goes again
};

class LayerLink {
 public:
  // The most a sender keeps unacknowledged, and the most a receiver holds ahead of what its client took.
  static constexpr size_t kMaxWindowBytes = 256 * 1024;
  static constexpr size_t kReceiveBufferBytes = 256 * 1024;
  // Frames carry between these many stream bytes: shorter while the line loses bytes, longer when it is
  // clean.
  static constexpr size_t kMinFrameData = 128;
  static constexpr size_t kMaxFrameData = 4096;
  static constexpr size_t kStartFrameData = 1024;

  // ids: ours (from) and the peer's (to). sending: the peer offered the layer, so it reads our frames;
  // without it our packets go by the exact protocol and this link only receives. bitsPerSecond: the line's
  // rate.
  LayerLink(LinkIds ids, bool sending, int32_t bitsPerSecond, int64_t nowNs);

  const LinkIds& Ids() const { return m_ids; }
  bool Sending() const { return m_sending; }

  // The sending side. A packet may be queued while what is not yet acknowledged leaves room in the window.
  bool MayQueue() const;
  void Queue(const ByteString& packet);
  // Packets queued and not yet acknowledged by the peer, and their bytes in the stream.
  size_t PacketsOutstanding() const { return m_sendPackets.size(); }
  size_t BytesOutstanding() const { return m_sendBuffer.size(); }
  // Acknowledgements heard that moved something (what SendPacket's wait counts as a peer responding).
  uint64_t Progress() const { return m_progress; }

  // The acknowledgement to write at once, when one is due: it goes ahead of our data, whatever the output
  // holds.
  std::optional<Outgoing> NextAck();
  // The next data frame to write, or nothing: lost data first, then new data while the window and the peer's
  // limit have room. drainNs: how long what the output already holds takes to leave.
  std::optional<Outgoing> NextData(int64_t nowNs, int64_t drainNs);
  // When NextFrame may have something because of the time (a repeat or an acknowledgement due), -1: never.
  int64_t DeadlineNs() const;

  // The receiving side: frames the reader found. A frame of another link is dropped.
  void OnData(const DataFrame& frame, size_t repaired, size_t frameBytes, int64_t nowNs);
  void OnAck(const AckFrame& frame, int64_t nowNs);
  void OnDamaged(size_t frameBytes, int64_t nowNs);
  // An acknowledgement goes with the next frames, for a peer that has to hear that we read the layer.
  void AckNow() { m_ackDue = true; }
  // Packets complete and in order, for the client's queue.
  bool HasPacket() const { return !m_ready.empty(); }
  ByteString TakePacket();
  // Complete packets not yet taken.
  size_t PacketsReady() const { return m_ready.size(); }

  // The choices in use.
  size_t FrameData() const { return m_frameData; }
  int Parity() const { return m_parity; }
  const LayerCounters& Counters() const { return m_counters; }

 private:
  struct InFlight {
    uint64_t end = 0;
    uint64_t order = 0;  // the order frames were written in
    int64_t leftNs = 0;  // when it has left the port
    bool resent = false;
  };
  struct Span {
    uint64_t begin = 0;
    uint64_t end = 0;
  };

  int64_t ByteNs() const;
  int64_t RepeatTimeoutNs() const;
  size_t WindowBytes() const;
  uint64_t Unwrap(uint32_t position, uint64_t near) const;
  Outgoing BuildData(uint64_t begin, uint64_t end, bool repeat);
  Outgoing BuildAck();
  void TakeAcknowledged(uint64_t received, const std::vector<Range>& ranges, int64_t nowNs);
  void AdaptToLine(const AckFrame& frame, int64_t nowNs);
  // The longest frame the line's rate allows.
  size_t LongestFrameData() const;
  // More parity and shorter frames, after a time-out.
  void StepUpProtection();
  void HoldData(uint64_t offset, const ByteString& bytes);
  void ExtractPackets();

  LinkIds m_ids;
  bool m_sending;
  int32_t m_bitsPerSecond;
  LayerCounters m_counters;

  // Sending: the stream from the first byte not yet acknowledged (m_sendBase) on; the next new byte to send;
  // the frames in flight by their first position; ranges lost that go again; the ends of queued packets not
  // yet acknowledged.
  ByteString m_sendBuffer;
  uint64_t m_sendBase = 0;
  uint64_t m_sendNext = 0;
  std::map<uint64_t, InFlight> m_inFlight;
  std::deque<Span> m_repeat;
  std::deque<uint64_t> m_sendPackets;
  uint64_t m_peerLimit = kReceiveBufferBytes;
  uint64_t m_order = 0;
  uint64_t m_progress = 0;
  int64_t m_lastProgressNs = 0;
  int m_timeouts = 0;  // repeats by time-out since the last progress: each doubles the wait
  // The round trip from a frame's leaving to its acknowledgement, smoothed, and its variation; 0 until
  // measured.
  int64_t m_rttNs = 0;
  int64_t m_rttVarNs = 0;

  // What the peer tells of our frames (running totals), and the choices they lead to.
  uint32_t m_peerBytesRead = 0;
  uint32_t m_peerBytesRepaired = 0;
  uint32_t m_peerFramesLost = 0;
  double m_errorsPerByte = 0;      // bytes damaged per byte, smoothed
  uint64_t m_cleanBytes = 0;       // bytes read by the peer since it last repaired or lost anything
  double m_lossPerByte = 0;        // frames the peer lost per byte it read, smoothed
  uint64_t m_lostSinceRepair = 0;  // frames the peer lost since its parity last repaired anything
  uint64_t m_dropsOnlyBytes =
      0;  // while above 0, the line loses bytes but damages none: losses add no parity
  int m_parityFloor = 0;      // the parity a step up set, kept until frames come through again
  uint64_t m_floorBytes = 0;  // bytes the peer read since it last lost a frame
  int64_t m_lastStepNs = 0;
  size_t m_peerFrameBytes = 0;  // the longest data frame of the peer's lately, and when it came
  int64_t m_peerFrameNs = 0;
  size_t m_frameData = kStartFrameData;
  int m_parity = 0;

  // Receiving: every position below m_recvNext is held; bytes beyond it that came early, by position; the
  // packet being assembled; complete packets; the stream consumed by the client (what the limit counts from).
  uint64_t m_recvNext = 0;
  std::map<uint64_t, ByteString> m_early;
  size_t m_earlyBytes = 0;
  ByteString m_assembly;
  std::deque<ByteString> m_ready;
  uint64_t m_consumed = 0;    // stream bytes of packets taken by the client
  uint64_t m_readyBytes = 0;  // stream bytes of packets complete but not taken
  uint64_t m_advertised = 0;  // the limit our last acknowledgement gave
  bool m_ackDue = false;
  // The totals our last acknowledgement of its own gave.
  uint32_t m_ackedRead = 0;
  uint32_t m_ackedRepaired = 0;
  uint32_t m_ackedLost = 0;
  uint32_t m_bytesRead = 0;
  uint32_t m_bytesRepaired = 0;
  uint32_t m_framesLost = 0;
  bool m_sawDamage = false;
};

}  // namespace ondrel::link::layer
