#include "queue/clsQueue.h"

#include <deque>
#include <string>

#include <gtest/gtest.h>

namespace ondrel::queue {
namespace {

using ondrel::base::Error;
using ondrel::platform::Variant;

Variant Item(int n) {
  return Variant::Str("packet " + std::to_string(n));
}

TEST(clsQueue, RemoveOnANewQueueGivesEmpty) {
  clsQueue q;
  EXPECT_TRUE(q.Remove().IsEmpty());
  EXPECT_TRUE(q.Remove().IsEmpty());
  EXPECT_EQ(q.Count(), 0);
}

// Items at a depth that varies from 0 to 6, three times round the ring: order is kept across every wrap from
// 1023 to 0, with items waiting on both sides of it.
TEST(clsQueue, FirstInFirstOutAcrossTheWrap) {
  clsQueue q;
  std::deque<int> expected;
  for (int i = 0; i < 3 * clsQueue::kSlots; ++i) {
    q.Insert(Item(i));
    expected.push_back(i);
    while (static_cast<int>(expected.size()) > i % 7) {
      ASSERT_EQ(q.Remove(), Item(expected.front())) << "after inserting " << i;
      expected.pop_front();
    }
    ASSERT_EQ(q.Count(), static_cast<int>(expected.size()));
  }
  for (int i : expected) ASSERT_EQ(q.Remove(), Item(i));
  EXPECT_TRUE(q.Remove().IsEmpty());
}

// A client that never collects keeps the newest 1023 packets.
TEST(clsQueue, WhenFullTheOldestItemIsDropped) {
  for (int extra : {0, 1, 2, 3000}) {
    SCOPED_TRACE(extra);
    clsQueue q;
    const int total = clsQueue::kSlots - 1 + extra;
    for (int i = 0; i < total; ++i) q.Insert(Item(i));
    EXPECT_EQ(q.Count(), 1023);
    for (int i = extra; i < total; ++i) ASSERT_EQ(q.Remove(), Item(i));
    EXPECT_TRUE(q.Remove().IsEmpty());
  }
}

TEST(clsQueue, EveryNonEmptyValueIsAnItem) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  const Variant items[] = {Variant::Str(""), Variant::Str(allBytes), Variant::I4(0), Variant::I2(-1)};
  clsQueue q;
  for (const Variant& v : items) q.Insert(v);
  for (const Variant& v : items) EXPECT_EQ(q.Remove(), v);
  EXPECT_TRUE(q.Remove().IsEmpty());
}

// Refused on a full queue, where a stored item would have pushed the oldest one out.
TEST(clsQueue, EmptyAndNullAreRefusedAndChangeNothing) {
  for (const Variant& bad : {Variant(), Variant::Null()}) {
    SCOPED_TRACE(bad.IsNull() ? "Null" : "Empty");
    clsQueue q;
    for (int i = 0; i < clsQueue::kSlots - 1; ++i) q.Insert(Item(i));
    try {
      q.Insert(bad);
      FAIL() << "insert accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), -2147220704);
      EXPECT_EQ(e.source(), "Ondrel.clsQueue");
      EXPECT_EQ(e.description(), "Can't insert into queue. (-2147220704)");
    }
    EXPECT_EQ(q.Count(), 1023);
    for (int i = 0; i < clsQueue::kSlots - 1; ++i) ASSERT_EQ(q.Remove(), Item(i));
    EXPECT_TRUE(q.Remove().IsEmpty());
  }
}

}  // namespace
}  // namespace ondrel::queue
