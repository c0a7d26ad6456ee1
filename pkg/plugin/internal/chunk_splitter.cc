#include "pkg/plugin/internal/chunk_splitter.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnvik::plugin::json_internal {
namespace {

#if defined(__SSE2__)
struct BlockMasks {
  std::uint64_t backslash, quote, open, close;
};

std::uint64_t movemask(__m128i v) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
}

// One bit per byte of a 64-byte block. '{' and '[' differ only in bit 0x20, as do '}' and
// ']', so or-ing that bit in finds both with one compare.
BlockMasks classify(const char* p) {
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i caseBit = _mm_set1_epi8(0x20);
  BlockMasks m{0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i folded = _mm_or_si128(v, caseBit);
    const int shift = 16 * k;
    m.backslash |= movemask(_mm_cmpeq_epi8(v, backslash)) << shift;
    m.quote |= movemask(_mm_cmpeq_epi8(v, quote)) << shift;
    m.open |= movemask(_mm_cmpeq_epi8(folded, open)) << shift;
    m.close |= movemask(_mm_cmpeq_epi8(folded, close)) << shift;
  }
  return m;
}

// Bits of the bytes escaped by a backslash run: in a run of backslashes every second one
// escapes the byte after it. `carry` is 1 when the block's first byte is escaped and is
// updated for the next block. The odd/even trick is the one simdjson's stage 1 uses.
std::uint64_t escapedBits(std::uint64_t backslash, std::uint64_t& carry) {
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
std::uint64_t prefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}
#endif

}  // namespace

std::size_t ChunkSplitter::Scan(const char* data, std::size_t size) {
#if defined(__SSE2__)
  std::uint64_t carry = escaped_ ? 1 : 0;
  std::uint64_t inString = inString_ ? ~0ULL : 0;
  while (scanned_ + 64 <= size) {
    const BlockMasks m = classify(data + scanned_);
    std::uint64_t escaped = 0;
    if (m.backslash != 0 || carry != 0) escaped = escapedBits(m.backslash, carry);
    // Mask of the bytes inside strings: from an opening quote up to its closing quote.
    const std::uint64_t strings = prefixXor(m.quote & ~escaped) ^ inString;
    inString = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
    const std::uint64_t open = m.open & ~strings & ~escaped;
    const std::uint64_t close = m.close & ~strings & ~escaped;
    const int closes = std::popcount(close);
    if (closes < depth_) {
      // Fewer closes than open levels: the value cannot end in this block.
      depth_ += std::popcount(open) - closes;
    } else {
      for (std::uint64_t all = open | close; all != 0; all &= all - 1) {
        const int bit = std::countr_zero(all);
        if ((open >> bit) & 1) {
          ++depth_;
        } else if (--depth_ == 0) {
          return scanned_ + static_cast<std::size_t>(bit) + 1;
        }
      }
    }
    scanned_ += 64;
  }
  escaped_ = carry != 0;
  inString_ = inString != 0;
#endif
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
