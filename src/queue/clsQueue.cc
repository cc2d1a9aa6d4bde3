/*
 * A ring of kSlots Variant slots with a head index (the oldest item) and a tail index (the next
 * free slot); a full ring drops its oldest item. Errors are rethrown with the queue's source and
 * error number.
 */
#include "queue/clsQueue.h"

#include <string>

namespace ondrel::queue {

using ondrel::base::CurrentErrorNumber;
using ondrel::base::Error;
using ondrel::base::RuntimeError;
using ondrel::platform::Variant;

void clsQueue::Insert(const Variant& e) {
  try {
    if (e.IsEmpty() || e.IsNull()) throw RuntimeError(kErrInsert);
    m_items[m_tail] = e;
    m_tail = static_cast<int16_t>((m_tail + 1) % kSlots);
    // With head 0 and tail 1023, an insert writes slot 1023 and the tail wraps to 0 == head, so
    // the head moves to 1 and drops the oldest item.
    if (m_tail == m_head) m_head = static_cast<int16_t>((m_head + 1) % kSlots);
  } catch (...) {
    int32_t n = CurrentErrorNumber();
    throw Error(kErrInsert, kQueueSource, "Can't insert into queue. (" + std::to_string(n) + ")");
  }
}

Variant clsQueue::Remove() {
  try {
    if (m_head == m_tail) return Variant();
    Variant item = std::move(m_items[m_head]);
    // Resets the vacated slot so it no longer holds the removed value.
    m_items[m_head] = Variant();
    m_head = static_cast<int16_t>((m_head + 1) % kSlots);
    return item;
  } catch (...) {
    int32_t n = CurrentErrorNumber();
    throw Error(kErrRemove, kQueueSource, "Can't remove element from queue. (" + std::to_string(n) + ")");
  }
}

}  // namespace ondrel::queue
