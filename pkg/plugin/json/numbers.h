// Number parsing and the cell conversions of the endpoint's column types.
//
// Every function here returns a value even when the text does not parse, because the
// conversions use the parse result either way. Stateless, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnvik::plugin {

// One optional sign followed by decimal digits only; any other text (fraction, exponent,
// blanks, empty) gives 0. Beyond the signed 64-bit range: the largest or smallest value.
[[nodiscard]] std::int64_t ParseInt64(std::string_view text);

// Decimal or exponent form, rounded to nearest with ties to even. Beyond the double range:
// plus or minus infinity; too small to represent: 0; text that does not parse: 0.
[[nodiscard]] double ParseFloat64(std::string_view text);

// The most significant digits a plain decimal may have for `PlainDecimalValue`.
inline constexpr std::size_t kPlainDecimalDigits = 15;

// The value of a plain decimal (no sign, no exponent) of at most `kPlainDecimalDigits`
// digits, given as their integer `digits` and the count of them after the point: below 2^53,
// so exact as a double, and the power of ten exact too, so one division, which rounds
// correctly, gives exactly what `ParseFloat64` gives for its text. Inline: the chunk reader
// calls it for most number cells.
[[nodiscard]] inline double PlainDecimalValue(std::uint64_t digits, std::size_t fraction) {
  constexpr double kExactPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  // Converted as a signed value, which is cheaper; whole numbers skip the division by one.
  const auto v = static_cast<double>(static_cast<std::int64_t>(digits));
  return fraction == 0 ? v : v / kExactPowersOfTen[fraction];
}

// A float truncated toward zero into signed 64 bits; saturates beyond the range.
[[nodiscard]] std::int64_t TruncateToInt64(double v);

// Milliseconds since the epoch as nanoseconds; saturates instead of overflowing.
[[nodiscard]] std::int64_t MillisToNanos(std::int64_t millis);

}  // namespace tarnvik::plugin
