/*
 * Strips one sign, reads the digits as an unsigned magnitude and applies the sign last, so that
 * the range check can treat the two signs differently.
 */
#include "host/records/decimal.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace tarnvik {

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a second sign; only digits may follow the one above.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Negative values reach one further: 9223372036854775808 is accepted after "-" and becomes the
  // smallest int64, but is refused without it.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace tarnvik
