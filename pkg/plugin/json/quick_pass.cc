#include "pkg/plugin/json/quick_pass.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "pkg/plugin/json/internal/byte_scan.h"
#include "pkg/plugin/json/internal/json_sanitize.h"
#include "pkg/plugin/json/internal/json_walk.h"
#include "pkg/plugin/json/numbers.h"

namespace tarnvik::plugin::json_internal {
namespace {

// What reading a cell needs to know of the chunk.
struct Bounds {
  const char* end;
  std::size_t maxCell;
};

// Answers rarely hold white space between tokens: one compare in the usual case.
[[gnu::always_inline]] inline const char* skipSpace(const char* p, const char* end) {
  if (static_cast<unsigned char>(*p) > ' ') [[likely]]
    return p;
  while (p < end && IsJsonSpace(*p)) ++p;
  return p;
}

// The closing quote of the string whose content starts at `s`, or null for a string this
// pass does not take (an escape, a control byte, invalid UTF-8, no end within the chunk).
[[gnu::always_inline]] inline const char* stringEnd(const char* s, const char* end) {
  for (;;) {
    s = FindStringStop(s, end);
    if (s == end) return nullptr;
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') return s;
    if (c < 0x80) return nullptr;
    const std::size_t n = ValidUtf8Sequence(std::string_view(s, static_cast<std::size_t>(end - s)));
    if (n == 0) return nullptr;
    s += n;
  }
}

[[gnu::always_inline]] inline const char* readLiteral(const char* p, Cell& c, std::string_view word,
                                                      CellKind kind) {
  if (std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  c.kind = kind;
  c.text = {};
  return p + word.size();
}

// A JSON number, converted as `how` asks. Plain decimals are converted from the digits the
// scan read, exactly as `ParseInt64` and `ParseFloat64` do it; every other text goes to them.
[[gnu::always_inline]] inline const char* readNumber(const char* p, Cell& c, NumberAs how,
                                                     Bounds bounds) {
  const std::string_view rest(p, static_cast<std::size_t>(bounds.end - p));
  const NumberScan s = ScanNumber<NumberGrammar::kJson, /*kPadded=*/true>(rest);
  const std::size_t n = s.length;
  if (n == 0 || n > bounds.maxCell) return nullptr;
  c.kind = CellKind::kNumber;
  c.text = std::string_view(p, n);
  if (how == NumberAs::kInt64) {
    if (!s.dot && !s.exponent && s.intDigits <= 18) {
      const auto magnitude = static_cast<std::int64_t>(s.digits);
      c.number.int64 = s.negative ? -magnitude : magnitude;
    } else {
      c.number.int64 = ParseInt64(c.text);
    }
  } else if (how == NumberAs::kFloat64) {
    c.number.float64 = IsPlainDecimal(s) ? PlainDecimalValue(s) : ParseFloat64(c.text);
  }
  return p + n;
}

// One cell at `p`; the position after it, or null for a cell this pass does not take.
[[gnu::always_inline]] inline const char* readCell(const char* p, Cell& c, NumberAs how,
                                                   Bounds bounds) {
  switch (*p) {
    case '"': {
      const char* e = stringEnd(p + 1, bounds.end);
      if (e == nullptr || static_cast<std::size_t>(e - p - 1) > bounds.maxCell) return nullptr;
      c.kind = CellKind::kString;
      c.text = std::string_view(p + 1, static_cast<std::size_t>(e - p - 1));
      return e + 1;
    }
    case 't':
      return readLiteral(p, c, "true", CellKind::kTrue);
    case 'f':
      return readLiteral(p, c, "false", CellKind::kFalse);
    case 'n':
      return readLiteral(p, c, "null", CellKind::kNull);
    default:
      return readNumber(p, c, how, bounds);
  }
}

class Scanner {
 public:
  Scanner(const char* json, std::size_t len, std::size_t maxCell, RowSink& sink, Chunk& out,
          std::vector<Cell>& row)
      : p_(json), end_(json + len), maxCell_(maxCell), sink_(sink), out_(out), row_(row) {}

  ScanOutcome Run() {
    if (*p_ != '{') return handBack();
    ++p_;
    space();
    bool seen[3] = {false, false, false};
    for (;;) {
      const int key = this->key();
      if (key < 0 || seen[key]) return handBack();
      seen[key] = true;
      space();
      if (*p_ != ':') return handBack();
      ++p_;
      space();
      if (key == kRows) {
        const ScanOutcome rows = this->rows();
        if (rows != ScanOutcome::kStreamed) return rows;
      } else if (!strings(key == kColumns ? out_.Columns : out_.Metadata)) {
        return handBack();
      }
      space();
      if (*p_ == '}') break;
      // Anything after the rows would make the full reader read the chunk again whole.
      if (*p_ != ',' || seen[kRows]) return handBack();
      ++p_;
      space();
    }
    if (!seen[kRows] || p_ + 1 != end_) return handBack();
    out_.streamed = true;
    out_.streamedRows = rows_;
    return ScanOutcome::kStreamed;
  }

 private:
  static constexpr std::string_view kKeys[] = {"columns", "metadata", "rows"};
  enum { kColumns = 0, kMetadata = 1, kRows = 2 };

  ScanOutcome handBack() {
    if (begun_) sink_.Rollback();
    return ScanOutcome::kHandedBack;
  }

  void space() { p_ = skipSpace(p_, end_); }

  // One of the three keys, matched as the whole read matches them, or -1. An escaped key is
  // left to the whole read.
  int key() {
    if (*p_ != '"') return -1;
    const char* s = p_ + 1;
    const char* e = s;
    while (e < end_ && *e != '"' && *e != '\\') ++e;
    if (e >= end_ || *e != '"') return -1;
    p_ = e + 1;
    return MatchKey(kKeys, std::string_view(s, static_cast<std::size_t>(e - s)));
  }

  // An array of plain strings (the column names or their types).
  bool strings(std::vector<std::string>& into) {
    if (*p_ != '[') return false;
    ++p_;
    space();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (*p_ != '"') return false;
      const char* e = stringEnd(p_ + 1, end_);
      if (e == nullptr) return false;
      into.emplace_back(p_ + 1, e);
      p_ = e + 1;
      space();
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      space();
    }
  }

  // The rows loop keeps the position, the bounds and the scratch row in locals: stores into
  // the cells would otherwise make the compiler reload members after every cell (a `Cell`
  // holds pointers, which may alias anything).
  ScanOutcome rows() {
    if (*p_ != '[') return handBack();
    if (!sink_.Begin(out_.Columns, out_.Metadata)) return ScanOutcome::kSinkDeclined;
    begun_ = true;
    const std::span<const NumberAs> plan = sink_.Conversions();
    plan_.assign(plan.begin(), plan.end());
    const Bounds bounds{end_, maxCell_};
    const NumberAs* const how = plan_.data();
    const std::size_t planned = plan_.size();
    Cell* cells = row_.data();
    std::size_t room = row_.size();
    const char* p = skipSpace(p_ + 1, bounds.end);
    if (*p == ']') {
      p_ = p + 1;
      return ScanOutcome::kStreamed;
    }
    for (;;) {
      if (*p != '[') return handBack();
      p = skipSpace(p + 1, bounds.end);
      std::size_t n = 0;
      if (*p != ']') {
        for (;;) {
          if (n == room) {
            row_.resize(2 * n + 8);
            cells = row_.data();
            room = row_.size();
          }
          p = readCell(p, cells[n], n < planned ? how[n] : NumberAs::kText, bounds);
          if (p == nullptr) return handBack();
          ++n;
          p = skipSpace(p, bounds.end);
          if (*p == ']') break;
          if (*p != ',') return handBack();
          p = skipSpace(p + 1, bounds.end);
        }
      }
      if (!sink_.Row(std::span<const Cell>(cells, n))) {
        sink_.Rollback();
        return ScanOutcome::kSinkDeclined;
      }
      ++rows_;
      p = skipSpace(p + 1, bounds.end);
      if (*p == ']') {
        p_ = p + 1;
        return ScanOutcome::kStreamed;
      }
      if (*p != ',') return handBack();
      p = skipSpace(p + 1, bounds.end);
    }
  }

  const char* p_;
  const char* end_;
  std::size_t maxCell_;
  RowSink& sink_;
  Chunk& out_;
  std::vector<Cell>& row_;
  std::vector<NumberAs> plan_;
  bool begun_ = false;
  std::size_t rows_ = 0;
};

}  // namespace

ScanOutcome ScanChunk(const char* json, std::size_t len, std::size_t maxCell, RowSink& sink,
                      Chunk& out, std::vector<Cell>& row) {
  if (len == 0) return ScanOutcome::kHandedBack;
  return Scanner(json, len, maxCell, sink, out, row).Run();
}

}  // namespace tarnvik::plugin::json_internal
