/*
 * Turns the saturating integer scan into a strict one, dropping clamped values.
 */
#include "host/records/decimal.h"

namespace tarnvik {

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  const auto read = ScanInteger(text);
  if (!read || !read->inRange) return std::nullopt;
  return read->value;
}

}  // namespace tarnvik
