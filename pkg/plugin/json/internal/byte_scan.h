// Byte scans of the JSON readers: where a string's plain content stops, whether a text holds
// a backslash, and the four bit masks of a 64-byte block that the chunk splitter counts
// brackets with. Each runs 16 (or, for blocks, 32) bytes at a time where the processor has
// SSE2 (AVX2), and each has a scalar twin that gives the same answers: the twin is what other
// processors run, and tests select it (`Blocks::kScalar`) so that it is compiled and checked
// on x86-64 too. Header-only, so that the scans inline into the readers' loops. Stateless,
// thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnvik::plugin::json_internal {

// The most the readers' own scans read past the last byte they were given: the 16-byte loads
// here, the 8-byte digit loads of the number scanner, the 16-byte text copies of the whole
// read. Every buffer they read must have that many readable bytes after its end; the chunk
// reader's padding is checked against it.
inline constexpr std::size_t kReadPastEnd = 16;

// Which instructions a scan uses: the best this build and processor have, SSE2 only (every
// x86-64 has it), or the scalar twin.
enum class Blocks : std::uint8_t { kBest, kSse2, kScalar };

// The first byte in [s, end) that ends the plain part of a string's content: a quote, a
// backslash, a control byte (below 0x20) or a byte from 0x80 up; `end` when there is none.
// Reads up to `kReadPastEnd` bytes past `end`.
[[gnu::always_inline]] inline const char* FindStringStop(
    const char* s, const char* end, [[maybe_unused]] Blocks blocks = Blocks::kBest) {
#if defined(__SSE2__)
  if (blocks != Blocks::kScalar) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i blank = _mm_set1_epi8(0x20);
    for (; s < end; s += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      // Signed compare: bytes below 0x20 and bytes from 0x80 up both stand out.
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, blank));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) {
        s += std::countr_zero(mask);
        return s < end ? s : end;
      }
    }
    return end;
  }
#endif
  for (; s < end; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return s;
  }
  return end;
}

// True when `s` holds a backslash. Reads up to `kReadPastEnd` bytes past its end.
[[gnu::always_inline]] inline bool HasBackslash(std::string_view s,
                                                [[maybe_unused]] Blocks blocks = Blocks::kBest) {
#if defined(__SSE2__)
  // Most texts are short: one load and a compare instead of a library call.
  if (blocks != Blocks::kScalar && s.size() <= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
    const auto hits =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return (hits & ((1u << s.size()) - 1)) != 0;
  }
#endif
  return std::memchr(s.data(), '\\', s.size()) != nullptr;
}

// One bit per byte of a 64-byte block, bit i for byte i.
struct BlockMasks {
  std::uint64_t backslash, quote, open, close;  // open: '{' or '['; close: '}' or ']'
};

// '{' and '[' differ only in bit 0x20, as do '}' and ']', so or-ing that bit in finds both
// with one compare.
inline constexpr char kCaseBit = 0x20;

[[gnu::always_inline]] inline BlockMasks ClassifyScalar(const char* p) {
  BlockMasks m{0, 0, 0, 0};
  for (int i = 0; i < 64; ++i) {
    const char c = p[i];
    const char folded = static_cast<char>(c | kCaseBit);
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '\\') m.backslash |= bit;
    if (c == '"') m.quote |= bit;
    if (folded == '{') m.open |= bit;
    if (folded == '}') m.close |= bit;
  }
  return m;
}

#if defined(__SSE2__)
[[gnu::always_inline]] inline BlockMasks ClassifySse2(const char* p) {
  const auto movemask = [](__m128i v) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(v))};
  };
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i caseBit = _mm_set1_epi8(kCaseBit);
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
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __attribute__((always_inline)) std::uint64_t Movemask32(
    __m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

// Only for code compiled for AVX2 (`target("avx2")`) and run where the processor has it.
__attribute__((target("avx2"))) inline __attribute__((always_inline)) BlockMasks ClassifyAvx2(
    const char* p) {
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  const __m256i caseBit = _mm256_set1_epi8(kCaseBit);
  BlockMasks m{0, 0, 0, 0};
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i folded = _mm256_or_si256(v, caseBit);
    const int shift = 32 * k;
    m.backslash |= Movemask32(_mm256_cmpeq_epi8(v, backslash)) << shift;
    m.quote |= Movemask32(_mm256_cmpeq_epi8(v, quote)) << shift;
    m.open |= Movemask32(_mm256_cmpeq_epi8(folded, open)) << shift;
    m.close |= Movemask32(_mm256_cmpeq_epi8(folded, close)) << shift;
  }
  return m;
}
#endif

}  // namespace tarnvik::plugin::json_internal
