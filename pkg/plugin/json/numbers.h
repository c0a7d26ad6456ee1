// Number parsing and the cell conversions of the endpoint's column types.
//
// Every function here returns a value even when the text does not parse, because the
// conversions use the parse result either way. Stateless, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnvik::plugin {

// One optional sign followed by decimal digits only; any other text (fraction, exponent,
// blanks, empty) gives 0. Beyond the signed 64-bit range: the largest or smallest value.
[[nodiscard]] std::int64_t ParseInt64(std::string_view text);

// Decimal or exponent form, rounded to nearest with ties to even. Beyond the double range:
// plus or minus infinity; too small to represent: 0; text that does not parse: 0.
[[nodiscard]] double ParseFloat64(std::string_view text);

// A float truncated toward zero into signed 64 bits; saturates beyond the range.
[[nodiscard]] std::int64_t TruncateToInt64(double v);

// Milliseconds since the epoch as nanoseconds; saturates instead of overflowing.
[[nodiscard]] std::int64_t MillisToNanos(std::int64_t millis);

}  // namespace tarnvik::plugin
