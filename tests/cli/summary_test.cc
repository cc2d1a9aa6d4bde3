// The summary line's account of a transfer: a rate the line cannot carry is never told as a share of it.
#include <gtest/gtest.h>

#include "cli/transfer.h"

namespace ondrel::cli {
namespace {

TEST(RateSummary, ShareOfTheLineOnlyWhenTheLineCouldCarryIt) {
  struct Case {
    uint64_t bytes;
    double seconds;
    int32_t line;
    const char* expected;
  } cases[] = {
      {61440, 33.0, 19200, "61440 bytes in 33.0 s, 1.9 kB/s, 97.0% of the line's 19200 bit/s"},
      {1920, 1.0, 19200, "1920 bytes in 1.0 s, 1.9 kB/s, 100.0% of the line's 19200 bit/s"},
      // A cable of pseudo-terminals runs as fast as the ends take the bytes, whatever --speed says.
      {113450, 1.0, 19200, "113450 bytes in 1.0 s, 113.5 kB/s, faster than the 19200 bit/s set for the line"},
      {0, 0.0, 19200, "0 bytes in 0.0 s, 0 B/s, 0.0% of the line's 19200 bit/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(RateSummary(c.bytes, c.seconds, c.line), c.expected);
}

}  // namespace
}  // namespace ondrel::cli
