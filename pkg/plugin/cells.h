// Column type names of the endpoint and the conversion of one cell to a field value.
// Shared by both builders. Stateless, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/plugin/json/chunked_response.h"
#include "pkg/plugin/json/numbers.h"
#include "pkg/plugin/worker_fault.h"

namespace tarnvik::plugin {

enum class ColumnKind : std::uint8_t { kNone, kTime, kText, kDouble, kBool, kBigint };

// Type names are compared exactly; any other name is kNone (no field).
[[nodiscard]] inline ColumnKind KindOf(std::string_view typeName) {
  if (typeName == "TIMESTAMP") return ColumnKind::kTime;
  if (typeName == "VARCHAR") return ColumnKind::kText;
  if (typeName == "DOUBLE") return ColumnKind::kDouble;
  if (typeName == "BOOLEAN") return ColumnKind::kBool;
  if (typeName == "BIGINT") return ColumnKind::kBigint;
  return ColumnKind::kNone;
}

// Cell `i` of `row`; a row too short for the column is a fault of the answer.
[[nodiscard]] inline const Cell& CellAt(std::span<const Cell> row, std::size_t i) {
  if (i >= row.size()) ThrowIndexFault(i, row.size());
  return row[i];
}

// Milliseconds since the epoch as nanoseconds; the epoch for anything but a number.
[[nodiscard]] inline std::int64_t TimeCell(const Cell& c) {
  return c.kind == CellKind::kNumber ? MillisToNanos(ParseInt64(c.text)) : 0;
}
[[nodiscard]] inline double DoubleCell(const Cell& c) {
  return c.kind == CellKind::kNumber ? ParseFloat64(c.text) : 0.0;
}
// Read as a float, then truncated toward zero.
[[nodiscard]] inline std::int64_t BigintCell(const Cell& c) {
  return c.kind == CellKind::kNumber ? TruncateToInt64(ParseFloat64(c.text)) : 0;
}
[[nodiscard]] inline bool BoolCell(const Cell& c) { return c.kind == CellKind::kTrue; }
[[nodiscard]] inline std::string_view TextCell(const Cell& c) {
  return c.kind == CellKind::kString ? c.text : std::string_view();
}

}  // namespace tarnvik::plugin
