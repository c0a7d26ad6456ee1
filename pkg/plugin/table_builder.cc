#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/plugin/builders.h"
#include "pkg/plugin/cells.h"

namespace tarnvik::plugin {
namespace {

FieldValueType valueTypeOf(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kTime:
      return FieldValueType::kTime;
    case ColumnKind::kText:
      return FieldValueType::kString;
    case ColumnKind::kDouble:
      return FieldValueType::kFloat64;
    case ColumnKind::kBool:
      return FieldValueType::kBool;
    default:
      return FieldValueType::kInt64;
  }
}

// Grows `v` geometrically to hold `more` further values; an exact reserve per chunk would
// copy the whole column again for every chunk.
template <class V>
void makeRoom(V& v, std::size_t more) {
  const std::size_t need = v.size() + more;
  if (need > v.capacity()) v.reserve(std::max(need, v.capacity() * 2));
}

// One column of a chunk that feeds a field.
struct Target {
  std::size_t col;
  ColumnKind kind;
  FieldValues* values;
};

// Appends every row of `chunk` to the targets' fields, row after row, so that each row's
// cells are read while they are in cache. Row lengths are checked before anything is
// appended, so a fault leaves the fields as they were.
void appendRows(const Response& chunk, std::span<const Target> targets) {
  if (targets.empty()) return;
  const std::size_t rows = chunk.RowCount();
  std::size_t widest = 0;
  for (const Target& t : targets) widest = std::max(widest, t.col + 1);
  for (std::size_t r = 0; r < rows; ++r) {
    const auto row = chunk.Row(r);
    if (row.size() >= widest) continue;
    for (const Target& t : targets) (void)CellAt(row, t.col);  // throws for the first short one
  }
  for (const Target& t : targets) {
    switch (t.kind) {
      case ColumnKind::kTime:
      case ColumnKind::kBigint:
        makeRoom(t.values->mutableInt64s(), rows);
        break;
      case ColumnKind::kDouble:
        makeRoom(t.values->mutableFloat64s(), rows);
        break;
      case ColumnKind::kBool:
        makeRoom(t.values->mutableBools(), rows);
        break;
      default:
        break;
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const Cell* cells = chunk.Row(r).data();
    for (const Target& t : targets) {
      const Cell& c = cells[t.col];
      switch (t.kind) {
        case ColumnKind::kTime:
          t.values->mutableInt64s().push_back(TimeCell(c));
          break;
        case ColumnKind::kBigint:
          t.values->mutableInt64s().push_back(BigintCell(c));
          break;
        case ColumnKind::kDouble:
          t.values->mutableFloat64s().push_back(DoubleCell(c));
          break;
        case ColumnKind::kBool:
          t.values->mutableBools().push_back(BoolCell(c) ? 1 : 0);
          break;
        case ColumnKind::kText:
          if (!t.values->AppendString(TextCell(c))) {
            throw WorkerFault("text of column " + std::to_string(t.col) + " exceeds 2 GiB");
          }
          break;
        case ColumnKind::kNone:
          break;
      }
    }
  }
}

}  // namespace

DataFrame BuildTable(ChunkedResponse& reader) {
  DataFrame frame;
  frame.name = "response";
  frame.meta = FrameMetaInfo{.preferredVisualisation = "table"};

  bool first = true;
  // The columns that feed a field, with the kind each converts as; fixed by the first chunk.
  // Fields are all made before any points into them, and none is added later.
  std::vector<Target> targets;

  for (;;) {
    auto next = reader.NextResponse();
    if (!next) break;
    const Response& chunk = *next;
    const std::size_t columns = chunk.Columns.size();
    for (std::size_t i = 0; i < columns; ++i) {
      if (i >= chunk.Metadata.size()) ThrowIndexFault(i, chunk.Metadata.size());
    }

    if (first) {
      std::vector<std::pair<std::size_t, ColumnKind>> made;
      for (std::size_t i = 0; i < columns; ++i) {
        const ColumnKind kind = KindOf(chunk.Metadata[i]);
        if (kind == ColumnKind::kNone) continue;
        made.emplace_back(i, kind);
        frame.fields.push_back(
            NewDataField(chunk.Columns[i], std::nullopt, FieldValues(valueTypeOf(kind))));
      }
      for (std::size_t f = 0; f < made.size(); ++f) {
        targets.push_back({made[f].first, made[f].second, &frame.fields[f].values});
      }
      first = false;
    } else if (!targets.empty() && columns <= targets.back().col) {
      // A later chunk that lacks a column for which the first chunk made a field would leave
      // the fields of unequal length, and such a frame cannot be encoded at all; it is read
      // as the end of a malformed stream instead, like a chunk that does not decode.
      reader.Abandon("a later chunk has " + std::to_string(columns) +
                     " columns, fewer than the first chunk's fields need");
      break;
    }
    // Later chunks feed the same fields by position, converting as each field's type,
    // whatever the chunk calls the column, so that every field keeps one value per row.
    appendRows(chunk, targets);
  }
  return frame;
}

}  // namespace tarnvik::plugin
