// One chunk of the endpoint's answer as the chunk reader gives it (its column names, their
// types and its rows of cells), and `RowSink`, which takes a chunk's rows one by one instead.
// Plain data and an interface; the reader (`chunked_response.h`) fills them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::plugin {

enum class CellKind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kOther };

// How a sink wants the number cells of one column of its rows: as their text only, or also
// converted as they are read, by the rules of `ParseInt64` or `ParseFloat64`.
enum class NumberAs : std::uint8_t { kText, kInt64, kFloat64 };

// One cell of a row. `text` is the number's exact text (no surrounding blanks) or the
// string's decoded value; empty for the other kinds. Arrays and objects are kOther.
// Views into the owning `Chunk`; valid while it lives (moving it keeps them valid).
struct Cell {
  union Number {
    std::int64_t int64;
    double float64;
  };
  CellKind kind = CellKind::kNull;
  std::string_view text;
  // Only for a number cell of a row given to a sink whose column it wants converted: what
  // `ParseInt64` or `ParseFloat64` gives for `text`.
  Number number{};
};

// One decoded chunk. A missing key leaves its member empty.
struct Chunk {
  std::vector<std::string> Columns;
  std::vector<std::string> Metadata;

  [[nodiscard]] std::size_t RowCount() const {
    return rowStarts.empty() ? 0 : rowStarts.size() - 1;
  }
  [[nodiscard]] std::span<const Cell> Row(std::size_t i) const {
    return std::span<const Cell>(cells).subspan(rowStarts[i], rowStarts[i + 1] - rowStarts[i]);
  }

  // Storage: all cells row after row; row i is cells[rowStarts[i], rowStarts[i+1]).
  std::vector<Cell> cells;
  std::vector<std::size_t> rowStarts;
  std::unique_ptr<char[]> arena;  // decoded strings and number texts

  // Set when the rows went to a `RowSink` instead: the chunk then holds no cells.
  bool streamed = false;
  std::size_t streamedRows = 0;
};

// Takes the rows of a chunk one by one. For each chunk the reader makes one or more rounds
// of calls, each round one of:
//   Begin -> false                              the sink wants the chunk whole
//   Begin -> true, Conversions, Row*            the rows are taken; the chunk's last round
//   Begin -> true, Conversions, Row* -> false,  a row refused: the sink wants the chunk whole
//            Rollback
//   Begin -> true, Conversions, Row*, Rollback  the reader gave up on this way of reading the
//                                               chunk and begins it again another way
// So one chunk may be begun and rolled back more than once before its rows are taken or it
// comes back whole; whatever the rounds before did, the sink must end up as if only the last
// round had run. A false from the sink is final for the layout it was shown: the chunk is
// begun again only when keys after its rows changed its columns or metadata.
// The round that takes the rows is the chunk's last, and the reader has then checked all of
// the chunk: `NextResponse` returns it (with `streamed` set) right after. So a sink acts on
// what a chunk's rows decide as a whole (a fault in a row, say) only once the chunk is back:
// until then the chunk may still prove malformed, and that failure ends the stream instead.
// A chunk returned whole can be given to the sink through the same calls (`GiveRows`).
class RowSink {
 public:
  virtual ~RowSink() = default;

  // At a chunk's rows, with its columns and metadata (empty when the chunk has none): true
  // to take its rows one by one, false to have the chunk returned whole.
  // REQUIRES: no round of calls is open (the chunk's earlier round, if any, was rolled back).
  virtual bool Begin(const std::vector<std::string>& columns,
                     const std::vector<std::string>& metadata) = 0;

  // One row. The cells' texts are valid during the call only. False: the chunk is to be
  // returned whole after all; `Rollback` follows at once.
  // REQUIRES: the open round's `Begin` returned true and no `Row` of it returned false.
  virtual bool Row(std::span<const Cell> cells) = 0;

  // Takes back every row given since `Begin`, and whatever `Begin` itself did, and closes
  // the round.
  // REQUIRES: the open round's `Begin` returned true.
  virtual void Rollback() = 0;

  // How the numbers of each column are wanted (columns past the end keep their text only).
  // REQUIRES: called once per round, right after a `Begin` that returned true.
  [[nodiscard]] virtual std::span<const NumberAs> Conversions() const { return {}; }
};

}  // namespace tarnvik::plugin
