#include "pkg/plugin/json/whole_read.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/plugin/json/internal/byte_scan.h"
#include "pkg/plugin/json/internal/json_walk.h"
#include "pkg/plugin/json/numbers.h"

namespace tarnvik::plugin::json_internal {
namespace {

namespace od = simdjson::ondemand;

constexpr std::string_view kKeys[] = {"columns", "metadata", "rows"};
enum Key { kColumns = 0, kMetadata = 1, kRows = 2 };

// Short texts are copied 16 bytes at a time: the arena has that many bytes to spare, and the
// source (the padded chunk, or simdjson's padded string buffer) can be read that far.
constexpr std::size_t kCopySlack = 16;
static_assert(kCopySlack <= kReadPastEnd);

// Cells and row starts of the chunk being read. They are written here, in memory the reader
// keeps warm from chunk to chunk, with plain inlined stores, and copied into the `Chunk` in
// one go at the end, which also sizes its vectors exactly.
template <class T>
struct Scratch {
  std::unique_ptr<T[]> data;
  std::size_t size = 0;
  std::size_t cap = 0;

  T& push() {
    if (size == cap) [[unlikely]]
      grow();
    return data[size++];
  }
  void grow() {
    const std::size_t bigger = std::max<std::size_t>(2 * cap, 4096);
    auto next = std::make_unique_for_overwrite<T[]>(bigger);
    std::copy(data.get(), data.get() + size, next.get());
    data = std::move(next);
    cap = bigger;
  }
};

}  // namespace

struct WholeReader::State {
  explicit State(std::size_t m) : maxCell(m) {}
  std::size_t maxCell;
  od::parser parser;
  Scratch<Cell> cells;
  Scratch<std::size_t> rowStarts;
};

namespace {

// One chunk's read: walks the object, storing what the chunk holds into `out`.
class Decoder {
 public:
  Decoder(WholeReader::State& state, Chunk& out, std::size_t len, bool copyTexts)
      : st_(state), out_(out), len_(len), copyTexts_(copyTexts) {
    st_.cells.size = 0;
    st_.rowStarts.size = 0;
  }

  simdjson::error_code Object(od::object obj) {
    for (auto f : obj) {
      od::field field;
      std::string_view key;
      SIMDJSON_TRY(std::move(f).get(field));
      SIMDJSON_TRY(field.unescaped_key().get(key));
      od::value& v = field.value();
      switch (MatchKey(kKeys, key)) {
        case kColumns:
          SIMDJSON_TRY(strings(v, kKeys[kColumns], out_.Columns));
          break;
        case kMetadata:
          SIMDJSON_TRY(strings(v, kKeys[kMetadata], out_.Metadata));
          break;
        case kRows:
          SIMDJSON_TRY(rows(v));
          break;
        default:
          SIMDJSON_TRY(WalkValue(v, 1));  // ignored, but it must still be valid JSON
          break;
      }
    }
    return simdjson::SUCCESS;
  }

  std::optional<std::string>& mismatch() { return mismatch_; }
  // Set when decoding stopped at a cell text longer than the limit.
  [[nodiscard]] bool cellTooLong() const { return cellTooLong_; }

 private:
  void noteMismatch(od::json_type found, std::string_view key, std::string_view type) {
    if (!mismatch_) mismatch_ = MismatchText(KindName(found), MemberWhere(key), type);
  }

  // Null leaves the member as it was; anything but an array is a mismatch.
  simdjson::error_code strings(od::value& v, std::string_view key, std::vector<std::string>& out) {
    od::json_type t{};
    SIMDJSON_TRY(v.type().get(t));
    if (t == od::json_type::null) return WalkValue(v, 1);
    if (t != od::json_type::array) {
      noteMismatch(t, key, "array of strings");
      return WalkValue(v, 1);
    }
    od::array a;
    SIMDJSON_TRY(v.get_array().get(a));
    out.clear();  // of a repeated key the last value wins
    for (auto e : a) {
      od::value item;
      SIMDJSON_TRY(std::move(e).get(item));
      od::json_type it{};
      SIMDJSON_TRY(item.type().get(it));
      if (it != od::json_type::string) {
        // A null name is no mismatch: like any null it just stores nothing, here "".
        if (it != od::json_type::null) noteMismatch(it, key, "array of strings");
        SIMDJSON_TRY(WalkValue(item, 2));
        if (it == od::json_type::null) out.emplace_back();
        continue;
      }
      std::string_view s;
      SIMDJSON_TRY(item.get_string().get(s));
      out.emplace_back(s);
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code rows(od::value& v) {
    od::json_type t{};
    SIMDJSON_TRY(v.type().get(t));
    if (t == od::json_type::null) return WalkValue(v, 1);
    if (t != od::json_type::array) {
      noteMismatch(t, kKeys[kRows], "array of arrays");
      return WalkValue(v, 1);
    }
    od::array rows;
    SIMDJSON_TRY(v.get_array().get(rows));
    if (copyTexts_ && !out_.arena) {
      // Every text comes from distinct bytes of the chunk and never grows when decoded, so an
      // arena the size of the chunk holds them all, whatever the number of "rows" keys.
      out_.arena = std::make_unique_for_overwrite<char[]>(len_ + kCopySlack);
      write_ = out_.arena.get();
    }
    st_.cells.size = 0;  // of a repeated key the last value wins
    st_.rowStarts.size = 0;
    st_.rowStarts.push() = 0;
    for (auto r : rows) {
      od::value row;
      SIMDJSON_TRY(std::move(r).get(row));
      od::array cells;
      if (const auto e = row.get_array().get(cells)) {
        // Not an array: get_array has consumed nothing, so the value can still be walked. A
        // null row stores nothing and so is a row without cells.
        od::json_type rt{};
        if (e != simdjson::INCORRECT_TYPE) return e;
        SIMDJSON_TRY(row.type().get(rt));
        if (rt != od::json_type::null) noteMismatch(rt, kKeys[kRows], "array of arrays");
        SIMDJSON_TRY(WalkValue(row, 2));
        if (rt == od::json_type::null) st_.rowStarts.push() = st_.cells.size;
        continue;
      }
      for (auto c : cells) {
        od::value cell;
        SIMDJSON_TRY(std::move(c).get(cell));
        SIMDJSON_TRY(readCell(cell));
      }
      st_.rowStarts.push() = st_.cells.size;
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code readCell(od::value& v) {
    // The first byte of the token tells the kind. The token runs to the next structural byte,
    // so it holds the whole scalar plus any white space after it; the checks below read
    // scalars from it directly, which is what keeps this loop close to simdjson's own speed.
    const std::string_view raw = v.raw_json_token();
    switch (raw.empty() ? '\0' : raw[0]) {
      case '"': {
        // Stage 1 has already checked UTF-8, control bytes and where the string ends; only
        // escapes are left, and those are rare, so they take simdjson's own unescaping.
        const std::string_view token = TrimTrailingSpace(raw);
        const std::string_view content = token.substr(1, token.size() - 2);
        if (content.size() > st_.maxCell) [[unlikely]] {
          cellTooLong_ = true;  // decoding never makes a string longer, so this bounds it
          return simdjson::CAPACITY;
        }
        if (!HasBackslash(content)) {
          push(CellKind::kString, copy(content));
          return simdjson::SUCCESS;
        }
        std::string_view s;
        SIMDJSON_TRY(v.get_string().get(s));
        if (!copyTexts_) {
          push(CellKind::kString, s);
          return simdjson::SUCCESS;
        }
        char* at = write_;
        std::memcpy(at, s.data(), s.size());
        write_ += s.size();
        push(CellKind::kString, {at, s.size()});
        return simdjson::SUCCESS;
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        // The exact text is kept; on-demand does not check number grammar, so we do.
        const std::size_t n = NumberPrefix(raw);
        if (n == 0 || !IsBlank(raw.substr(n))) return simdjson::NUMBER_ERROR;
        if (n > st_.maxCell) [[unlikely]] {
          cellTooLong_ = true;
          return simdjson::CAPACITY;
        }
        push(CellKind::kNumber, copy(raw.substr(0, n)));
        return simdjson::SUCCESS;
      }
      case 't':
      case 'f':
      case 'n': {
        // Size first, then a fixed-size compare: a load and a compare, no library call.
        const std::string_view token = TrimTrailingSpace(raw);
        if (token.size() == 4 && std::memcmp(token.data(), "true", 4) == 0) {
          push(CellKind::kTrue, {});
        } else if (token.size() == 5 && std::memcmp(token.data(), "false", 5) == 0) {
          push(CellKind::kFalse, {});
        } else if (token.size() == 4 && std::memcmp(token.data(), "null", 4) == 0) {
          push(CellKind::kNull, {});
        } else {
          return raw[0] == 'n'   ? simdjson::N_ATOM_ERROR
                 : raw[0] == 't' ? simdjson::T_ATOM_ERROR
                                 : simdjson::F_ATOM_ERROR;
        }
        return simdjson::SUCCESS;
      }
      case '[':
      case '{':
        SIMDJSON_TRY(WalkValue(v, 3));
        push(CellKind::kOther, {});
        return simdjson::SUCCESS;
      default:
        return simdjson::TAPE_ERROR;
    }
  }

  void push(CellKind kind, std::string_view text) {
    Cell& c = st_.cells.push();
    c.kind = kind;
    c.text = text;
  }

  std::string_view copy(std::string_view s) {
    if (!copyTexts_) return s;
    char* at = write_;
    std::memcpy(at, s.data(), s.size() <= kCopySlack ? kCopySlack : s.size());
    write_ += s.size();
    return {at, s.size()};
  }

  WholeReader::State& st_;
  Chunk& out_;
  std::size_t len_;
  bool copyTexts_;
  char* write_ = nullptr;
  bool cellTooLong_ = false;
  std::optional<std::string> mismatch_;
};

}  // namespace

WholeReader::WholeReader(std::size_t maxCell) : state_(std::make_unique<State>(maxCell)) {}
WholeReader::~WholeReader() = default;

void WholeReader::Release() { state_ = std::make_unique<State>(state_->maxCell); }

WholeResult WholeReader::Read(const char* json, std::size_t len, Chunk& out, Texts texts) {
  Decoder decoder(*state_, out, len, texts == Texts::kCopied);
  od::document doc;
  od::object obj;
  auto e = state_->parser.iterate(json, len, len + simdjson::SIMDJSON_PADDING).get(doc);
  if (!e) e = doc.get_object().get(obj);
  if (!e) e = decoder.Object(obj);
  if (!e) {
    // The splitter cut exactly one value, so nothing may follow it; check anyway.
    const char* rest = nullptr;
    const auto at = doc.current_location().get(rest);
    e = at == simdjson::OUT_OF_BOUNDS ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
  }
  if (decoder.cellTooLong()) {
    return {WholeOutcome::kFailed,
            "a cell holds more than " + std::to_string(state_->maxCell) + " bytes"};
  }
  if (e) {
    const bool repairable = e == simdjson::UTF8_ERROR || e == simdjson::STRING_ERROR;
    return {repairable ? WholeOutcome::kBadStrings : WholeOutcome::kFailed, SyntaxError(e)};
  }
  if (decoder.mismatch()) return {WholeOutcome::kFailed, std::move(*decoder.mismatch())};
  return {WholeOutcome::kRead, {}};
}

std::size_t WholeReader::RowCount() const {
  return state_->rowStarts.size == 0 ? 0 : state_->rowStarts.size - 1;
}

void WholeReader::StoreRows(Chunk& out) {
  const State& st = *state_;
  out.cells.assign(st.cells.data.get(), st.cells.data.get() + st.cells.size);
  out.rowStarts.assign(st.rowStarts.data.get(), st.rowStarts.data.get() + st.rowStarts.size);
}

GiveOutcome WholeReader::GiveRows(const Chunk& out, RowSink& sink) {
  return GiveStoredRows(state_->cells.data.get(), state_->rowStarts.data.get(), RowCount(),
                        out.Columns, out.Metadata, sink);
}

GiveOutcome GiveStoredRows(Cell* cells, const std::size_t* starts, std::size_t rows,
                           const std::vector<std::string>& columns,
                           const std::vector<std::string>& metadata, RowSink& sink) {
  if (!sink.Begin(columns, metadata)) return GiveOutcome::kDeclined;
  const std::span<const NumberAs> plan = sink.Conversions();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<Cell> row(cells + starts[r], starts[r + 1] - starts[r]);
    const std::size_t converted = std::min(row.size(), plan.size());
    for (std::size_t i = 0; i < converted; ++i) {
      Cell& c = row[i];
      if (c.kind != CellKind::kNumber) continue;
      if (plan[i] == NumberAs::kInt64) c.number.int64 = ParseInt64(c.text);
      if (plan[i] == NumberAs::kFloat64) c.number.float64 = ParseFloat64(c.text);
    }
    if (!sink.Row(row)) {
      sink.Rollback();
      return GiveOutcome::kDeclined;
    }
  }
  return GiveOutcome::kTaken;
}

}  // namespace tarnvik::plugin::json_internal
