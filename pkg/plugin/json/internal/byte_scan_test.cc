#include "pkg/plugin/json/internal/byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tarnvik::plugin::json_internal {
namespace {

constexpr Blocks kEvery[] = {Blocks::kBest, Blocks::kSse2, Blocks::kScalar};

// Random texts over the bytes the scans look for, of lengths around the 16-byte loads, each
// scanned from every offset by every twin: all must give the answer of a plain loop.
TEST(ByteScan, EveryTwinFindsWhatAPlainLoopFinds) {
  std::mt19937 rng(20250102);
  const char alphabet[] = {'a', 'b', '"', '\\', '\x1f', ' ', '\x7f', '\x80', '\xc3', '\xff'};
  for (int round = 0; round < 2000; ++round) {
    const std::size_t len = rng() % 40;
    std::string text;
    for (std::size_t i = 0; i < len; ++i) {
      // Mostly plain bytes, so that stops fall at every distance from a load's start.
      text += rng() % 8 == 0 ? alphabet[2 + rng() % 8] : alphabet[rng() % 2];
    }
    SCOPED_TRACE(text);
    std::string buffer = text + std::string(kReadPastEnd, '"');  // the padding must not count
    const char* const end = buffer.data() + len;
    for (std::size_t from = 0; from <= len; ++from) {
      const char* want = buffer.data() + from;
      while (want < end && *want != '"' && *want != '\\' &&
             static_cast<unsigned char>(*want) >= 0x20 && static_cast<unsigned char>(*want) < 0x80)
        ++want;
      const std::string_view rest(buffer.data() + from, len - from);
      for (const Blocks blocks : kEvery) {
        SCOPED_TRACE(static_cast<int>(blocks));
        EXPECT_EQ(FindStringStop(buffer.data() + from, end, blocks), want);
        EXPECT_EQ(HasBackslash(rest, blocks), rest.find('\\') != std::string_view::npos);
      }
    }
  }
}

TEST(ByteScan, BlockMasksOfEveryTwinAgree) {
  std::mt19937 rng(7);
  const char alphabet[] = {'{', '}', '[', ']', '"', '\\', 'a', '{' | 0x20, '}' ^ 0x20, ' '};
  for (int round = 0; round < 500; ++round) {
    char block[64];
    for (char& c : block) c = alphabet[rng() % sizeof(alphabet)];
    const BlockMasks scalar = ClassifyScalar(block);
    for (int i = 0; i < 64; ++i) {
      const char c = block[i];
      const auto bit = [&](std::uint64_t m) { return ((m >> i) & 1) != 0; };
      ASSERT_EQ(bit(scalar.backslash), c == '\\');
      ASSERT_EQ(bit(scalar.quote), c == '"');
      ASSERT_EQ(bit(scalar.open), c == '{' || c == '[');
      ASSERT_EQ(bit(scalar.close), c == '}' || c == ']');
    }
#if defined(__SSE2__)
    const BlockMasks sse2 = ClassifySse2(block);
    EXPECT_EQ(sse2.backslash, scalar.backslash);
    EXPECT_EQ(sse2.quote, scalar.quote);
    EXPECT_EQ(sse2.open, scalar.open);
    EXPECT_EQ(sse2.close, scalar.close);
#endif
  }
}

}  // namespace
}  // namespace tarnvik::plugin::json_internal
