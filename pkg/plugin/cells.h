// The endpoint's column types, one traits row per kind, and the conversion of one cell to a
// field value. Shared by both builders. Stateless, thread-safe.
//
// Adding a column type: a `ColumnKind`, its row in `kKinds`, and an arm in each builder's
// switch over the kinds (the table's `appendRow`, the series' `addRow` when it is kept in
// series); a new value type also needs `FieldValueType` and its Arrow layout.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "host/records/records.h"
#include "pkg/plugin/json/chunked_response.h"
#include "pkg/plugin/json/numbers.h"
#include "pkg/plugin/worker_fault.h"

namespace tarnvik::plugin {

enum class ColumnKind : std::uint8_t { kNone, kTime, kText, kDouble, kBool, kBigint };

struct KindTraits {
  ColumnKind kind;
  std::string_view typeName;  // the endpoint's, compared exactly; empty for kNone
  FieldValueType valueType;   // of the field made from such a column
  // Kept as a value field of each series; text columns make the series' tags instead, and
  // other kinds are left out of that form.
  bool keptInSeries;
  // How the reader converts the column's number cells for the builders (see
  // `RowSink::Conversions`); the cell readers below read that value.
  NumberAs numbers;
};

inline constexpr std::array<KindTraits, 6> kKinds = {{
    {ColumnKind::kNone, "", FieldValueType::kInt64, false, NumberAs::kText},
    {ColumnKind::kTime, "TIMESTAMP", FieldValueType::kTime, true, NumberAs::kInt64},
    {ColumnKind::kText, "VARCHAR", FieldValueType::kString, false, NumberAs::kText},
    {ColumnKind::kDouble, "DOUBLE", FieldValueType::kFloat64, true, NumberAs::kFloat64},
    {ColumnKind::kBool, "BOOLEAN", FieldValueType::kBool, false, NumberAs::kText},
    // Read as a float, then truncated toward zero.
    {ColumnKind::kBigint, "BIGINT", FieldValueType::kInt64, true, NumberAs::kFloat64},
}};

[[nodiscard]] constexpr const KindTraits& Traits(ColumnKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

static_assert(
    [] {
      for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
      }
      return true;
    }(),
    "kKinds lists the kinds in the order of ColumnKind");

// Any name that no row spells is kNone (no field).
[[nodiscard]] constexpr ColumnKind KindOf(std::string_view typeName) {
  for (const KindTraits& row : kKinds) {
    if (!row.typeName.empty() && row.typeName == typeName) return row.kind;
  }
  return ColumnKind::kNone;
}

// Cell `i` of `row`; a row too short for the column is a fault of the answer.
[[nodiscard]] inline const Cell& CellAt(std::span<const Cell> row, std::size_t i) {
  if (i >= row.size()) ThrowIndexFault(i, row.size());
  return row[i];
}

// The cell readers; number cells hold their value converted as their kind's traits ask.
// Milliseconds since the epoch as nanoseconds; the epoch for anything but a number.
[[nodiscard]] inline std::int64_t TimeCell(const Cell& c) {
  return c.kind == CellKind::kNumber ? MillisToNanos(c.number.int64) : 0;
}
[[nodiscard]] inline double DoubleCell(const Cell& c) {
  return c.kind == CellKind::kNumber ? c.number.float64 : 0.0;
}
[[nodiscard]] inline std::int64_t BigintCell(const Cell& c) {
  return TruncateToInt64(DoubleCell(c));
}
[[nodiscard]] inline bool BoolCell(const Cell& c) { return c.kind == CellKind::kTrue; }
[[nodiscard]] inline std::string_view TextCell(const Cell& c) {
  return c.kind == CellKind::kString ? c.text : std::string_view();
}

}  // namespace tarnvik::plugin
