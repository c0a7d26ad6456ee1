// What the chunk reader's tests share: a cell written out compactly, and number texts at the
// edges of the reader's fast conversions and of the double range. Test-only, header-only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/plugin/json/chunked_response.h"

namespace tarnvik::testing {

// A cell's kind as a letter, with the text after a colon for numbers and strings.
inline std::string CellText(const plugin::Cell& c) {
  switch (c.kind) {
    case plugin::CellKind::kNull:
      return "N";
    case plugin::CellKind::kFalse:
      return "F";
    case plugin::CellKind::kTrue:
      return "T";
    case plugin::CellKind::kNumber:
      return "n:" + std::string(c.text);
    case plugin::CellKind::kString:
      return "s:" + std::string(c.text);
    case plugin::CellKind::kOther:
      return "O";
  }
  return "?";
}

// Valid JSON numbers around every limit the conversions know: 15 significant digits (the
// exact division), 18 and 19 digits (64-bit integers), 2^53, the int64 range, the double range
// and its subnormals, halfway cases, exponents, signs and zeros.
inline std::span<const std::string_view> EdgeNumbers() {
  static constexpr std::string_view kNumbers[] = {
      "0",
      "-0",
      "0.0",
      "-0.0",
      "1",
      "-1",
      "7",
      "0.1",
      "0.2",
      "0.3",
      "0.30000000000000004",
      "9007199254740992",
      "9007199254740993",
      "-9007199254740993",
      "9007199254740993.0",
      "999999999999999",
      "9999999999999999",
      "99999999999999999",
      "999999999999999999",
      "9999999999999999999",
      "99999999999999999999",
      "-999999999999999999",
      "-9999999999999999999",
      "123456789012345",
      "1234567890123456",
      "12345678901234567",
      "123456789012345678",
      "1234567890123456789",
      "12345678901234567890",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "100000000000000000000000",
      "0.000000000000001",
      "-0.000000000000001",
      "0.0000000000000001",
      "0.00000000000001",
      "0.100000000000001",
      "0.1000000000000001",
      "12345678901234.5",
      "123456789012345.6",
      "1234567890.12345",
      "1234567890.123456",
      "1.23456789012345",
      "1.234567890123456",
      "1.2345678901234567",
      "98765432.1234567",
      "4503599627370496.5",
      "4503599627370497.5",
      "1e5",
      "1E5",
      "1e+5",
      "1e-5",
      "-1E-5",
      "2.5e3",
      "0e0",
      "-0e-0",
      "0e400",
      "123e-2",
      "0.5e1",
      "5e-1",
      "1e308",
      "1e309",
      "-1e309",
      "1e-400",
      "-1e-400",
      "2e-308",
      "2.2250738585072011e-308",
      "2.2250738585072014e-308",
      "4.9e-324",
      "5e-324",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124",
      "9007199254740993e0",
      "1704067200123",
      "-1704067200123",
      "1704067200123.456",
      "17040672001234567890e-7",
      "1e19",
      "1e18",
      "9.223372036854775807e18",
      "123456789012345678901234567890",
      "0.000000000000000000000000000001",
      "1E-5",
      "-1e-5",
      "-123456789012345678",
      "-1234567890123456789",
      "1234567890.1234567",
      "12345678.9012345678",
      "1.234567890123456789",
      "0.12345678901234",
      "-0.123456789012345",
      "1704067200123.5",
  };
  return kNumbers;
}

}  // namespace tarnvik::testing
