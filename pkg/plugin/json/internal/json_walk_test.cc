/*
 * Holds tables of inputs and expected results for the number grammar and for key matching, each
 * row under its own trace.
 */
#include "pkg/plugin/json/internal/json_walk.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace tarnvik::plugin::json_internal {
namespace {

// SkipDigits starts after the first digit, so for `12345678/` it loads `2345678/` as one word; the
// slash must send it to the byte loop, which stops at 8.
TEST(NumberPrefix, JsonNumberGrammar) {
  struct Case {
    std::string_view text;
    std::size_t want;  // length of the number at the start; 0 when there is none
  } cases[] = {
      {"0", 1},
      {"-0", 2},
      {"7", 1},
      {"1.50", 4},
      {"1E2", 3},
      {"1e+2", 4},
      {"-1.5e-7", 7},
      {"1700000000000", 13},
      {"123456789012345678901234567890", 30},
      {"12345678.12345678e12345678", 26},
      {"12345678901a", 11},  // the caller checks what follows
      {"1234567:", 7},       // ':' sits right after '9' in ASCII
      {"12345678/", 8},      // '/' right before '0'
      {"1 ", 1},
      {"01", 1},
      {"", 0},
      {"-", 0},
      {"+1", 0},
      {"1.", 0},
      {".5", 0},
      {"1.e5", 0},
      {"1e", 0},
      {"1e+", 0},
      {"12345678.x", 0},
      {"-a", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The result is a prefix length, not a verdict on the whole text: `01` gives 1 because a
    // leading zero ends the integer part.
    EXPECT_EQ(NumberPrefix(c.text), c.want);
  }
}

TEST(MatchKey, ExactFirstThenFirstCaseInsensitive) {
  // Rows stands before rows so that the two passes differ: ROWS takes 0, the first key equal
  // without case, while rows takes 1 by exact match.
  constexpr std::array<std::string_view, 3> keys = {"Rows", "rows", "columns"};
  struct Case {
    std::string_view key;
    int want;
  } cases[] = {{"rows", 1},    {"Rows", 0}, {"ROWS", 0}, {"rOwS", 0},
               {"Columns", 2}, {"row", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MatchKey(keys, c.key), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::plugin::json_internal
