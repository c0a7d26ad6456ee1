#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/plugin/builders.h"
#include "pkg/plugin/cells.h"

namespace tarnvik::plugin {
namespace {

constexpr std::size_t kSeriesHint = 10;
constexpr std::size_t kRowsHint = 100;

// Only time and number columns keep values; text cells become the series' tags instead.
ColumnKind storedKind(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kTime:
    case ColumnKind::kDouble:
    case ColumnKind::kBigint:
      return kind;
    default:
      return ColumnKind::kNone;
  }
}

// The values of one column position of one series, converted as the rows arrive, so that
// no chunk has to be kept once it has been read.
struct Position {
  ColumnKind kind = ColumnKind::kNone;
  Column<std::int64_t> ints;  // kTime (nanoseconds), kBigint
  Column<double> doubles;     // kDouble

  void Reset(ColumnKind k, std::size_t rows) {
    kind = k;
    ints.clear();
    doubles.clear();
    if (k == ColumnKind::kDouble) doubles.assign(rows, 0.0);
    if (k == ColumnKind::kTime || k == ColumnKind::kBigint) ints.assign(rows, 0);
  }
};

struct Series {
  std::string name;
  FieldLabels tags;  // from the series' first row
  std::vector<Position> positions;
  std::size_t rows = 0;
  std::size_t shortestRow = std::numeric_limits<std::size_t>::max();
};

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

class SeriesBuilder {
 public:
  explicit SeriesBuilder(std::int64_t offsetMillis) : offsetMillis_(offsetMillis) {
    index_.reserve(kSeriesHint);
    series_.reserve(kSeriesHint);
  }

  void Add(const Response& chunk) {
    const std::size_t rows = chunk.RowCount();
    if (rows == 0) return;  // a chunk without rows changes neither columns nor metadata
    setLayout(chunk);
    for (std::size_t r = 0; r < rows; ++r) addRow(chunk.Row(r));
  }

  std::vector<DataFrame> Finish(std::string_view alias) {
    std::vector<Series*> order;
    order.reserve(series_.size());
    for (auto& s : series_) order.push_back(&s);
    std::sort(order.begin(), order.end(),
              [](const Series* a, const Series* b) { return a->name < b->name; });

    std::vector<DataFrame> frames;
    frames.reserve(order.size());
    for (Series* s : order) frames.push_back(makeFrame(*s, alias));
    return frames;
  }

 private:
  void setLayout(const Response& chunk) {
    columns_ = chunk.Columns;
    metadata_ = chunk.Metadata;
    if (metadata_.size() < columns_.size()) ThrowIndexFault(metadata_.size(), metadata_.size());
    std::vector<ColumnKind> kinds(columns_.size());
    textColumns_.clear();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const ColumnKind kind = KindOf(metadata_[i]);
      kinds[i] = storedKind(kind);
      if (kind == ColumnKind::kText) textColumns_.push_back(i);
    }
    if (kinds == kinds_) return;
    // The layout changed under rows already read. Positions whose kind changed cannot be
    // converted again (the cells are gone), so their earlier rows read as non-number cells.
    for (auto& s : series_) {
      s.positions.resize(kinds.size());
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (s.positions[i].kind != kinds[i]) s.positions[i].Reset(kinds[i], s.rows);
      }
    }
    kinds_ = std::move(kinds);
  }

  void addRow(std::span<const Cell> row) {
    name_.clear();
    bool firstTag = true;
    for (std::size_t i : textColumns_) {
      const Cell& c = CellAt(row, i);
      if (c.kind != CellKind::kString) continue;  // no tag: the row joins another series
      if (!firstTag) name_.append(", ");
      firstTag = false;
      name_.append(columns_[i]).append(":").append(c.text);
    }

    auto it = index_.find(name_);
    Series* s = nullptr;
    if (it == index_.end()) {
      s = newSeries(row);
    } else {
      s = &series_[it->second];
    }

    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      Position& p = s->positions[i];
      if (p.kind == ColumnKind::kNone) continue;
      // A row too short for a value column fails the query when the frames are made, if the
      // column is still part of the layout then; until then it reads as a non-number cell.
      static const Cell kMissing{};
      const Cell& c = i < row.size() ? row[i] : kMissing;
      switch (p.kind) {
        case ColumnKind::kTime:
          p.ints.push_back(timeStamp(c));
          break;
        case ColumnKind::kDouble:
          p.doubles.push_back(DoubleCell(c));
          break;
        case ColumnKind::kBigint:
          p.ints.push_back(BigintCell(c));
          break;
        default:
          break;
      }
    }
    s->rows++;
    s->shortestRow = std::min(s->shortestRow, row.size());
  }

  Series* newSeries(std::span<const Cell> row) {
    index_.emplace(name_, series_.size());
    Series& s = series_.emplace_back();
    s.name = name_;
    for (std::size_t i : textColumns_) {
      const Cell& c = row[i];
      if (c.kind == CellKind::kString) s.tags[columns_[i]] = std::string(c.text);
    }
    s.positions.resize(kinds_.size());
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      s.positions[i].kind = kinds_[i];
      if (kinds_[i] == ColumnKind::kDouble) s.positions[i].doubles.reserve(kRowsHint);
      if (kinds_[i] == ColumnKind::kTime || kinds_[i] == ColumnKind::kBigint) {
        s.positions[i].ints.reserve(kRowsHint);
      }
    }
    return &s;
  }

  // Time stamps are cut to whole seconds and shifted by the offset; a cell that is not a
  // number is the epoch itself, unshifted.
  std::int64_t timeStamp(const Cell& c) const {
    if (c.kind != CellKind::kNumber) return 0;
    const std::int64_t v = ParseInt64(c.text);
    return MillisToNanos(saturatingAdd(v / 1000 * 1000, offsetMillis_));
  }

  DataFrame makeFrame(Series& s, std::string_view alias) {
    DataFrame frame;
    frame.name = s.name;
    frame.meta = FrameMetaInfo{.preferredVisualisation = "graph"};
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const ColumnKind kind = storedKind(KindOf(metadata_[i]));
      if (kind == ColumnKind::kNone) continue;
      if (i >= s.shortestRow) ThrowIndexFault(i, s.shortestRow);
      Position& p = s.positions[i];
      if (kind == ColumnKind::kTime) {
        FieldValues values(FieldValueType::kTime);
        values.mutableInt64s() = std::move(p.ints);
        frame.fields.push_back(NewDataField(columns_[i], s.tags, std::move(values)));
        continue;
      }
      FieldValues values(kind == ColumnKind::kDouble ? FieldValueType::kFloat64
                                                     : FieldValueType::kInt64);
      if (kind == ColumnKind::kDouble) {
        values.mutableFloat64s() = std::move(p.doubles);
      } else {
        values.mutableInt64s() = std::move(p.ints);
      }
      DataField field = NewDataField(columns_[i], s.tags, std::move(values));
      field.config = FieldDisplayConfig{.displayName = DisplayName(alias, s.tags, columns_[i])};
      frame.fields.push_back(std::move(field));
    }
    return frame;
  }

  std::int64_t offsetMillis_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Series> series_;
  std::vector<std::string> columns_;
  std::vector<std::string> metadata_;
  std::vector<ColumnKind> kinds_;
  std::vector<std::size_t> textColumns_;
  std::string name_;  // reused for every row's series name
};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string DisplayName(std::string_view alias, const FieldLabels& tags, std::string_view column) {
  if (alias.empty()) return std::string(column);
  std::string title(alias);
  // Longer tag names first, so that "$tag_hostname" is not taken for "$tag_host" + "name".
  std::vector<const std::pair<const std::string, std::string>*> order;
  for (const auto& tag : tags) order.push_back(&tag);
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  for (const auto* tag : order) replaceAll(title, "$tag_" + tag->first, tag->second);
  replaceAll(title, "$field_name", column);
  return title;
}

std::vector<DataFrame> BuildTimeSeries(ChunkedResponse& reader, std::string_view alias,
                                       std::int64_t offsetMillis) {
  SeriesBuilder builder(offsetMillis);
  for (;;) {
    auto next = reader.NextResponse();
    if (!next) break;
    builder.Add(*next);
  }
  return builder.Finish(alias);
}

}  // namespace tarnvik::plugin
