// Number parsing and the cell conversions of the endpoint's column types.
//
// Every function here returns a value even when the text does not parse, because the
// conversions use the parse result either way. Stateless, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/records/decimal.h"

namespace tarnvik::plugin {

// One optional sign followed by decimal digits only; any other text (fraction, exponent,
// blanks, empty) gives 0. Beyond the signed 64-bit range: the largest or smallest value. (Its
// rule beside `ParseDecimal`'s: host/records/decimal.h.)
[[nodiscard]] inline std::int64_t ParseInt64(std::string_view text) {
  const auto read = ScanInteger(text);
  return read ? read->value : 0;
}

// Decimal or exponent form, rounded to nearest with ties to even. Beyond the double range:
// plus or minus infinity; too small to represent: 0; text that does not parse: 0.
[[nodiscard]] double ParseFloat64(std::string_view text);

// The most significant digits a plain decimal may have for `PlainDecimalValue`.
inline constexpr std::size_t kPlainDecimalDigits = 15;

// The plain-decimal rule: most cells are plain decimals of a few digits ("42", "0.3125"): no
// exponent and at most `kPlainDecimalDigits` digits. Their digits as an integer are below
// 2^53, so exact as a double, and the power of ten is exact too, so one division, which
// rounds correctly, gives exactly what `ParseFloat64` gives for the text, at a fraction of the
// cost of a full conversion. Inline: the chunk reader calls it for most number cells.
[[nodiscard, gnu::always_inline]] inline bool IsPlainDecimal(const NumberScan& s) {
  return !s.exponent && s.intDigits + s.fracDigits <= kPlainDecimalDigits;
}
[[nodiscard, gnu::always_inline]] inline double PlainDecimalValue(const NumberScan& s) {
  static constexpr double kExactPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  // Converted as a signed value, which is cheaper; whole numbers skip the division by one.
  const auto v = static_cast<double>(static_cast<std::int64_t>(s.digits));
  const double magnitude = s.fracDigits == 0 ? v : v / kExactPowersOfTen[s.fracDigits];
  return s.negative ? -magnitude : magnitude;
}

// A float truncated toward zero into signed 64 bits; saturates beyond the range.
[[nodiscard]] std::int64_t TruncateToInt64(double v);

// Milliseconds since the epoch as nanoseconds; saturates instead of overflowing.
[[nodiscard]] std::int64_t MillisToNanos(std::int64_t millis);

}  // namespace tarnvik::plugin
