/*
 * Pins down where the splitter ends the first value, and that cutting the text differently or
 * choosing another instruction set does not move that point. Fixed cases give exact lengths, and
 * random texts then take the answer of ScanBytewise as the expected one for Scan.
 */
#include "pkg/plugin/json/internal/chunk_splitter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tarnvik::plugin::json_internal {
namespace {

std::size_t scanInPieces(const std::string& s, std::size_t piece, Blocks blocks = Blocks::kBest) {
  ChunkSplitter sp(blocks);
  // Each call passes the whole text so far, not just the new piece, and the last size is clamped:
  // 150 bytes in pieces of 64 give sizes 64, 128 and 150. `piece` must not be 0, or the size would
  // never grow.
  for (std::size_t size = std::min(piece, s.size());; size = std::min(size + piece, s.size())) {
    const std::size_t n = sp.Scan(s.data(), size);
    if (n != ChunkSplitter::kNotFound || size == s.size()) return n;
  }
}

std::size_t scanBytewise(const std::string& s) {
  ChunkSplitter sp;
  return sp.ScanBytewise(s.data(), s.size());
}

TEST(ChunkSplitter, FindsTheEndOfTheFirstValue) {
  const std::string pad(70, ' ');  // puts the interesting bytes past the first 64-byte block
  struct Case {
    std::string text;
    std::size_t want;
  } cases[] = {
      {R"({"a":1}{"b":2})", 7},
      {R"({"a":"}"}x)", 9},
      {R"({"a":"\"}"}x)", 11},
      {R"({"a":"\\"}x)", 10},
      {R"({"a":"\\\"}"}x)", 13},
      {R"([[1],[2,[3]]] )", 13},
      {R"({"a":[1,2)", ChunkSplitter::kNotFound},
      {R"({"a":"}]})", ChunkSplitter::kNotFound},
      {"{" + pad + R"("k":"}\\\\\"]" ,"x":[[]]})", 1 + pad.size() + 25},
      {"{\"" + pad + "\\\"" + pad + "}\"}", 1 + 1 + pad.size() + 2 + pad.size() + 3},
      {"[" + std::string(130, '[') + std::string(131, ']') + "]", 262},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scanBytewise(c.text), c.want);
    // Pieces of 1 and 63 never leave a whole 64-byte block to scan, so those runs go byte by byte.
    // 64 gives one block per call with the state carried between calls, and 1000 exceeds the
    // longest text.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(scanInPieces(c.text, piece), c.want);
      EXPECT_EQ(scanInPieces(c.text, piece, Blocks::kSse2), c.want);
      EXPECT_EQ(scanInPieces(c.text, piece, Blocks::kScalar), c.want);
    }
  }
}

// The block scan must agree with the byte scan on every input, JSON or not: runs of
// backslashes, quotes and brackets crossing 64-byte block edges are where it could slip.
TEST(ChunkSplitter, BlockScanAgreesWithByteScan) {
  std::mt19937 rng(20240601);
  const char alphabet[] = {'{', '}', '[', ']', '"', '\\', '\\', 'a', ' ', ',', ':', '1'};
  for (int round = 0; round < 3000; ++round) {
    // The splitter expects the opening bracket at offset 0, so the random bytes follow a fixed
    // one.
    std::string s = "{";
    const std::size_t len = 1 + rng() % 400;
    for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % sizeof(alphabet)];
    SCOPED_TRACE(s);
    const std::size_t want = scanBytewise(s);
    ASSERT_EQ(scanInPieces(s, s.size()), want);
    ASSERT_EQ(scanInPieces(s, 1 + rng() % 150), want);
    ASSERT_EQ(scanInPieces(s, s.size(), Blocks::kSse2), want);
    ASSERT_EQ(scanInPieces(s, s.size(), Blocks::kScalar), want);
  }
}

}  // namespace
}  // namespace tarnvik::plugin::json_internal
