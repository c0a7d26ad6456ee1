#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/plugin/builders.h"
#include "pkg/plugin/cells.h"
#include "pkg/plugin/json/split_scan.h"
#include "pkg/plugin/ordered_chunks.h"
#include "pkg/plugin/replace_all.h"

namespace tarnvik::plugin {
namespace {

constexpr std::size_t kSeriesHint = 10;

// Only the kinds kept in series keep values; text cells become the series' tags instead.
ColumnKind storedKind(ColumnKind kind) {
  return Traits(kind).keptInSeries ? kind : ColumnKind::kNone;
}

// The values of one column position of one series, converted as the rows arrive, so that
// no chunk has to be kept once it has been read.
struct Position {
  ColumnKind kind = ColumnKind::kNone;
  Column<std::int64_t> ints;  // kinds of Int64 and Time fields (nanoseconds)
  Column<double> doubles;     // kinds of Float64 fields

  [[nodiscard]] bool floats() const { return Traits(kind).valueType == FieldValueType::kFloat64; }
  void Reset(ColumnKind k, std::size_t rows) {
    kind = k;
    ints.clear();
    doubles.clear();
    if (k == ColumnKind::kNone) return;
    if (floats()) {
      doubles.assign(rows, 0.0);
    } else {
      ints.assign(rows, 0);
    }
  }
};

struct Series {
  std::string name;
  FieldLabels tags;  // from the series' first row
  std::vector<Position> positions;
  std::size_t rows = 0;
  std::size_t shortestRow = std::numeric_limits<std::size_t>::max();
  std::uint64_t hash = 0;   // of the name, as filed in the index
  std::uint64_t chunk = 0;  // the chunk that last touched it (0: none)
};

// A text of fewer than 8 bytes as one word that differs for any two texts of one length:
// two overlapping 4-byte words, or the first, middle and last byte.
[[gnu::always_inline]] inline std::uint64_t shortWord(std::string_view s) {
  const std::size_t n = s.size();
  if (n >= 4) {
    std::uint32_t lo = 0, hi = 0;
    std::memcpy(&lo, s.data(), 4);
    std::memcpy(&hi, s.data() + n - 4, 4);
    return (std::uint64_t{hi} << 32) | lo;
  }
  if (n == 0) return 0;
  const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(s[i])}; };
  return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}

// Series names to their index in the build: open addressing over a power-of-two table, with
// a cheap hash, since every row of the answer is looked up here.
class SeriesIndex {
 public:
  SeriesIndex() : slots_(kInitialSlots) {}

  // The index filed under `hash` for which `matches(index)` holds, or `kMissing`.
  template <class Matches>
  std::size_t Find(std::uint64_t hash, const Matches& matches) const {
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.index == kEmpty) return kMissing;
      if (slot.hash == hash && matches(slot.index)) return slot.index;
    }
  }

  void Clear() {
    slots_.assign(kInitialSlots, Slot{});
    count_ = 0;
  }

  void Insert(std::uint64_t hash, std::size_t index) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(hash, static_cast<std::uint32_t>(index));
    ++count_;
  }

  static std::uint64_t Hash(std::string_view s) {
    // FNV-1a over 8-byte words, finished with a 64-bit mix.
    std::uint64_t h = 0xcbf29ce484222325ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0x100000001b3ull;
    }
    // The last word is read whole (overlapping the words before it); shorter texts are read
    // as two overlapping 4-byte words or three bytes: no loop, no read past the text.
    std::uint64_t tail = 0;
    if (s.size() >= 8) {
      std::memcpy(&tail, s.data() + s.size() - 8, 8);
    } else {
      tail = shortWord(s);
    }
    h = (h ^ tail) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }

  static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);

 private:
  static constexpr std::uint32_t kEmpty = static_cast<std::uint32_t>(-1);
  static constexpr std::size_t kInitialSlots = 32;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = kEmpty;
  };

  void place(std::uint64_t hash, std::uint32_t index) {
    std::size_t i = hash & (slots_.size() - 1);
    while (slots_[i].index != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{hash, index};
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.index != kEmpty) place(slot.hash, slot.index);
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// Equal texts. Every row's tag cells are compared here, and they are short: a library call
// for each costs more than the compare, so texts of up to 16 bytes are compared inline, as
// two overlapping words.
bool sameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8) {
    std::uint64_t x[2], y[2];
    std::memcpy(&x[0], a.data(), 8);
    std::memcpy(&y[0], b.data(), 8);
    std::memcpy(&x[1], a.data() + n - 8, 8);
    std::memcpy(&y[1], b.data() + n - 8, 8);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
  return shortWord(a) == shortWord(b);
}

// The text cells of a row (at `textColumns`) as one hash, to file their packed form under.
// Text cells are packed into one buffer, which rows are compared with: per text column a byte
// telling whether it held a string, and then its length (4 bytes) and text.
std::uint64_t tagHashOf(std::span<const Cell> row, std::span<const std::size_t> textColumns) {
  std::uint64_t tagHash = 0x9e3779b97f4a7c15ull;
  for (std::size_t i : textColumns) {
    const Cell& c = CellAt(row, i);
    const std::uint64_t part = c.kind == CellKind::kString ? SeriesIndex::Hash(c.text) : 1;
    tagHash = (tagHash ^ part) * 0xbf58476d1ce4e5b9ull;
    tagHash ^= tagHash >> 31;
  }
  return tagHash;
}

// Whether the packed text cells at `q` are the row's.
bool tagsMatch(const char* q, std::span<const Cell> row, std::span<const std::size_t> textColumns) {
  for (std::size_t i : textColumns) {
    const Cell& c = row[i];
    const bool present = c.kind == CellKind::kString;
    if (present != (*q++ != 0)) return false;
    if (!present) continue;
    std::uint32_t n = 0;
    std::memcpy(&n, q, 4);
    q += 4;
    if (!sameText(c.text, std::string_view(q, n))) return false;
    q += n;
  }
  return true;
}

// Appends the row's text cells, packed, to `packed`.
void packTags(std::span<const Cell> row, std::span<const std::size_t> textColumns,
              Column<char>& packed) {
  for (std::size_t i : textColumns) {
    const Cell& c = row[i];
    const char present = c.kind == CellKind::kString ? 1 : 0;
    packed.push_back(present);
    if (present == 0) continue;
    const auto n = static_cast<std::uint32_t>(c.text.size());
    packed.append(reinterpret_cast<const char*>(&n), 4);
    packed.append(c.text.data(), c.text.size());
  }
}

// The reverse of `packTags`: the packed text cells at `q` into `row`'s text columns, as
// string cells (views into the packed bytes) or null cells.
void unpackTags(const char* q, std::span<const std::size_t> textColumns, std::span<Cell> row) {
  for (std::size_t i : textColumns) {
    Cell& c = row[i];
    c = Cell{};
    if (*q++ == 0) continue;
    std::uint32_t n = 0;
    std::memcpy(&n, q, 4);
    q += 4;
    c.kind = CellKind::kString;
    c.text = std::string_view(q, n);
    q += n;
  }
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Time stamps are cut to whole seconds and shifted by the offset; a cell that is not a
// number is the epoch itself, unshifted.
std::int64_t seriesTime(const Cell& c, std::int64_t offsetMillis) {
  if (c.kind != CellKind::kNumber) return 0;
  const std::int64_t v = c.number.int64;
  return MillisToNanos(saturatingAdd(v / 1000 * 1000, offsetMillis));
}

class SeriesPiece;

class SeriesBuilder final : public RowSink {
 public:
  explicit SeriesBuilder(std::int64_t offsetMillis) : offsetMillis_(offsetMillis) {
    series_.reserve(kSeriesHint);
  }

  // Every chunk's rows, one by one. A chunk of another layout takes it up at its first row:
  // a chunk without rows changes nothing, not even the layout.
  bool Begin(const std::vector<std::string>& columns,
             const std::vector<std::string>& metadata) override {
    laidBefore_.reset();  // the last chunk is settled: nothing of it is taken back now
    fault_.reset();
    rows_ = RowsAre::kTaken;
    if (columns != columns_ || metadata != metadata_) {
      rows_ = RowsAre::kNewLayout;
      nextColumns_ = columns;
      nextMetadata_ = metadata;
      // The numbers of the new layout's rows are converted as its kinds ask.
      nextPlan_.clear();
      if (metadata.size() >= columns.size()) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
          nextPlan_.push_back(Traits(storedKind(KindOf(metadata[i]))).numbers);
        }
      }
    }
    ++chunk_;
    seriesBefore_ = series_.size();
    tagKeysBefore_ = tagKeys_.size();
    touched_.clear();
    return true;
  }

  bool Row(std::span<const Cell> row) override {
    if (rows_ != RowsAre::kTaken) [[unlikely]] {
      if (rows_ == RowsAre::kIgnored) return true;
      if (nextMetadata_.size() < nextColumns_.size()) {
        fault_ = {nextMetadata_.size(), nextMetadata_.size()};
        rows_ = RowsAre::kIgnored;
        return true;
      }
      setLayout(nextColumns_, nextMetadata_);
      rows_ = RowsAre::kTaken;
    }
    // A row too short for a text column is the chunk's fault.
    for (std::size_t i : textColumns_) {
      if (i >= row.size()) {
        fault_ = {i, row.size()};
        rows_ = RowsAre::kIgnored;
        return true;
      }
    }
    addRow(row);
    return true;
  }

  std::span<const NumberAs> Conversions() const override {
    return rows_ == RowsAre::kNewLayout ? nextPlan_ : plan_;
  }

  void Rollback() override {
    for (const Touched& t : touched_) {
      if (t.series >= seriesBefore_) continue;
      Series& s = series_[t.series];
      for (Position& p : s.positions) {
        if (p.ints.size() > t.rows) p.ints.resize(t.rows);
        if (p.doubles.size() > t.rows) p.doubles.resize(t.rows);
      }
      s.rows = t.rows;
      s.shortestRow = t.shortestRow;
    }
    touched_.clear();
    if (series_.size() != seriesBefore_) {
      series_.resize(seriesBefore_);
      index_.Clear();
      for (std::size_t i = 0; i < series_.size(); ++i) index_.Insert(series_[i].hash, i);
    }
    const bool tagsKept = laidBefore_ && laidBefore_->tags;
    if (!tagsKept && tagKeys_.size() > tagKeysBefore_) {  // keys are only added since Begin
      tagBytes_.resize(tagKeys_[tagKeysBefore_].packed);
      tagKeys_.resize(tagKeysBefore_);
      tagIndex_.Clear();
      for (std::size_t k = 0; k < tagKeys_.size(); ++k) tagIndex_.Insert(tagKeys_[k].hash, k);
    }
    if (laidBefore_) restoreLayout();
    fault_.reset();
    rows_ = RowsAre::kTaken;
  }

  // After the reader returned a chunk, whose rows this sink took: raises the chunk's fault.
  // Until then the chunk may still prove malformed, and that failure, not the fault, ends the
  // stream.
  void Settle() {
    laidBefore_.reset();
    if (fault_) ThrowIndexFault(fault_->first, fault_->second);
  }

  // The layout in use (empty before the first chunk with rows).
  [[nodiscard]] const std::vector<std::string>& Columns() const { return columns_; }
  [[nodiscard]] const std::vector<std::string>& Metadata() const { return metadata_; }

  // Takes the rows of `piece`, one later chunk of this layout grouped by series on a pool
  // thread, as if they had come here one by one.
  void Merge(const SeriesPiece& piece);

  std::vector<DataFrame> Finish(std::string_view alias) {
    // The lookup state is done with; free it before the frames take their memory.
    tagKeys_ = {};
    tagBytes_ = {};
    tagIndex_ = SeriesIndex();
    index_ = SeriesIndex();
    std::vector<Series*> order;
    order.reserve(series_.size());
    for (auto& s : series_) order.push_back(&s);
    std::sort(order.begin(), order.end(),
              [](const Series* a, const Series* b) { return a->name < b->name; });

    std::vector<DataFrame> frames;
    frames.reserve(order.size());
    for (Series* s : order) {
      frames.push_back(makeFrame(*s, alias));
      *s = Series();  // its values and names now live in the frame
    }
    return frames;
  }

 private:
  // Takes up another layout, its metadata as long as its columns, at a chunk's first row,
  // keeping what it replaces in `laidBefore_` until the chunk is settled or rolled back.
  void setLayout(const std::vector<std::string>& columns,
                 const std::vector<std::string>& metadata) {
    Laid& before = laidBefore_.emplace();
    before.columns = std::exchange(columns_, columns);
    before.metadata = std::exchange(metadata_, metadata);
    std::vector<ColumnKind> kinds(columns_.size());
    std::vector<std::size_t> textColumns;
    std::vector<std::string> textNames;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const ColumnKind kind = KindOf(metadata_[i]);
      kinds[i] = storedKind(kind);
      if (kind == ColumnKind::kText) {
        textColumns.push_back(i);
        textNames.push_back(columns_[i]);
      }
    }
    if (textColumns != textColumns_ || textNames != textNames_) {
      // Text cells now make other names: what was learnt about them no longer holds.
      before.tags.emplace(std::exchange(tagKeys_, {}), std::exchange(tagBytes_, {}),
                          std::exchange(tagIndex_, SeriesIndex()));
    }
    before.textColumns = std::exchange(textColumns_, std::move(textColumns));
    before.textNames = std::exchange(textNames_, std::move(textNames));
    before.plan = plan_;
    before.valueColumns = valueColumns_;
    plan_.resize(kinds.size());
    valueColumns_.clear();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      plan_[i] = Traits(kinds[i]).numbers;
      if (kinds[i] != ColumnKind::kNone) valueColumns_.push_back(i);
    }
    before.kinds = kinds_;
    if (kinds == kinds_) return;
    // The layout changed under rows already read. Positions whose kind changed cannot be
    // converted again (the cells are gone), so their earlier rows read as non-number cells.
    for (std::size_t j = 0; j < series_.size(); ++j) {
      Series& s = series_[j];
      std::vector<Position> old = std::exchange(s.positions, std::vector<Position>(kinds.size()));
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i < old.size() && old[i].kind == kinds[i]) {
          s.positions[i] = std::move(old[i]);
        } else {
          s.positions[i].Reset(kinds[i], s.rows);
        }
      }
      before.positions.emplace_back(j, std::move(old));
    }
    kinds_ = std::move(kinds);
  }

  // Puts back the layout that `setLayout` replaced, once the rows of the chunk that took the
  // new one are taken back.
  void restoreLayout() {
    Laid& before = *laidBefore_;
    for (auto& [j, old] : before.positions) {
      Series& s = series_[j];
      // The positions the new kinds kept go back; the others were made for them.
      for (std::size_t i = 0; i < old.size() && i < s.positions.size(); ++i) {
        if (old[i].kind == s.positions[i].kind) old[i] = std::move(s.positions[i]);
      }
      s.positions = std::move(old);
    }
    columns_ = std::move(before.columns);
    metadata_ = std::move(before.metadata);
    kinds_ = std::move(before.kinds);
    plan_ = std::move(before.plan);
    valueColumns_ = std::move(before.valueColumns);
    textColumns_ = std::move(before.textColumns);
    textNames_ = std::move(before.textNames);
    if (before.tags) {
      tagKeys_ = std::move(before.tags->keys);
      tagBytes_ = std::move(before.tags->bytes);
      tagIndex_ = std::move(before.tags->index);
    }
    laidBefore_.reset();
  }

  // The series of a row. Rows of one layout with equal text cells always share a series, so
  // the text cells are looked up first, straight from the chunk; the row's series name is
  // built only for text cells not seen before in this layout.
  Series* seriesOf(std::span<const Cell> row) {
    const std::uint64_t tagHash = tagHashOf(row, textColumns_);
    const std::size_t known = tagIndex_.Find(tagHash, [&](std::size_t k) {
      return tagsMatch(tagBytes_.data() + tagKeys_[k].packed, row, textColumns_);
    });
    if (known != SeriesIndex::kMissing) return &series_[tagKeys_[known].series];

    name_.clear();
    bool firstTag = true;
    for (std::size_t i : textColumns_) {
      const Cell& c = row[i];
      if (c.kind != CellKind::kString) continue;  // no tag: the row joins another series
      if (!firstTag) name_.append(", ");
      firstTag = false;
      name_.append(columns_[i]).append(":").append(c.text);
    }
    const std::uint64_t hash = SeriesIndex::Hash(name_);
    std::size_t found =
        index_.Find(hash, [this](std::size_t i) { return series_[i].name == name_; });
    if (found == SeriesIndex::kMissing) {
      found = series_.size();
      newSeries(row, hash);
    }

    tagKeys_.push_back({tagBytes_.size(), found, tagHash});
    packTags(row, textColumns_, tagBytes_);
    tagIndex_.Insert(tagHash, tagKeys_.size() - 1);
    return &series_[found];
  }

  // `row`'s numbers are converted as `Conversions` asks.
  void addRow(std::span<const Cell> row) {
    Series* s = seriesOf(row);
    if (s->chunk != chunk_) {
      // First row of a chunk here: remember how to take the chunk back.
      s->chunk = chunk_;
      touched_.push_back({static_cast<std::size_t>(s - series_.data()), s->rows, s->shortestRow});
    }

    for (const std::size_t i : valueColumns_) {
      Position& p = s->positions[i];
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

  // Text cells of a layout and the series they belong to. The cells are packed into
  // `tagBytes_`, one key after another (see `packTags`), which every row of the answer is
  // compared with in place. One buffer for all keys: no allocation per series, and the keys a
  // row is compared with lie close together.
  struct TagKey {
    std::size_t packed = 0;  // where the key starts in tagBytes_
    std::size_t series = 0;
    std::uint64_t hash = 0;  // as filed in the tag index
  };

  // A series as it was before the chunk first touched it.
  struct Touched {
    std::size_t series;
    std::size_t rows;
    std::size_t shortestRow;
  };

  Series* newSeries(std::span<const Cell> row, std::uint64_t hash) {
    index_.Insert(hash, series_.size());
    Series& s = series_.emplace_back();
    s.name = name_;
    s.hash = hash;
    s.chunk = chunk_;  // new in this chunk: taken back whole
    for (std::size_t i : textColumns_) {
      const Cell& c = row[i];
      if (c.kind == CellKind::kString) s.tags[columns_[i]] = std::string(c.text);
    }
    // Values are not reserved ahead: they grow as rows arrive, so an answer where most rows
    // start a series of their own costs memory for its rows, not for rows that never come.
    s.positions.resize(kinds_.size());
    for (std::size_t i = 0; i < kinds_.size(); ++i) s.positions[i].kind = kinds_[i];
    return &s;
  }

  std::int64_t timeStamp(const Cell& c) const { return seriesTime(c, offsetMillis_); }

  DataFrame makeFrame(Series& s, std::string_view alias) {
    DataFrame frame;
    frame.name = std::move(s.name);
    frame.meta = FrameMetaInfo{.preferredVisualisation = "graph"};
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const ColumnKind kind = storedKind(KindOf(metadata_[i]));
      if (kind == ColumnKind::kNone) continue;
      if (i >= s.shortestRow) ThrowIndexFault(i, s.shortestRow);
      Position& p = s.positions[i];
      FieldValues values(Traits(kind).valueType);
      if (p.floats()) {
        values.mutableFloat64s() = std::move(p.doubles);
      } else {
        values.mutableInt64s() = std::move(p.ints);
      }
      DataField field = NewDataField(columns_[i], s.tags, std::move(values));
      // The time field names itself; value fields get the alias.
      if (kind == ColumnKind::kTime) {
        frame.fields.push_back(std::move(field));
        continue;
      }
      field.config = FieldDisplayConfig{.displayName = DisplayName(alias, s.tags, columns_[i])};
      frame.fields.push_back(std::move(field));
    }
    return frame;
  }

  friend class SeriesPiece;

  std::int64_t offsetMillis_;
  SeriesIndex index_;
  std::vector<Series> series_;
  std::vector<std::string> columns_;
  std::vector<std::string> metadata_;
  std::vector<ColumnKind> kinds_;
  std::vector<NumberAs> plan_;  // by column: how rows' numbers are wanted
  // The columns whose kind keeps values; every series' positions have the kinds of `kinds_`.
  std::vector<std::size_t> valueColumns_;
  std::vector<std::size_t> textColumns_;
  std::vector<std::string> textNames_;  // names of textColumns_, which the tag keys assume
  std::vector<TagKey> tagKeys_;
  Column<char> tagBytes_;
  SeriesIndex tagIndex_;
  std::string name_;  // reused for every row's series name

  // Chunks are numbered from 1 as they begin.
  std::uint64_t chunk_ = 0;
  std::size_t seriesBefore_ = 0;
  // How the open round's rows are taken: as they come, or after taking up the layout that
  // `Begin` was shown (`nextColumns_`, `nextMetadata_`), or not at all once one faulted.
  enum class RowsAre : std::uint8_t { kTaken, kNewLayout, kIgnored };
  RowsAre rows_ = RowsAre::kTaken;
  std::vector<std::string> nextColumns_;
  std::vector<std::string> nextMetadata_;
  std::vector<NumberAs> nextPlan_;
  std::optional<std::pair<std::size_t, std::size_t>> fault_;  // index, length; for `Settle`
  // The layout a chunk's first row replaced, with what went with it, until the chunk is
  // settled: a rollback puts it back.
  struct Laid {
    std::vector<std::string> columns;
    std::vector<std::string> metadata;
    std::vector<ColumnKind> kinds;
    std::vector<NumberAs> plan;
    std::vector<std::size_t> valueColumns;
    std::vector<std::size_t> textColumns;
    std::vector<std::string> textNames;
    // The tag keys, when the new layout's text columns made them void.
    struct Tags {
      std::vector<TagKey> keys;
      Column<char> bytes;
      SeriesIndex index;
    };
    std::optional<Tags> tags;
    // Each series whose positions the new kinds replaced, with its positions before.
    std::vector<std::pair<std::size_t, std::vector<Position>>> positions;
  };
  std::optional<Laid> laidBefore_;
  std::size_t tagKeysBefore_ = 0;
  std::vector<Touched> touched_;
};

// The rows of one chunk grouped by their text cells on a pool thread, into one run of values
// per group and value column, for the builder to find each group's series and append the run
// (`SeriesBuilder::Merge`). Takes only chunks of the layout in use when the piece was made.
// Its memory is a few columns, not a series builder's names and maps per group.
class SeriesPiece final : public ChunkPiece, public RowSink {
 public:
  explicit SeriesPiece(const SeriesBuilder& like)
      : columns_(like.columns_),
        metadata_(like.metadata_),
        kinds_(like.kinds_),
        plan_(like.plan_),
        valueColumns_(like.valueColumns_),
        textColumns_(like.textColumns_),
        offsetMillis_(like.offsetMillis_),
        ints_(valueColumns_.size()),
        doubles_(valueColumns_.size()) {}

  bool Convert(std::string_view json, std::size_t maxCell, std::size_t& rows) override {
    thread_local std::vector<Cell> row;
    if (!ScanSplitRows(json, maxCell, *this, row, rows)) return false;
    groupRuns();
    return true;
  }

  bool Begin(const std::vector<std::string>& columns,
             const std::vector<std::string>& metadata) override {
    Rollback();
    return columns == columns_ && metadata == metadata_;
  }

  std::span<const NumberAs> Conversions() const override { return plan_; }

  bool Row(std::span<const Cell> row) override {
    // A row too short for a text column faults; the whole read raises that, in turn.
    for (std::size_t i : textColumns_) {
      if (i >= row.size()) return false;
    }
    const std::uint64_t hash = tagHashOf(row, textColumns_);
    std::size_t g = index_.Find(hash, [&](std::size_t k) {
      return tagsMatch(keys_.data() + groups_[k].key, row, textColumns_);
    });
    if (g == SeriesIndex::kMissing) {
      g = groups_.size();
      groups_.push_back({keys_.size(), 0, 0, std::numeric_limits<std::size_t>::max()});
      packTags(row, textColumns_, keys_);
      index_.Insert(hash, g);
    }
    Group& group = groups_[g];
    ++group.rows;
    group.shortestRow = std::min(group.shortestRow, row.size());
    ids_.push_back(static_cast<std::uint32_t>(g));
    static const Cell kMissing{};
    for (std::size_t v = 0; v < valueColumns_.size(); ++v) {
      const std::size_t i = valueColumns_[v];
      // As the builder reads it: a cell past the row's end is no number.
      const Cell& c = i < row.size() ? row[i] : kMissing;
      switch (kinds_[i]) {
        case ColumnKind::kTime:
          ints_[v].push_back(seriesTime(c, offsetMillis_));
          break;
        case ColumnKind::kDouble:
          doubles_[v].push_back(DoubleCell(c));
          break;
        case ColumnKind::kBigint:
          ints_[v].push_back(BigintCell(c));
          break;
        default:
          break;
      }
    }
    return true;
  }

  void Rollback() override {
    index_.Clear();
    groups_.clear();
    keys_.clear();
    ids_.clear();
    for (auto& c : ints_) c.clear();
    for (auto& c : doubles_) c.clear();
  }

  [[nodiscard]] bool Fits(const SeriesBuilder& build) const {
    return build.columns_ == columns_ && build.metadata_ == metadata_;
  }

 private:
  friend class SeriesBuilder;

  // Rows of one combination of text cells, in the order of their first row.
  struct Group {
    std::size_t key;    // its packed text cells start at keys_[key]
    std::size_t start;  // its values are [start, start + rows) of each column, once grouped
    std::size_t rows;
    std::size_t shortestRow;
  };

  // Reorders every value column so that each group's values lie together, in row order.
  void groupRuns() {
    std::size_t at = 0;
    for (Group& g : groups_) {
      g.start = at;
      at += g.rows;
    }
    std::vector<std::size_t> next(groups_.size());
    for (std::size_t g = 0; g < groups_.size(); ++g) next[g] = groups_[g].start;
    // In column memory, not malloc's: pool threads would each keep a heap of such buffers.
    Column<std::uint32_t> to;
    to.resize(ids_.size());
    for (std::size_t r = 0; r < ids_.size(); ++r) {
      to[r] = static_cast<std::uint32_t>(next[ids_[r]]++);
    }
    for (std::size_t v = 0; v < valueColumns_.size(); ++v) {
      regroup(ints_[v], to);
      regroup(doubles_[v], to);
    }
  }

  template <class T>
  static void regroup(Column<T>& values, const Column<std::uint32_t>& to) {
    if (values.empty()) return;
    Column<T> grouped;
    grouped.resize(values.size());
    for (std::size_t r = 0; r < values.size(); ++r) grouped[to[r]] = values[r];
    values = std::move(grouped);
  }

  std::vector<std::string> columns_;
  std::vector<std::string> metadata_;
  std::vector<ColumnKind> kinds_;
  std::vector<NumberAs> plan_;
  std::vector<std::size_t> valueColumns_;
  std::vector<std::size_t> textColumns_;
  std::int64_t offsetMillis_;
  SeriesIndex index_;
  std::vector<Group> groups_;
  Column<char> keys_;          // every group's packed text cells, one after another
  Column<std::uint32_t> ids_;  // by row: its group
  // By value column (as `valueColumns_`): the values of its kind, the other one left empty.
  std::vector<Column<std::int64_t>> ints_;
  std::vector<Column<double>> doubles_;
};

void SeriesBuilder::Merge(const SeriesPiece& piece) {
  // Each group's series is found from a row made of its text cells alone, as its first row
  // would have found it; new series so come in the order their first rows would make them.
  std::size_t width = 0;
  for (std::size_t i : textColumns_) width = std::max(width, i + 1);
  std::vector<Cell> row(width);
  for (const SeriesPiece::Group& g : piece.groups_) {
    unpackTags(piece.keys_.data() + g.key, textColumns_, row);
    Series* s = seriesOf(row);
    for (std::size_t v = 0; v < valueColumns_.size(); ++v) {
      Position& p = s->positions[valueColumns_[v]];
      const auto& ints = piece.ints_[v];
      const auto& doubles = piece.doubles_[v];
      if (!ints.empty()) p.ints.append(ints.data() + g.start, g.rows);
      if (!doubles.empty()) p.doubles.append(doubles.data() + g.start, g.rows);
    }
    s->rows += g.rows;
    s->shortestRow = std::min(s->shortestRow, g.shortestRow);
  }
}

// The series as the chunk reading builds them: every chunk decoded in turn goes to the
// builder through its row calls and is settled there; pieces (see `ordered_chunks.h`) are
// merged into it in chunk order.
class SeriesBuild final : public OrderedBuild {
 public:
  explicit SeriesBuild(SeriesBuilder& builder) : builder_(builder) {}

  std::unique_ptr<ChunkPiece> NewPiece(std::size_t /*bytesAhead*/) override {
    if (builder_.Columns().empty()) return nullptr;
    return std::make_unique<SeriesPiece>(builder_);
  }

  bool Append(ChunkPiece& piece) override {
    auto& part = static_cast<SeriesPiece&>(piece);
    // A chunk decoded in turn since the piece was made may have changed the layout.
    if (!part.Fits(builder_)) return false;
    builder_.Merge(part);
    return true;
  }

  bool Decode(ChunkedResponse& reader, const SplitChunk& split) override {
    auto next = reader.DecodeSplit(split, builder_);
    if (!next) return false;
    // A chunk that came whole (with the reader's ways narrowed, as tests do) takes the same
    // calls; the builder takes every chunk.
    if (!next->streamed) (void)GiveRows(*next, builder_);
    builder_.Settle();
    return true;
  }

 private:
  SeriesBuilder& builder_;
};

}  // namespace

std::string DisplayName(std::string_view alias, const FieldLabels& tags, std::string_view column) {
  if (alias.empty()) return std::string(column);
  std::string title(alias);
  // Longer tag names first, so that "$tag_hostname" is not taken for "$tag_host" + "name".
  std::vector<const std::pair<const std::string, std::string>*> order;
  for (const auto& tag : tags) order.push_back(&tag);
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  for (const auto* tag : order) ReplaceAll(title, "$tag_" + tag->first, tag->second);
  ReplaceAll(title, "$field_name", column);
  return title;
}

std::vector<DataFrame> BuildTimeSeries(ChunkedResponse& reader, std::string_view alias,
                                       std::int64_t offsetMillis, const OrderedOptions& options) {
  SeriesBuilder builder(offsetMillis);
  SeriesBuild build(builder);
  ReadInOrder(reader, build, options);
  return builder.Finish(alias);
}

}  // namespace tarnvik::plugin
