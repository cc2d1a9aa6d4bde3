// The send window: our frames on their way to the peer, four at most, numbered 0..7, each kept until the peer
// acknowledges it, with what the engine knows of when each copy leaves the port. The window's timers
// (tmrFrame) belong to the engine, which this tells which ones to stop.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/errors.h"
#include "link/frames.h"

namespace ondrel::link {

using base::ByteString;

// One send or receive slot; the frame with sequence number s lives in slot s mod 4.
struct FrameSlot {
  uint8_t Seq = 0;
  ByteString Data;
  bool Present = false;
};

// Frames a sender may have unacknowledged.
constexpr int16_t kWindowFrames = 4;

class SendWindow {
 public:
  int16_t Base() const { return m_sendBase; }
  int16_t Count() const { return m_sendCount; }
  bool Full() const { return m_sendCount >= kWindowFrames; }
  const std::array<FrameSlot, 4>& Slots() const { return m_sendSlots; }
  const FrameSlot& Slot(int slot) const { return m_sendSlots[slot]; }
  // The slot of the i-th outstanding frame, oldest first.
  int SlotOf(int16_t i) const { return (m_sendBase + i) % 4; }

  // Whether the frame numbered n is sent and not yet acknowledged.
  bool IsOutstanding(int16_t n) const {
    for (int16_t i = 0; i < m_sendCount; ++i) {
      if ((m_sendBase + i) % 8 == n) return true;
    }
    return false;
  }

  // Takes packet p as the next frame; returns its slot.
  int Add(const ByteString& p) {
    const int16_t k = static_cast<int16_t>(m_sendBase + m_sendCount);
    const int slot = k % 4;
    m_sendSlots[slot].Seq = static_cast<uint8_t>(k % 8);
    m_sendSlots[slot].Data = p;
    return slot;
  }
  // The frame Add took has been written.
  void Sent() { ++m_sendCount; }

  // Frees every outstanding frame up to and including a, oldest first, calling freed(slot) for each; returns
  // false when a is not outstanding (nothing is freed).
  template <typename F>
  bool Acknowledge(int16_t a, F&& freed) {
    if (!IsOutstanding(a)) return false;
    do {
      --m_sendCount;
      const int slot = m_sendBase % 4;
      freed(slot);
      m_deferredResends &= static_cast<uint8_t>(~(1u << slot));
      m_sendBase = NextSeq(m_sendBase);
      ++m_framesAcknowledged;
    } while (m_sendBase != NextSeq(a));
    return true;
  }

  // A NAK asked for one of our frames again.
  void NakTaken() { ++m_naksTaken; }
  // An ACK frame came, also one that frees nothing: the peer's answer to a copy of a frame it had already
  // acknowledged (that acknowledgement lost, or still behind a long frame of ours) is an answer all the same.
  void AckHeard() { ++m_acksHeard; }
  // The peer's answers so far: a peer that acknowledges or asks for a frame again is responding.
  uint64_t FramesAcknowledged() const { return m_framesAcknowledged; }
  uint64_t NaksTaken() const { return m_naksTaken; }
  uint64_t AcksHeard() const { return m_acksHeard; }

  // A copy of the slot's frame was written and can have left the port at leaveNs.
  void Leaves(int slot, int64_t leaveNs) { m_leaveNs[slot] = leaveNs; }
  int64_t LeaveNs(int slot) const { return m_leaveNs[slot]; }
  // A frame of frameBytes written into the output took leftNs more to leave: noted as a full frame's time,
  // the longest on this link kept.
  void FrameLeft(int64_t leftNs, int64_t frameBytes) {
    if (leftNs <= 0 || frameBytes <= 0) return;
    m_longestFrameNs =
        std::max(m_longestFrameNs, leftNs * static_cast<int64_t>(kFullFrameLength) / frameBytes);
  }
  // The longest a full frame of ours has been seen to take to leave on this link.
  int64_t LongestFrameNs() const { return m_longestFrameNs; }
  void NewLink() { m_longestFrameNs = 0; }

  // The copy sent last behind an answer to the peer's enquiry: is it the one still leaving?
  bool LastCopyWentBehindAnswer(int slot, int64_t nowNs) const {
    return m_leaveNs[slot] > nowNs && m_leaveNs[slot] == m_behindAnswerLeaveNs[slot];
  }
  void WentBehindAnswer(int slot) { m_behindAnswerLeaveNs[slot] = m_leaveNs[slot]; }

  // Retransmissions held back while a frame of the peer's arrives.
  bool AnyDeferred() const { return m_deferredResends != 0; }
  bool Deferred(int slot) const { return (m_deferredResends & (1u << slot)) != 0; }
  void Defer(int slot, bool deferred) {
    const uint8_t bit = static_cast<uint8_t>(1u << slot);
    m_deferredResends = deferred ? static_cast<uint8_t>(m_deferredResends | bit)
                                 : static_cast<uint8_t>(m_deferredResends & ~bit);
  }

  // Empty, numbering from 0 again; the copies' leave times stay (a copy may still be leaving).
  void Reset() {
    m_deferredResends = 0;
    m_sendBase = 0;
    m_sendCount = 0;
    m_sendSlots = {};
  }

 private:
  int16_t m_sendBase = 0;
  int16_t m_sendCount = 0;
  std::array<FrameSlot, 4> m_sendSlots{};
  // When each slot's copy can have left the port, and the copy each slot last sent behind an answer to the
  // peer's enquiry.
  std::array<int64_t, 4> m_leaveNs{};
  std::array<int64_t, 4> m_behindAnswerLeaveNs{};
  int64_t m_longestFrameNs = 0;
  uint8_t m_deferredResends = 0;
  uint64_t m_framesAcknowledged = 0;
  uint64_t m_naksTaken = 0;
  uint64_t m_acksHeard = 0;
};

}  // namespace ondrel::link
