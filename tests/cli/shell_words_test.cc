// The words of a line typed at `ondrel shell`: names with blanks and quotes must reach the server whole.
#include <gtest/gtest.h>

#include "cli/serve.h"

namespace ondrel::cli {
namespace {

TEST(ShellWords, QuotesAndBackslashesKeepNamesWhole) {
  const struct {
    std::string line;
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"  get   a.csv\tb.csv  ", {"get", "a.csv", "b.csv"}, ""},
      {"get 'a b.txt' \"c d\"", {"get", "a b.txt", "c d"}, ""},
      {"get a\\ b it\\'s", {"get", "a b", "it's"}, ""},
      {"get \"say \\\"hi\\\"\" 'no \\ escape'", {"get", "say \"hi\"", "no \\ escape"}, ""},
      {"rm ''", {"rm", ""}, ""},
      {"get x'y z'w", {"get", "xy zw"}, ""},
      {"get 'open", {}, "unclosed '"},
      {"get \"open", {}, "unclosed \""},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(SplitWords(c.line, &error), c.words) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
  }
}

}  // namespace
}  // namespace ondrel::cli
