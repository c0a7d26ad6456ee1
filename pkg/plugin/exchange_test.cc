#include "pkg/plugin/exchange.h"

#include <gtest/gtest.h>

namespace tarnvik::plugin {
namespace {

TEST(ParseTimeOffset, Table) {
  const std::string legal = "Please enter a legal time offset like 1s/1m/1h/1d.";
  const std::string unit =
      "Unsupported time unit, please enter a legal time offset like 1s/1m/1h/1d.";
  struct Case {
    const char* text;
    std::int64_t want;
    std::string error;
  } cases[] = {
      {"", 0, ""},
      {"h", 0, ""},
      {"5", 0, ""},
      {"1h", 3'600'000, ""},
      {"-30m", -1'800'000, ""},
      {"+2d", 172'800'000, ""},
      {"30d", 2'592'000'000, ""},
      {"15s", 15'000, ""},
      {"5x", 0, unit},
      {"xh", 0, legal},
      {"1.5h", 0, legal},
      {"xx", 0, legal},  // the count is tested before the unit
      {"-h", 0, legal},
      {" 1h", 0, legal},
      {"9223372036854775807s", 0, legal},  // would not fit in 64 bits
      {"106751991167d", 106'751'991'167LL * 86'400'000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTimeOffset(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace tarnvik::plugin
