/*
 * Checks how boolean bytes are packed into bits and how body buffers are placed back to back. Both
 * tests are table-driven and compare against values worked out by hand, with SCOPED_TRACE naming
 * the failing case. The sizes around multiples of eight matter most, since rounding up happens
 * there.
 */
#include "host/frames/ipc_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnvik::frames::internal {
namespace {

TEST(PackBits, LeastSignificantBitFirstAnyNonZeroIsTrue) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bools;
    std::vector<std::uint8_t> want;
  };
  // In the "non-one bytes" case positions 0, 1, 2, 4 and 7 are non-zero, so the first byte is 1 +
  // 2 + 4 + 16 + 128 = 0x97; of the remaining two only the second is set, giving 0x02.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one true", {1}, {0x01}},
      {"partial byte", {0, 1, 1}, {0x06}},
      {"full byte", {1, 0, 0, 0, 0, 0, 0, 1}, {0x81}},
      {"all true", {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0xFF, 0x01}},
      {"non-one bytes", {2, 0x80, 0xFF, 0, 0x7F, 0, 0, 0x10, 0, 3}, {0x97, 0x02}},
      {"seventeen", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, {0x00, 0x55, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard byte after the output shows that nothing is written past ceil(n / 8).
    std::vector<std::uint8_t> out(c.want.size() + 1, 0xEE);
    PackBits(c.bools.data(), c.bools.size(), out.data());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end() - 1), c.want);
    EXPECT_EQ(out.back(), 0xEE);
  }
}

TEST(LayOutBody, PadsEachBufferToEightBytes) {
  std::vector<BodyBuffer> buffers = {
      {},                                             // empty validity bitmap
      {.count = 24},                                  // three int64
      {.kind = BodyBuffer::Kind::kBits, .count = 9},  // two bytes of bits
      {.count = 12},                                  // three int32 offsets
      {.count = 1},
      {.kind = BodyBuffer::Kind::kBits, .count = 64},
  };
  EXPECT_EQ(LayOutBody(buffers), 24u + 8 + 16 + 8 + 8);
  // The empty buffer has length 0, so it shares offset 0 with the buffer after it.
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{0, 0},   {0, 24}, {24, 8},
                                                                 {32, 16}, {48, 8}, {56, 8}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffers[i].offset, want[i].first);
    EXPECT_EQ(buffers[i].length, want[i].second);
  }
}

}  // namespace
}  // namespace tarnvik::frames::internal
