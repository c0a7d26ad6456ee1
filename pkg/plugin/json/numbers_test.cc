#include "pkg/plugin/json/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace tarnvik::plugin {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ParseInt64, SignAndDigitsOnlyAndSaturates) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {"-0", 0},
      {"1700000000123", 1700000000123},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"123456789012345678901234567890", kMax},
      {"-123456789012345678901234567890", kMin},
      // Anything but sign and digits gives 0, saturated or not.
      {"1.5", 0},
      {"1e3", 0},
      {"1E2", 0},
      {" 1", 0},
      {"1 ", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"+-1", 0},
      {"12a", 0},
      {"123456789012345678901234567890x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseInt64(c.text), c.want);
  }
}

TEST(ParseFloat64, DecimalAndExponentFormsWithRangeRules) {
  struct Case {
    std::string_view text;
    double want;
  } cases[] = {
      {"1.25", 1.25},
      {"-7.9", -7.9},
      {"1.50", 1.5},
      {"1E2", 100.0},
      {"+2.5e-1", 0.25},
      {"0.1", 0.1},
      {"42", 42.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      // Halfway cases round to the even neighbour: 2^53+1 and 2^53+3.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"4.9e-324", 4.9e-324},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"10000e305", kInf},
      {"0.001e310", 1e307},
      {"1e-400", 0.0},
      {"0.00001e-320", 0.0},
      {"-1e-400", 0.0},
      // Text that does not parse gives 0.
      {"", 0.0},
      {"abc", 0.0},
      {"inf", 0.0},
      {"nan", 0.0},
      {"-infinity", 0.0},
      {"1.5x", 0.0},
      {" 1", 0.0},
      {"1 ", 0.0},
      {"0x10", 0.0},
      {"-", 0.0},
      {"e5", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFloat64(c.text), c.want);
  }
  EXPECT_TRUE(std::signbit(ParseFloat64("-0")));
}

// Plain decimals take a shortcut past from_chars; it must agree with from_chars to the bit,
// around every length and dot position where the shortcut starts or stops applying.
TEST(ParseFloat64, PlainDecimalsAgreeWithFromCharsBitForBit) {
  std::mt19937_64 random(20261216);
  std::size_t checked = 0;
  for (int round = 0; round < 200'000; ++round) {
    const std::size_t length = 1 + random() % 19;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      // Mostly nines and zeros near the ends, where rounding and leading zeros matter.
      const std::uint64_t pick = random() % 4;
      text += pick == 0 ? '9' : pick == 1 ? '0' : static_cast<char>('0' + random() % 10);
    }
    if (random() % 4 != 0) text.insert(random() % (length + 1), ".");
    const bool negative = random() % 2 == 0;
    double want = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), want, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size()) continue;  // "1." and the like
    if (negative) want = -want;
    const double got = ParseFloat64((negative ? "-" : "") + text);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << text;
    ++checked;
  }
  EXPECT_GT(checked, 100'000u);
}

TEST(TruncateToInt64, TowardZeroAndSaturating) {
  struct Case {
    double v;
    std::int64_t want;
  } cases[] = {
      {1.25, 1},
      {-7.9, -7},
      {0.999, 0},
      {-0.999, 0},
      {9.3e18, kMax},
      {-9.3e18, kMin},
      {9223372036854775808.0, kMax},                 // 2^63, first value out of range
      {-9223372036854775808.0, kMin},                // -2^63 itself fits
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {kInf, kMax},
      {-kInf, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(TruncateToInt64(c.v), c.want);
  }
  // The BIGINT path: the text read as a float, then truncated.
  EXPECT_EQ(TruncateToInt64(ParseFloat64("-7.9")), -7);
  EXPECT_EQ(TruncateToInt64(ParseFloat64("1e400")), kMax);
}

TEST(MillisToNanos, SaturatesInsteadOfOverflowing) {
  struct Case {
    std::int64_t millis;
    std::int64_t want;
  } cases[] = {
      {1500, 1'500'000'000},
      {-1, -1'000'000},
      {0, 0},
      {9223372036854, 9223372036854000000},
      {9223372036855, kMax},
      {-9223372036855, kMin},
      {kMax, kMax},
      {kMin, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(MillisToNanos(c.millis), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::plugin
