#include "pkg/plugin/json/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tarnvik::plugin {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// from_chars reports overflow and underflow alike as out of range and leaves the value
// untouched, so tell them apart here by the decimal exponent of the first significant digit.
// Only reached for texts that parsed as a number, so the shape is digits[.digits][e[+-]digits].
bool overflows(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '0') ++i;
  const std::size_t intStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  std::int64_t power = 0;  // the value is about 10^power
  bool found = i > intStart;
  if (found) power = static_cast<std::int64_t>(i - intStart) - 1;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fracStart = ++i;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      if (!found && text[i] != '0') {
        found = true;
        power = -static_cast<std::int64_t>(i - fracStart) - 1;
      }
    }
  }
  if (!found) return false;  // zero is never out of range
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && isDigit(text[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return power + exponent > 0;
}

// Most cells are plain decimals of a few digits ("42", "0.3125"), which `PlainDecimalValue`
// gives exactly as from_chars would, at a fraction of its cost. Other texts (an exponent, more
// digits, "1." or ".5") return false.
bool plainDecimal(std::string_view text, double& out) {
  const std::size_t n = text.size();
  if (n == 0 || n > kPlainDecimalDigits + 1) return false;
  std::uint64_t digits = 0;
  std::size_t count = 0;
  std::size_t dot = n;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (d <= 9) {
      digits = digits * 10 + d;
      ++count;
    } else if (text[i] == '.' && dot == n && i > 0 && i + 1 < n) {
      dot = i;
    } else {
      return false;
    }
  }
  if (count > kPlainDecimalDigits) return false;
  out = PlainDecimalValue(digits, dot == n ? 0 : n - dot - 1);
  return true;
}

}  // namespace

std::int64_t ParseInt64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  // Up to 18 digits cannot leave the range: the common case needs no overflow checks.
  if (text.size() - i <= 18) {
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
      const unsigned d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
      if (d > 9) return 0;
      v = v * 10 + d;
    }
    const auto magnitude = static_cast<std::int64_t>(v);
    return negative ? -magnitude : magnitude;
  }
  // Accumulate as a negative number: its range holds the magnitude of kMin.
  std::int64_t acc = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return 0;
    const int d = text[i] - '0';
    if (saturated) continue;  // keep checking the rest is digits
    if (acc < (kMin + d) / 10) {
      saturated = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  if (saturated) return negative ? kMin : kMax;
  if (negative) return acc;
  return acc == kMin ? kMax : -acc;
}

double ParseFloat64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::string_view body = text.substr(i);
  // from_chars also reads "inf" and "nan"; only the decimal and exponent forms count here.
  if (body.empty() || !(isDigit(body[0]) || body[0] == '.')) return 0.0;
  double v = 0.0;
  if (plainDecimal(body, v)) return negative ? -v : v;
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return 0.0;
  if (ec == std::errc::result_out_of_range) {
    v = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return 0.0;
  }
  return negative ? -v : v;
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
