// Decimal number texts: the one scanner of them, and the integer rules built on it.
//
// `ScanNumber` reads the number at the start of a text, in the JSON grammar or the looser
// decimal one, and tells what it found; every other rule is a question about that scan: the
// JSON grammar check of the readers (pkg/plugin/json/internal/json_walk.h), the chunk reader's
// quick pass, the plain-decimal rule and the overflow test of the float conversion
// (pkg/plugin/json/numbers.h), and the two integer rules below. Header-only, so that the chunk
// reader's quick pass inlines it. Stateless, thread-safe.
//
// The two integer rules, side by side; both take exactly an optional "+" or "-" followed by
// one or more digits (leading zeros allowed), nothing before or after:
//   `ParseDecimal` (texts that must be exactly one integer: the handshake, offsets): any other
//     text, or a value outside the signed 64-bit range, does not parse (nullopt).
//   `ParseInt64` (cells of the endpoint's answer, pkg/plugin/json/numbers.h): any other text
//     gives 0; a value outside the range gives the largest or smallest value.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace tarnvik {

// The two grammars `ScanNumber` reads:
//   kJson     -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, the longest such prefix
//   kDecimal  [+-]?[0-9]*(.[0-9]*)?([eE][+-]?[0-9]+)? with at least one digit, the longest
//             such prefix (an "e" without digits is not part of it), as from_chars reads it
enum class NumberGrammar : std::uint8_t { kJson, kDecimal };

// What `ScanNumber` found. Offsets are from the start of the text.
struct NumberScan {
  std::size_t length = 0;  // bytes of the number; 0 when the text does not start with one
  bool negative = false;   // a "-" sign
  bool dot = false;
  bool exponent = false;
  std::size_t intBegin = 0;  // the first digit before the dot (just after the sign)
  std::size_t intDigits = 0;
  std::size_t fracDigits = 0;
  // The digits before and after the dot as one integer; wraps past 19 digits, so callers use
  // it only for fewer.
  std::uint64_t digits = 0;
  std::int64_t exponentValue = 0;  // with its sign; stops growing once past 1e9
};

namespace decimal_internal {

inline constexpr std::uint64_t kPowersOfTen[] = {1,       10,        100,        1'000,      10'000,
                                                 100'000, 1'000'000, 10'000'000, 100'000'000};

[[gnu::always_inline]] inline bool isDigit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// Reads the run of digits in [p, end) into `value` and counts them (kPadded: the run ends
// before `end` and 8 bytes can be read from any byte of it). Timestamps and counters
// are long runs of digits, so they are taken eight at a time, the run's length found from the
// bytes rather than by a branch per digit. Both word tricks are the SWAR forms simdjson uses
// (`is_made_of_eight_digits_fast`, `parse_eight_digits_unrolled`), after Daniel Lemire's and
// Wojciech Muła's write-ups of them.
template <bool kPadded>
[[gnu::always_inline]] inline const char* scanDigits(const char* p, const char* end,
                                                     std::uint64_t& value, std::size_t& count) {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr std::uint64_t kZeros = 0x3030303030303030ULL;   // "00000000"
  constexpr std::uint64_t kToNine = 0x0606060606060606ULL;  // pushes ':' and above out of 0x3_
  while (kPadded || end - p >= 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, p, 8);
    // A byte is a digit when its high half is 3 and adding 6 keeps it so. Carries only start
    // at bytes that are not digits, and only the first of those matters.
    const std::uint64_t other = ((x & kHigh) ^ kZeros) | (((x + kToNine) & kHigh) ^ kZeros);
    const unsigned k = other == 0 ? 8 : static_cast<unsigned>(std::countr_zero(other)) / 8;
    if (k == 0) return p;
    // The k digits moved to the end of the word: the zero bytes before them read as zeros.
    if (k < 8) x <<= 8 * (8 - k);
    x = ((x & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
    x = ((x & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    x = ((x & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
    value = value * kPowersOfTen[k] + x;
    count += k;
    p += k;
    if (k < 8) return p;
  }
  for (; p < end && isDigit(*p); ++p, ++count) {
    value = value * 10 + static_cast<unsigned char>(*p - '0');
  }
  return p;
}

}  // namespace decimal_internal

// The number at the start of `text` in the grammar given. kPadded, for readers of buffers with
// padding: the text ends with a byte that cannot be part of a number, and 8 bytes can be read
// from any of its bytes.
template <NumberGrammar kGrammar, bool kPadded = false>
[[nodiscard, gnu::always_inline]] inline NumberScan ScanNumber(std::string_view text) {
  using decimal_internal::isDigit;
  using decimal_internal::scanDigits;
  constexpr bool kJson = kGrammar == NumberGrammar::kJson;
  NumberScan s;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // Padded: reading at `end` is allowed and finds no part of a number.
  const auto more = [&](const char* at) { return kPadded || at < end; };
  const char* p = begin;
  if (more(p) && (*p == '-' || (!kJson && *p == '+'))) s.negative = *p++ == '-';
  s.intBegin = static_cast<std::size_t>(p - begin);
  if constexpr (kJson) {
    if (!more(p)) return NumberScan{};
    if (*p == '0') {
      ++p;  // a leading zero stands alone
      s.intDigits = 1;
    } else if (static_cast<unsigned char>(*p - '1') < 9) {
      p = scanDigits<kPadded>(p, end, s.digits, s.intDigits);
    } else {
      return NumberScan{};
    }
  } else {
    p = scanDigits<kPadded>(p, end, s.digits, s.intDigits);
  }
  if (more(p) && *p == '.') {
    s.dot = true;
    p = scanDigits<kPadded>(p + 1, end, s.digits, s.fracDigits);
    if (kJson && s.fracDigits == 0) return NumberScan{};
  }
  if (!kJson && s.intDigits + s.fracDigits == 0) return NumberScan{};
  if (more(p) && (*p | 0x20) == 'e') [[unlikely]] {
    const char* e = p + 1;
    bool negative = false;
    if (more(e) && (*e == '+' || *e == '-')) negative = *e++ == '-';
    if (more(e) && isDigit(*e)) {
      s.exponent = true;
      for (; more(e) && isDigit(*e); ++e) {
        if (s.exponentValue < 1'000'000'000) s.exponentValue = s.exponentValue * 10 + (*e - '0');
      }
      if (negative) s.exponentValue = -s.exponentValue;
      p = e;
    } else if (kJson) {
      return NumberScan{};
    }
  }
  s.length = static_cast<std::size_t>(p - begin);
  return s;
}

// The integer of a text that is exactly a sign and digits (see the rules above), saturated
// beyond the signed 64-bit range; nullopt for any other text.
struct IntegerText {
  std::int64_t value;  // saturated
  bool inRange;
};
[[nodiscard]] inline std::optional<IntegerText> ScanInteger(std::string_view text) {
  const NumberScan s = ScanNumber<NumberGrammar::kDecimal>(text);
  if (s.length != text.size() || s.dot || s.exponent || s.intDigits == 0) return std::nullopt;
  // Up to 18 digits cannot leave the range: the common case needs no overflow checks.
  if (s.intDigits <= 18) {
    const auto magnitude = static_cast<std::int64_t>(s.digits);
    return IntegerText{s.negative ? -magnitude : magnitude, true};
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Accumulate as a negative number: its range holds the magnitude of kMin.
  std::int64_t acc = 0;
  for (const char c : text.substr(s.intBegin)) {
    const int d = c - '0';
    if (acc < (kMin + d) / 10) return IntegerText{s.negative ? kMin : kMax, false};
    acc = acc * 10 - d;
  }
  if (s.negative) return IntegerText{acc, true};
  if (acc == kMin) return IntegerText{kMax, false};
  return IntegerText{-acc, true};
}

[[nodiscard]] std::optional<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace tarnvik
