// Strict parsing of a signed decimal integer, for texts that must be exactly one: an optional
// "+" or "-" followed by digits only, within the signed 64-bit range. Anything else (blanks,
// fractions, an empty text, a value out of range) does not parse. Stateless, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnvik {

[[nodiscard]] std::optional<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace tarnvik
