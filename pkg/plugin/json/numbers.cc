#include "pkg/plugin/json/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tarnvik::plugin {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// from_chars reports overflow and underflow alike as out of range and leaves the value
// untouched, so tell them apart here by the decimal exponent of the first significant digit.
bool overflows(const NumberScan& s, std::string_view text) {
  const std::string_view integer = text.substr(s.intBegin, s.intDigits);
  const std::size_t intZeros = std::min(integer.find_first_not_of('0'), integer.size());
  std::int64_t power = 0;  // the value is about 10^power
  if (intZeros < integer.size()) {
    power = static_cast<std::int64_t>(integer.size() - intZeros) - 1;
  } else {
    if (!s.dot) return false;  // zero is never out of range
    const std::string_view fraction = text.substr(s.intBegin + s.intDigits + 1, s.fracDigits);
    const std::size_t fracZeros = fraction.find_first_not_of('0');
    if (fracZeros == std::string_view::npos) return false;
    power = -static_cast<std::int64_t>(fracZeros) - 1;
  }
  return power + s.exponentValue > 0;
}

}  // namespace

double ParseFloat64(std::string_view text) {
  const NumberScan s = ScanNumber<NumberGrammar::kDecimal>(text);
  // from_chars also reads "inf" and "nan"; only the decimal and exponent forms count here.
  if (s.length != text.size() || s.length == 0) return 0.0;
  if (IsPlainDecimal(s)) return PlainDecimalValue(s);
  const std::string_view body = text.substr(s.intBegin);
  double v = 0.0;
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return 0.0;
  if (ec == std::errc::result_out_of_range) {
    v = overflows(s, text) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return 0.0;
  }
  return s.negative ? -v : v;
}

std::int64_t TruncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return kMax;
  if (v < -kLimit) return kMin;
  return static_cast<std::int64_t>(v);
}

std::int64_t MillisToNanos(std::int64_t millis) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(millis, std::int64_t{1'000'000}, &out)) {
    return millis < 0 ? kMin : kMax;
  }
  return out;
}

}  // namespace tarnvik::plugin
