/*
 * Checks how the automation layer turns an exception in flight into a client error number, and how
 * Variant reports its kind and compares values. CurrentErrorNumber is read from inside a catch
 * block, so the exception being handled decides the number.
 */
#include "platform/automation/values.h"

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ondrel::platform {
namespace {

// Faults inside a member reach the error reporter as the run-time numbers a client expects; errors that
// already carry a number keep it.
TEST(CurrentErrorNumber, MapsEachKindOfFaultToItsNumber) {
  // Each case pairs a label, a callable that must throw, and the number that fault must map to.
  struct Case {
    const char* what;
    std::function<void()> fault;
    int32_t expected;
  };
  // Both allocation failures, bad_alloc and the length_error from reserving past max_size, expect
  // the same number, 7.
  const std::vector<Case> cases = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, 7},
      {"length_error", [] { std::string().reserve(std::string().max_size() + 1); }, 7},
      {"out_of_range from at()", [] { (void)std::vector<int>(3).at(3); }, 9},
      {"overflow_error", [] { throw std::overflow_error("x"); }, 6},
      {"bad_variant_access", [] { (void)Variant().AsString(); }, 13},
      {"RuntimeError", [] { throw RuntimeError(kErrorBase + 612); }, kErrorBase + 612},
      {"RuntimeError 8005", [] { throw RuntimeError(8005); }, 8005},
      {"AutomationError", [] { throw AutomationError(kErrorBase + 602, "Ondrel.frmOnd", "m"); },
       kErrorBase + 602},
      {"other std::exception", [] { throw std::runtime_error("x"); }, 51},
      {"non-exception", [] { throw 42; }, 51},
  };
  for (const Case& c : cases) {
    int32_t number = 0;
    // number starts at 0, so a fault that does not throw also fails the EXPECT_EQ below.
    try {
      c.fault();
      ADD_FAILURE() << c.what << ": did not throw";
    } catch (...) {
      // Called while the caught exception is still active, which is what CurrentErrorNumber
      // inspects.
      number = CurrentErrorNumber();
    }
    EXPECT_EQ(number, c.expected) << c.what;
  }
}

TEST(Variant, KindsValuesAndEquality) {
  EXPECT_EQ(Variant().kind(), Variant::Kind::Empty);
  EXPECT_EQ(Variant::Null().kind(), Variant::Kind::Null);
  EXPECT_EQ(Variant::I2(-3).kind(), Variant::Kind::I2);
  EXPECT_EQ(Variant::I4(70000).kind(), Variant::Kind::I4);
  EXPECT_EQ(Variant::Str("").kind(), Variant::Kind::String);
  EXPECT_TRUE(Variant().IsEmpty());
  EXPECT_TRUE(Variant::Null().IsNull());
  EXPECT_FALSE(Variant::Str("").IsEmpty());  // an empty string is a value, not Empty

  // Byte strings keep every byte value, NUL included.
  std::string all;
  // All 256 byte values, 0 included, must survive a round trip through Str and AsString.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(Variant::Str(all).AsString(), all);

  EXPECT_EQ(Variant::I2(1), Variant::I2(1));
  // Equality compares kind as well as value: I2(1) and I4(1) differ, and Empty equals neither Null
  // nor an empty string.
  EXPECT_NE(Variant::I2(1), Variant::I4(1));
  EXPECT_NE(Variant(), Variant::Null());
  EXPECT_NE(Variant(), Variant::Str(""));
}

}  // namespace
}  // namespace ondrel::platform
