#include "pkg/plugin/json/internal/chunk_splitter.h"

#include <bit>

#include "pkg/plugin/json/internal/byte_scan.h"

namespace tarnvik::plugin::json_internal {
namespace {

// Bits of the bytes escaped by a backslash run: in a run of backslashes every second one
// escapes the byte after it. `carry` is 1 when the block's first byte is escaped and is
// updated for the next block. The odd/even trick is the one simdjson's stage 1 uses.
inline __attribute__((always_inline)) std::uint64_t escapedBits(std::uint64_t backslash,
                                                                std::uint64_t& carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  backslash &= ~carry;
  const std::uint64_t followsEscape = backslash << 1 | carry;
  const std::uint64_t oddStarts = backslash & ~kEven & ~followsEscape;
  std::uint64_t evenSequences = 0;
  carry = __builtin_add_overflow(oddStarts, backslash, &evenSequences) ? 1 : 0;
  const std::uint64_t invert = evenSequences << 1;
  return (kEven ^ invert) & followsEscape;
}

// Bit i set when an odd number of bits at or below i are set in x.
inline __attribute__((always_inline)) std::uint64_t prefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

struct BlockState {
  std::size_t scanned;
  std::int64_t depth;
  std::uint64_t carry;     // 1 when the next byte is escaped
  std::uint64_t inString;  // all ones inside a string
};

// Advances the state over one classified block; returns the offset just past the value's
// closing bracket when it lies in this block, else kNotFound. Inlined into one loop per
// instruction set, so the popcounts compile to that set's instructions.
inline __attribute__((always_inline)) std::size_t scanBlock(const BlockMasks& m, BlockState& st) {
  std::uint64_t escaped = 0;
  if (m.backslash != 0 || st.carry != 0) escaped = escapedBits(m.backslash, st.carry);
  // Mask of the bytes inside strings: from an opening quote up to its closing quote.
  const std::uint64_t strings = prefixXor(m.quote & ~escaped) ^ st.inString;
  st.inString = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
  const std::uint64_t open = m.open & ~strings & ~escaped;
  const std::uint64_t close = m.close & ~strings & ~escaped;
  const int closes = std::popcount(close);
  if (closes < st.depth) {
    // Fewer closes than open levels: the value cannot end in this block.
    st.depth += std::popcount(open) - closes;
    return ChunkSplitter::kNotFound;
  }
  for (std::uint64_t all = open | close; all != 0; all &= all - 1) {
    const int bit = std::countr_zero(all);
    if ((open >> bit) & 1) {
      ++st.depth;
    } else if (--st.depth == 0) {
      return st.scanned + static_cast<std::size_t>(bit) + 1;
    }
  }
  return ChunkSplitter::kNotFound;
}

using ScanFn = std::size_t (*)(const char*, std::size_t, BlockState&);

std::size_t scanScalar(const char* data, std::size_t size, BlockState& st) {
  for (; st.scanned + 64 <= size; st.scanned += 64) {
    const std::size_t end = scanBlock(ClassifyScalar(data + st.scanned), st);
    if (end != ChunkSplitter::kNotFound) return end;
  }
  return ChunkSplitter::kNotFound;
}

#if defined(__SSE2__)
std::size_t scanSse2(const char* data, std::size_t size, BlockState& st) {
  for (; st.scanned + 64 <= size; st.scanned += 64) {
    const std::size_t end = scanBlock(ClassifySse2(data + st.scanned), st);
    if (end != ChunkSplitter::kNotFound) return end;
  }
  return ChunkSplitter::kNotFound;
}
#else
constexpr ScanFn scanSse2 = scanScalar;
#endif

#if defined(__x86_64__)
__attribute__((target("avx2,popcnt,bmi"))) std::size_t scanAvx2(const char* data, std::size_t size,
                                                                BlockState& st) {
  for (; st.scanned + 64 <= size; st.scanned += 64) {
    const std::size_t end = scanBlock(ClassifyAvx2(data + st.scanned), st);
    if (end != ChunkSplitter::kNotFound) return end;
  }
  return ChunkSplitter::kNotFound;
}

// Chosen once, on first use (not at static initialisation, so any caller sees it set).
ScanFn pickScan() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                    __builtin_cpu_supports("bmi");
  return avx2 ? scanAvx2 : scanSse2;
}
#else
ScanFn pickScan() { return scanSse2; }
#endif

}  // namespace

std::size_t ChunkSplitter::Scan(const char* data, std::size_t size) {
  BlockState st{scanned_, depth_, escaped_ ? 1u : 0u, inString_ ? ~0ULL : 0};
  static const ScanFn best = pickScan();
  const ScanFn scan = blocks_ == Blocks::kScalar ? scanScalar
                      : blocks_ == Blocks::kSse2 ? scanSse2
                                                 : best;
  const std::size_t end = scan(data, size, st);
  if (end != kNotFound) return end;
  scanned_ = st.scanned;
  depth_ = st.depth;
  escaped_ = st.carry != 0;
  inString_ = st.inString != 0;
  return ScanBytewise(data, size);
}

std::size_t ChunkSplitter::ScanBytewise(const char* data, std::size_t size) {
  for (; scanned_ < size; ++scanned_) {
    const char c = data[scanned_];
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = !inString_;
    } else if (!inString_) {
      if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        return scanned_ + 1;
      }
    }
  }
  return kNotFound;
}

}  // namespace tarnvik::plugin::json_internal
