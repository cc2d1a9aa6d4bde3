// The bounded first-in, first-out store of received packets between the receive path and GetPacket. When
// full, a new item pushes the oldest one out; the receive path never lets that happen to a packet the peer
// was told had arrived: it checks Full() and keeps the packet in its window until the client takes one.
#pragma once

#include <array>
#include <cstdint>

#include "platform/automation/values.h"

namespace ondrel::queue {

constexpr int32_t kErrInsert = ondrel::base::kErrorBase + 800;
constexpr int32_t kErrRemove = ondrel::base::kErrorBase + 801;
constexpr const char* kQueueSource = "Ondrel.clsQueue";

class clsQueue {
 public:
  static constexpr int kSlots = 1024;  // holds at most kSlots - 1 items: empty exactly when head == tail

  // Stores a copy of e; drops the oldest item when the ring is full. Empty or Null is refused with
  // Error(base + 800, "Ondrel.clsQueue", "Can't insert into queue. (-2147220704)").
  void Insert(const ondrel::platform::Variant& e);
  // The oldest item, or Empty when the queue is empty.
  ondrel::platform::Variant Remove();
  // Number of items waiting.
  int Count() const { return (m_tail - m_head + kSlots) % kSlots; }
  // True when the next Insert would push the oldest item out.
  bool Full() const { return Count() == kSlots - 1; }

 private:
  std::array<ondrel::platform::Variant, kSlots> m_items{};
  int16_t m_tail = 0;
  int16_t m_head = 0;
};

}  // namespace ondrel::queue
