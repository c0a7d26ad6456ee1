#include <optional>
#include <string>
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

// Appends cell `col` of every row of `chunk` to `values`, converted as `kind` says. Row
// lengths are checked before anything is appended, so a fault leaves the field as it was.
void appendColumn(FieldValues& values, ColumnKind kind, const Response& chunk, std::size_t col) {
  const std::size_t rows = chunk.RowCount();
  for (std::size_t r = 0; r < rows; ++r) (void)CellAt(chunk.Row(r), col);
  switch (kind) {
    case ColumnKind::kTime:
    case ColumnKind::kBigint: {
      auto& out = values.mutableInt64s();
      for (std::size_t r = 0; r < rows; ++r) {
        const Cell& c = chunk.Row(r)[col];
        out.push_back(kind == ColumnKind::kTime ? TimeCell(c) : BigintCell(c));
      }
      break;
    }
    case ColumnKind::kDouble: {
      auto& out = values.mutableFloat64s();
      for (std::size_t r = 0; r < rows; ++r) out.push_back(DoubleCell(chunk.Row(r)[col]));
      break;
    }
    case ColumnKind::kBool: {
      auto& out = values.mutableBools();
      for (std::size_t r = 0; r < rows; ++r) out.push_back(BoolCell(chunk.Row(r)[col]) ? 1 : 0);
      break;
    }
    case ColumnKind::kText:
      for (std::size_t r = 0; r < rows; ++r) {
        if (!values.AppendString(TextCell(chunk.Row(r)[col]))) {
          throw WorkerFault("text of column " + std::to_string(col) + " exceeds 2 GiB");
        }
      }
      break;
    case ColumnKind::kNone:
      break;
  }
}

}  // namespace

DataFrame BuildTable(ChunkedResponse& reader) {
  DataFrame frame;
  frame.name = "response";
  frame.meta = FrameMetaInfo{.preferredVisualisation = "table"};

  bool first = true;
  // For each column of the first chunk: the field made for it and the kind it converts as.
  std::vector<std::optional<std::size_t>> fieldOf;
  std::vector<ColumnKind> kindOf;

  for (;;) {
    auto next = reader.NextResponse();
    if (!next) break;
    const Response& chunk = *next;
    const std::size_t columns = chunk.Columns.size();

    if (first) {
      for (std::size_t i = 0; i < columns; ++i) {
        if (i >= chunk.Metadata.size()) ThrowIndexFault(i, chunk.Metadata.size());
        const ColumnKind kind = KindOf(chunk.Metadata[i]);
        kindOf.push_back(kind);
        if (kind == ColumnKind::kNone) {
          fieldOf.emplace_back();
          continue;
        }
        FieldValues values(valueTypeOf(kind));
        values.Reserve(chunk.RowCount());
        appendColumn(values, kind, chunk, i);
        fieldOf.emplace_back(frame.fields.size());
        frame.fields.push_back(NewDataField(chunk.Columns[i], std::nullopt, std::move(values)));
      }
      first = false;
      continue;
    }

    // A later chunk that lacks a column for which the first chunk made a field would leave
    // the fields of unequal length, and such a frame cannot be encoded at all; it is read as
    // the end of a malformed stream instead, like a chunk that does not decode.
    std::size_t needed = 0;
    for (std::size_t i = 0; i < fieldOf.size(); ++i) {
      if (fieldOf[i]) needed = i + 1;
    }
    if (columns < needed) break;

    for (std::size_t i = 0; i < columns; ++i) {
      if (i >= chunk.Metadata.size()) ThrowIndexFault(i, chunk.Metadata.size());
      // Only columns the first chunk made a field for take values; they convert as that
      // field's type, whatever this chunk calls it, so that every field keeps one value per
      // row and the frame stays encodable.
      if (i >= fieldOf.size() || !fieldOf[i]) continue;
      appendColumn(frame.fields[*fieldOf[i]].values, kindOf[i], chunk, i);
    }
  }
  return frame;
}

}  // namespace tarnvik::plugin
