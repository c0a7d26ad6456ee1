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

// How a builder asks the reader to convert the numbers of a column of this kind as it reads
// them (see `RowSink::Conversions`); `kConverted` below then reads that value.
[[nodiscard]] inline NumberAs NumberAsFor(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kTime:
      return NumberAs::kInt64;
    case ColumnKind::kDouble:
    case ColumnKind::kBigint:
      return NumberAs::kFloat64;
    default:
      return NumberAs::kText;
  }
}

// Milliseconds since the epoch as nanoseconds; the epoch for anything but a number.
template <bool kConverted = false>
[[nodiscard]] inline std::int64_t TimeCell(const Cell& c) {
  if (c.kind != CellKind::kNumber) return 0;
  return MillisToNanos(kConverted ? c.number.int64 : ParseInt64(c.text));
}
template <bool kConverted = false>
[[nodiscard]] inline double DoubleCell(const Cell& c) {
  if (c.kind != CellKind::kNumber) return 0.0;
  return kConverted ? c.number.float64 : ParseFloat64(c.text);
}
// Read as a float, then truncated toward zero.
template <bool kConverted = false>
[[nodiscard]] inline std::int64_t BigintCell(const Cell& c) {
  return TruncateToInt64(DoubleCell<kConverted>(c));
}
[[nodiscard]] inline bool BoolCell(const Cell& c) { return c.kind == CellKind::kTrue; }
[[nodiscard]] inline std::string_view TextCell(const Cell& c) {
  return c.kind == CellKind::kString ? c.text : std::string_view();
}

}  // namespace tarnvik::plugin
