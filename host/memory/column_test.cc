#include "host/memory/column.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarnvik::memory {
namespace {

// First in this file, so that the block cache holds only what this test frees.
TEST(TieredBlocks, FreedLargeBlocksServeTheNextAllocation) {
  const std::size_t bytes = std::size_t{3} << 20;
  const Block first = TieredBlocks::Grow({}, 0, bytes);
  ASSERT_GE(first.bytes, bytes);
  static_cast<char*>(first.p)[bytes - 1] = 1;  // the whole size is usable
  TieredBlocks::Free(first);
  const Block second = TieredBlocks::Grow({}, 0, bytes - 100);  // same rounded size
  EXPECT_EQ(second.p, first.p);
  TieredBlocks::Free(second);

  Column<std::int64_t> column;
  column.assign(1 << 18, 7);  // 2 MiB of values
  EXPECT_EQ(column.back(), 7);
}

// Columns grow from malloc'd memory into large blocks and then by remapping those; every way
// of growing must keep the values written so far, over either allocator.
template <class Blocks>
class ColumnOver : public ::testing::Test {};
using Allocators = ::testing::Types<TieredBlocks, MallocBlocks>;
TYPED_TEST_SUITE(ColumnOver, Allocators);

TYPED_TEST(ColumnOver, GrowingKeepsEveryValue) {
  using Ints = Column<std::int64_t, TypeParam>;
  constexpr std::size_t kValues = std::size_t{3} << 20;  // 24 MiB: several remaps
  Ints pushed;
  for (std::size_t i = 0; i < kValues; ++i) pushed.push_back(static_cast<std::int64_t>(i * 3));
  Column<char, TypeParam> appended;
  std::string piece;
  for (std::size_t i = 0; appended.size() < (std::size_t{5} << 20); ++i) {
    piece = std::to_string(i) + ",";
    appended.append(piece.data(), piece.size());
  }
  Ints resized;
  for (std::size_t n = 1; n < kValues; n = n * 2 + 1) {
    const std::size_t old = resized.size();
    resized.resize(n);
    for (std::size_t i = old; i < n; ++i) resized[i] = static_cast<std::int64_t>(i);
  }

  std::size_t bad = 0;
  for (std::size_t i = 0; i < kValues; ++i) bad += pushed[i] != static_cast<std::int64_t>(i * 3);
  for (std::size_t i = 0; i < resized.size(); ++i)
    bad += resized[i] != static_cast<std::int64_t>(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(pushed.size(), kValues);
  EXPECT_GE(pushed.capacity(), kValues);
  std::string text;
  for (std::size_t i = 0; text.size() < appended.size(); ++i) text += std::to_string(i) + ",";
  EXPECT_EQ(std::string_view(appended.data(), appended.size()), text);

  // Copies are deep, moves hand the block over; both keep the values.
  Ints copy = pushed;
  copy[0] = -1;
  EXPECT_EQ(pushed[0], 0);
  Ints moved = std::move(pushed);
  EXPECT_EQ(moved.size(), kValues);
  EXPECT_EQ(moved.back(), static_cast<std::int64_t>((kValues - 1) * 3));
  moved = copy;
  EXPECT_EQ(moved[0], -1);
  EXPECT_EQ(moved.back(), copy.back());
}

// Many mid-sized columns growing side by side, as one per series does: each keeps its own
// values whether it stays in malloc'd memory, grows within a slot of its own, leaves it for a
// large block, or finds no slot free (more columns than there are slots).
TEST(Column, ManyColumnsGrowingSideBySideKeepTheirValues) {
  struct Case {
    const char* name;
    std::size_t columns;
    std::size_t values;  // per column
  };
  const Case cases[] = {
      {"below a page each", 64, 300},
      {"within their slots", 1200, 2500},
      {"past their slots into malloc'd memory", 8, 60'000},
      {"past their slots into large blocks", 6, 300'000},
      {"more columns than slots", 17'000, 520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Column<std::int64_t>> columns(c.columns);
    for (std::size_t i = 0; i < c.values; ++i) {
      for (std::size_t k = 0; k < c.columns; ++k) {
        columns[k].push_back(static_cast<std::int64_t>(k * 1'000'003 + i));
      }
    }
    std::size_t bad = 0;
    for (std::size_t k = 0; k < c.columns; ++k) {
      ASSERT_EQ(columns[k].size(), c.values);
      for (std::size_t i = 0; i < c.values; ++i) {
        bad += columns[k][i] != static_cast<std::int64_t>(k * 1'000'003 + i);
      }
    }
    EXPECT_EQ(bad, 0u);
    // Every other column freed, the rest grown further and copied: freed memory handed out
    // again must not be shared with a live column.
    for (std::size_t k = 0; k < c.columns; k += 2) columns[k] = Column<std::int64_t>();
    std::vector<Column<std::int64_t>> fresh(c.columns / 2);
    for (auto& f : fresh) f.assign(c.values, -7);
    for (std::size_t k = 1; k < c.columns; k += 2) {
      const Column<std::int64_t> before = columns[k];
      columns[k].append(before.data(), before.size());
      Column<std::int64_t> copy = columns[k];
      for (std::size_t i = 0; i < 2 * c.values; ++i) {
        bad += copy[i] != static_cast<std::int64_t>(k * 1'000'003 + i % c.values);
      }
    }
    for (const auto& f : fresh) {
      bad += static_cast<std::size_t>(std::count(f.begin(), f.end(), -7) !=
                                      static_cast<long>(c.values));
    }
    EXPECT_EQ(bad, 0u);
  }
}

// A large column that outgrows its block moves into a cached block big enough, copying its
// values (in a process of its own, as ctest runs each test, the cache holds just the blocks
// freed here: the column takes the 4 MiB one, then moves into the 64 MiB one).
TEST(Column, LargeGrowthIntoACachedBlockKeepsTheValues) {
  const auto value = [](std::size_t i) { return static_cast<std::int64_t>(i * 7 + 1); };
  Column<std::int64_t> grown;
  {
    Column<std::int64_t> small;
    small.assign(std::size_t{1} << 19, 0);  // 4 MiB, then cached
  }
  for (std::size_t i = 0; i < (std::size_t{3} << 17); ++i) grown.push_back(value(i));  // 3 MiB
  {
    Column<std::int64_t> big;
    big.assign(std::size_t{1} << 23, -1);  // 64 MiB, then cached
  }
  for (std::size_t i = grown.size(); i < (std::size_t{3} << 18); ++i) grown.push_back(value(i));
  std::size_t bad = 0;
  for (std::size_t i = 0; i < grown.size(); ++i) bad += grown[i] != value(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(grown.size(), std::size_t{3} << 18);
}

// Columns that grow side by side are written at the same positions of their blocks; blocks
// that all started on one alignment would send every row's stores to one cache set. Slot
// blocks start at cache lines spread over the page (and beyond), and stay aligned for any
// value type.
TEST(TieredBlocks, SlotBlocksStartAtSpreadOutCacheLines) {
  std::vector<Block> blocks;
  std::vector<bool> lines(64);
  for (int i = 0; i < 64; ++i) {
    const Block b = TieredBlocks::Grow({}, 0, 8192);
    blocks.push_back(b);
    const auto at = reinterpret_cast<std::uintptr_t>(b.p);
    EXPECT_EQ(at % 64, 0u);
    lines[at % 4096 / 64] = true;
  }
  EXPECT_GE(std::count(lines.begin(), lines.end(), true), 32);
  for (const Block& b : blocks) TieredBlocks::Free(b);
}

// Freed slots keep their pages while what they hold stays under the slot cache's bound, so
// the next call's columns (many small ones, one per series) find them resident. What counts
// against the bound is what the blocks touched: 1,500 blocks of two pages touch at most 18 MiB
// (a start within a page adds one), well under it, though their spread-out starts lie up to
// 128 KiB into their slots.
TEST(TieredBlocks, FreedSlotBlocksKeepTheirPagesUnderTheCacheBound) {
  std::vector<Block> blocks;
  for (int i = 0; i < 1500; ++i) {
    const Block b = TieredBlocks::Grow({}, 0, 8192);
    ASSERT_NE(b.p, nullptr);
    std::memset(b.p, 1, 8192);
    blocks.push_back(b);
  }
  for (const Block& b : blocks) TieredBlocks::Free(b);
  std::size_t dropped = 0;
  for (const Block& b : blocks) {
    const auto at = reinterpret_cast<std::uintptr_t>(b.p);
    unsigned char resident = 0;
    ASSERT_EQ(mincore(reinterpret_cast<void*>(at / kPage * kPage), kPage, &resident), 0);
    if ((resident & 1) == 0) ++dropped;
  }
  EXPECT_EQ(dropped, 0u);
}

// Blocks of every tier, allocated whole and freed with the size they hold.
TEST(TieredBlocks, BlocksOfEveryTierHoldWhatWasAsked) {
  for (const std::size_t bytes : {std::size_t{100}, std::size_t{4096}, std::size_t{70'000},
                                  (std::size_t{1} << 20) - 1, std::size_t{5} << 20}) {
    SCOPED_TRACE(bytes);
    const Block b = TieredBlocks::Grow({}, 0, bytes);
    ASSERT_NE(b.p, nullptr);
    EXPECT_GE(b.bytes, bytes);
    std::memset(b.p, 0x5a, b.bytes);
    const Block other = TieredBlocks::Grow({}, 0, bytes);
    std::memset(other.p, 0xa5, other.bytes);
    EXPECT_EQ(static_cast<unsigned char*>(b.p)[b.bytes - 1], 0x5a);
    TieredBlocks::Free(other);
    TieredBlocks::Free(b);
  }
}

}  // namespace
}  // namespace tarnvik::memory
