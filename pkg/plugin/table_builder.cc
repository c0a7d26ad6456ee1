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

// Takes the rows of every chunk one by one, whichever way the reader read it. The first
// chunk's layout makes the fields (at `Begin`; a rollback takes them away again); later
// chunks feed them. What a chunk's rows can only decide as a whole (a fault, the end of the
// stream) waits for `Settle`, once the reader has returned the chunk: until then the chunk
// may still prove malformed, and that failure, not the fault, ends the stream.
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

  // The first chunk has made fields, at least one.
  [[nodiscard]] bool FeedsFields() const { return made_ && !targets_.empty(); }
  // This chunk's rows decided something that `Settle` acts on.
  [[nodiscard]] bool Noted() const {
    return pending_.fault || pending_.fewerColumns || pending_.tooLong;
  }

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
    pending_ = {};
    appending_ = checking_ = false;
    if (metadata.size() < columns.size()) {
      pending_.fault = {metadata.size(), metadata.size()};
    } else if (!made_) {
      // Even a chunk without columns fixes the layout: later chunks make no fields.
      MakeFields(columns, metadata);
      madeHere_ = appending_ = checking_ = true;
    } else if (!targets_.empty() && columns.size() <= targets_.back().col) {
      pending_.fewerColumns = columns.size();
    } else {
      // Later chunks feed the same fields by position, converting as each field's type,
      // whatever the chunk calls the column, so that every field keeps one value per row.
      appending_ = checking_ = true;
    }
    sizes_.clear();
    for (const Target& t : targets_) sizes_.push_back(t.values->size());
    return true;
  }

  bool Row(std::span<const Cell> cells) override {
    if (cells.size() < widest_) [[unlikely]] {
      // The chunk's first short row is its fault, whatever came before it.
      if (checking_) {
        for (const Target& t : targets_) {
          if (t.col >= cells.size()) {
            pending_.fault = {t.col, cells.size()};
            break;
          }
        }
        appending_ = checking_ = false;
      }
      return true;
    }
    if (!appending_) return true;
    // A text too long leaves the row cut short; the fault (or a rollback) makes that moot.
    const std::size_t tooLong = appendRow(cells.data(), targets_);
    if (tooLong != kAppended) [[unlikely]] {
      pending_.tooLong = tooLong;
      appending_ = false;  // a short row further on would still be the fault
    }
    return true;
  }

  std::span<const NumberAs> Conversions() const override { return plan_; }

  void Rollback() override {
    pending_ = {};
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

  // After the reader returned a chunk, whose rows this sink took: raises the chunk's fault,
  // or ends the stream (false) where the chunk leaves the fields unusable.
  bool Settle(ChunkedResponse& reader) {
    if (pending_.fault) ThrowIndexFault(pending_.fault->first, pending_.fault->second);
    if (pending_.fewerColumns) {
      // A later chunk that lacks a column for which the first chunk made a field would leave
      // the fields of unequal length, and such a frame cannot be encoded at all; it is read
      // as the end of a malformed stream instead, like a chunk that does not decode.
      reader.Abandon("a later chunk has " + std::to_string(*pending_.fewerColumns) +
                     " columns, fewer than the first chunk's fields need");
      return false;
    }
    if (pending_.tooLong) {
      throw WorkerFault("text of column " + std::to_string(*pending_.tooLong) + " exceeds 2 GiB");
    }
    return true;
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
  // What this chunk's rows decided, for `Settle`.
  struct Pending {
    std::optional<std::pair<std::size_t, std::size_t>> fault;  // index, length
    std::optional<std::size_t> fewerColumns;
    std::optional<std::size_t> tooLong;  // the column whose text passed 2 GiB
  } pending_;
  bool appending_ = false;  // this chunk's rows go into the fields
  bool checking_ = false;   // ... or are still checked for length
};

// The rows of one chunk, converted on a pool thread into fields of their own.
class TablePiece final : public ChunkPiece {
 public:
  TablePiece(const TableSink& like, bool alwaysFits)
      : sink_(frame_, like), alwaysFits_(alwaysFits) {}

  bool AlwaysFits() const override { return alwaysFits_; }

  bool Convert(std::string_view json, std::size_t maxCell, std::size_t& rows) override {
    thread_local std::vector<Cell> row;
    // A chunk whose rows decided anything as a whole (a fault, the end of the stream) goes
    // back to the query's thread, which decides it there in its turn.
    return ScanSplitRows(json, maxCell, sink_, row, rows) && !sink_.Noted();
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
    if (!sink_.FeedsFields()) return nullptr;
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
    // A chunk that came whole (with the reader's ways narrowed, as tests do) takes the same
    // calls; the sink takes every chunk.
    if (!next->streamed) (void)GiveRows(*next, sink_);
    return sink_.Settle(reader);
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
