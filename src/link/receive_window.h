// The receive window: the peer's frames taken out of order, four at most, numbered 0..7, held until the ones
// before them have come, and the queue of packets delivered to the client. A packet is acknowledged to the
// peer only once it is in the queue: a full queue holds the rest in the window, unacknowledged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "link/send_window.h"
#include "queue/clsQueue.h"

namespace ondrel::link {

class ReceiveWindow {
 public:
  // The number of the next frame to deliver; frames carry PrevSeq of it as their acknowledgement number.
  int16_t Next() const { return m_recvNext; }
  const std::array<FrameSlot, 4>& Slots() const { return m_recvSlots; }

  bool Contains(int16_t n) const {
    for (int16_t i = 0; i < kWindowFrames; ++i) {
      if ((m_recvNext + i) % 8 == n) return true;
    }
    return false;
  }
  // Takes the packet of frame s unless the window holds it already or s lies outside; returns whether it did.
  bool Hold(int16_t s, ByteString packet) {
    FrameSlot& slot = m_recvSlots[s % 4];
    if (slot.Present || !Contains(s)) return false;
    slot.Seq = static_cast<uint8_t>(s);
    slot.Data = std::move(packet);
    slot.Present = true;
    return true;
  }
  // Frames are held behind a gap (or behind a full queue).
  bool AnyHeld() const {
    bool held = false;
    for (const FrameSlot& r : m_recvSlots) held |= r.Present;
    return held;
  }
  // The frame at Next() is here but the queue has no room for it: nothing is missing, the client is behind.
  bool WaitingForQueue() const { return m_recvSlots[m_recvNext % 4].Present; }

  // Moves the packets that are next in sequence into the queue while it has room; returns how many it moved,
  // and counts in queued those the queue took. A full queue would push its oldest packet out, one the peer
  // has been told we hold: the packet stays in the window instead.
  int DeliverInOrder(uint64_t& queued) {
    int delivered = 0;
    while (WaitingForQueue() && !Queue().Full()) {
      FrameSlot& next = m_recvSlots[m_recvNext % 4];
      try {
        m_rxQueue->Insert(platform::Variant::Str(std::move(next.Data)));
        ++queued;
      } catch (const base::Error&) {
        // Queue errors carry negative numbers and do not end the event.
      }
      ++delivered;
      next.Data.clear();
      next.Present = false;
      m_recvNext = NextSeq(m_recvNext);
    }
    return delivered;
  }

  queue::clsQueue& Queue() {
    if (!m_rxQueue) m_rxQueue = std::make_unique<queue::clsQueue>();
    return *m_rxQueue;
  }
  int QueuedPackets() const { return m_rxQueue ? m_rxQueue->Count() : 0; }

  // Empty, numbering from 0 again; the queue keeps what the client has not taken.
  void Reset() {
    m_recvNext = 0;
    m_recvSlots = {};
  }

 private:
  int16_t m_recvNext = 0;
  std::array<FrameSlot, 4> m_recvSlots{};
  std::unique_ptr<queue::clsQueue> m_rxQueue;
};

}  // namespace ondrel::link
