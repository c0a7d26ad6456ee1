#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/plugin/builders.h"
#include "pkg/plugin/cells.h"
#include "pkg/plugin/json/split_scan.h"
#include "pkg/plugin/ordered_chunks.h"

namespace tarnvik::plugin {
namespace {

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

constexpr std::size_t kAppended = static_cast<std::size_t>(-1);

// Appends one row (at least as wide as every target's column, its numbers converted as the
// targets' kinds ask) to the targets' fields. Returns kAppended, or the column whose text
// would take its field past 2 GiB (the row is then only partly appended).
std::size_t appendRow(const Cell* cells, std::span<const Target> targets) {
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
        if (!t.values->AppendString(TextCell(c))) return t.col;
        break;
      case ColumnKind::kNone:
        break;
    }
  }
  return kAppended;
}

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
  // The reader left this chunk's numbers as text: each row's cells are converted into a copy.
  std::vector<Cell> row(widest);
  for (std::size_t r = 0; r < rows; ++r) {
    const auto cells = chunk.Row(r);
    for (const Target& t : targets) {
      row[t.col] = cells[t.col];
      ConvertNumber(row[t.col], Traits(t.kind).numbers);
    }
    const std::size_t fault = appendRow(row.data(), targets);
    if (fault != kAppended) {
      throw WorkerFault("text of column " + std::to_string(fault) + " exceeds 2 GiB");
    }
  }
}

// Takes the rows of chunks one by one as the reader decodes them. The first chunk's layout
// makes the fields (at `Begin`, when its rows come one by one; a rollback takes them away
// again); later chunks feed them. Declines (so that the chunk is read whole and `BuildTable`
// deals with it as it always has) chunks whose layout it would refuse or fault on, and gives
// up on a chunk at the first row that would fault.
class TableSink final : public RowSink {
 public:
  explicit TableSink(DataFrame& frame) : frame_(frame) {}
  // A sink over `frame`, fresh, with fields of the same types as `like`'s (made already).
  TableSink(DataFrame& frame, const TableSink& like)
      : frame_(frame), made_(true), widest_(like.widest_), plan_(like.plan_) {
    for (const DataField& f : like.frame_.fields) {
      frame_.fields.push_back(NewDataField(f.name, std::nullopt, FieldValues(f.values.type())));
    }
    for (std::size_t f = 0; f < like.targets_.size(); ++f) {
      targets_.push_back({like.targets_[f].col, like.targets_[f].kind, &frame_.fields[f].values});
    }
  }

  [[nodiscard]] bool HasFields() const { return made_; }
  [[nodiscard]] std::span<const Target> Targets() const { return targets_; }

  // One field per column of a known type, in column order, named after the column.
  void MakeFields(const std::vector<std::string>& columns,
                  const std::vector<std::string>& metadata) {
    std::vector<std::pair<std::size_t, ColumnKind>> made;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ColumnKind kind = KindOf(metadata[i]);
      if (kind == ColumnKind::kNone) continue;
      made.emplace_back(i, kind);
      frame_.fields.push_back(
          NewDataField(columns[i], std::nullopt, FieldValues(Traits(kind).valueType)));
    }
    // Fields are all made before any points into them, and none is added later.
    for (std::size_t f = 0; f < made.size(); ++f) {
      targets_.push_back({made[f].first, made[f].second, &frame_.fields[f].values});
    }
    for (const Target& t : targets_) widest_ = std::max(widest_, t.col + 1);
    plan_.assign(widest_, NumberAs::kText);
    for (const Target& t : targets_) plan_[t.col] = Traits(t.kind).numbers;
    made_ = true;
  }

  bool Begin(const std::vector<std::string>& columns,
             const std::vector<std::string>& metadata) override {
    madeHere_ = false;
    if (metadata.size() < columns.size()) return false;
    if (!made_) {
      MakeFields(columns, metadata);
      madeHere_ = true;
    } else if (!targets_.empty() && columns.size() <= targets_.back().col) {
      return false;
    }
    sizes_.clear();
    for (const Target& t : targets_) sizes_.push_back(t.values->size());
    return true;
  }

  bool Row(std::span<const Cell> cells) override {
    if (targets_.empty()) return true;
    if (cells.size() < widest_) return false;
    // A text too long leaves the row cut short; Rollback or the whole read undoes that.
    return appendRow(cells.data(), targets_) == kAppended;
  }

  std::span<const NumberAs> Conversions() const override { return plan_; }

  void Rollback() override {
    if (madeHere_) {
      frame_.fields.clear();
      targets_.clear();
      plan_.clear();
      widest_ = 0;
      made_ = madeHere_ = false;
      return;
    }
    for (std::size_t i = 0; i < targets_.size(); ++i) targets_[i].values->Truncate(sizes_[i]);
  }

 private:
  DataFrame& frame_;
  // The columns that feed a field, with the kind each converts as; fixed by the first chunk.
  std::vector<Target> targets_;
  bool made_ = false;      // the first chunk has made the fields
  bool madeHere_ = false;  // ... at this chunk's `Begin`
  std::size_t widest_ = 0;
  std::vector<std::size_t> sizes_;  // of each target's field at Begin
  std::vector<NumberAs> plan_;      // by column: how its numbers are wanted
};

// The rows of one chunk, converted on a pool thread into fields of their own.
class TablePiece final : public ChunkPiece {
 public:
  TablePiece(const TableSink& like, bool alwaysFits)
      : sink_(frame_, like), alwaysFits_(alwaysFits) {}

  bool AlwaysFits() const override { return alwaysFits_; }

  bool Convert(std::string_view json, std::size_t maxCell, std::size_t& rows) override {
    thread_local std::vector<Cell> row;
    return ScanSplitRows(json, maxCell, sink_, row, rows);
  }

  [[nodiscard]] const DataFrame& Frame() const { return frame_; }

 private:
  DataFrame frame_;
  TableSink sink_;
  bool alwaysFits_;
};

// The table as the chunk reading builds it: the first chunk makes the fields, later chunks
// feed them, whole or (see `ordered_chunks.h`) as pieces converted on the pool.
class TableBuild final : public OrderedBuild {
 public:
  explicit TableBuild(DataFrame& frame) : frame_(frame), sink_(frame) {}

  std::unique_ptr<ChunkPiece> NewPiece(std::size_t bytesAhead) override {
    // Fields made from the first chunk never change, so a piece made now fits whenever it
    // comes in, unless a text field could pass 2 GiB by then. What comes before it, and the
    // piece itself, hold no more text than three times their chunks' bytes (a chunk read in
    // turn may have each invalid byte of its strings replaced by three).
    if (!sink_.HasFields() || sink_.Targets().empty()) return nullptr;
    std::size_t text = 0;
    for (const DataField& f : frame_.fields) text = std::max(text, f.values.stringBytes().size());
    const bool fits =
        text + 3 * bytesAhead <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return std::make_unique<TablePiece>(sink_, fits);
  }

  bool Append(ChunkPiece& piece) override {
    const DataFrame& part = static_cast<TablePiece&>(piece).Frame();
    for (std::size_t f = 0; f < part.fields.size(); ++f) {
      const FieldValues& more = part.fields[f].values;
      const FieldValues& into = frame_.fields[f].values;
      // Text past 2 GiB is a fault the chunk's own decode raises, in turn.
      if (more.type() == FieldValueType::kString &&
          into.stringBytes().size() + more.stringBytes().size() >
              static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
      }
    }
    for (std::size_t f = 0; f < part.fields.size(); ++f) {
      (void)frame_.fields[f].values.Append(part.fields[f].values);
    }
    return true;
  }

  bool Decode(ChunkedResponse& reader, const SplitChunk& split) override {
    auto next = reader.DecodeSplit(split, sink_);
    if (!next) return false;
    if (next->streamed) return true;  // its rows are in the fields already
    const Response& chunk = *next;
    const std::size_t columns = chunk.Columns.size();
    for (std::size_t i = 0; i < columns; ++i) {
      if (i >= chunk.Metadata.size()) ThrowIndexFault(i, chunk.Metadata.size());
    }

    if (!sink_.HasFields()) {
      // Even a chunk without columns fixes the layout: later chunks make no fields.
      sink_.MakeFields(chunk.Columns, chunk.Metadata);
    } else if (!sink_.Targets().empty() && columns <= sink_.Targets().back().col) {
      // A later chunk that lacks a column for which the first chunk made a field would leave
      // the fields of unequal length, and such a frame cannot be encoded at all; it is read
      // as the end of a malformed stream instead, like a chunk that does not decode.
      reader.Abandon("a later chunk has " + std::to_string(columns) +
                     " columns, fewer than the first chunk's fields need");
      return false;
    }
    // Later chunks feed the same fields by position, converting as each field's type,
    // whatever the chunk calls the column, so that every field keeps one value per row.
    appendRows(chunk, sink_.Targets());
    return true;
  }

 private:
  DataFrame& frame_;
  TableSink sink_;
};

}  // namespace

DataFrame BuildTable(ChunkedResponse& reader, const OrderedOptions& options) {
  DataFrame frame;
  frame.name = "response";
  frame.meta = FrameMetaInfo{.preferredVisualisation = "table"};
  TableBuild build(frame);
  ReadInOrder(reader, build, options);
  return frame;
}

}  // namespace tarnvik::plugin
