// The chunk reader's second way: simdjson reads a chunk whole into a `Chunk`, cells and texts
// stored, validating all of it first. Whatever the quick pass does not take comes here, and
// so does every chunk read without a sink.
//
// The rules of the chunk's shape: "columns" and "metadata" are arrays of strings (a null name
// is ""), "rows" an array of arrays (a null row has no cells); null leaves a member empty; of
// a repeated key (matched as `MatchKey` does) the last value wins; other keys are validated
// and ignored. A syntax error ends the read at once; a value of the wrong kind is remembered
// (the first one wins) and the read goes on, so a broken chunk reports its syntax error
// rather than an earlier mismatch. Keeps its parser and scratch warm from chunk to chunk; not
// thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pkg/plugin/json/chunk.h"

namespace tarnvik::plugin::json_internal {

// How reading a chunk whole ended.
enum class WholeOutcome {
  kRead,        // the `Chunk` holds the chunk
  kBadStrings,  // invalid UTF-8 or a lone surrogate in a string: worth a repair and a retry
  kFailed,
};

struct WholeResult {
  WholeOutcome outcome;
  std::string failure;  // the failure's text, unless kRead
};

// How giving a chunk's rows to a sink ended.
enum class GiveOutcome {
  kTaken,     // the sink took every row
  kDeclined,  // the sink declined the chunk or refused a row (and took its rows back)
};

class WholeReader {
 public:
  // `maxCell`: the longest text a cell may hold.
  explicit WholeReader(std::size_t maxCell);
  ~WholeReader();
  WholeReader(const WholeReader&) = delete;
  WholeReader& operator=(const WholeReader&) = delete;

  // Where the texts of the cells are kept: copied into the chunk's arena, so that the chunk
  // owns them, or in place (in `json`, or simdjson's buffer for those with escapes), valid
  // only until the next read: for rows that go to a sink.
  enum class Texts { kCopied, kInPlace };

  // Reads `json[0, len)`, followed by simdjson's padding, into `out` (fresh). On kRead the
  // rows stay with the reader until `StoreRows` or `GiveRows`.
  [[nodiscard]] WholeResult Read(const char* json, std::size_t len, Chunk& out,
                                 Texts texts = Texts::kCopied);

  // Rows of the chunk just read.
  [[nodiscard]] std::size_t RowCount() const;

  // Moves the rows of the chunk just read into `out`, which `Read` filled with kCopied.
  void StoreRows(Chunk& out);

  // Gives the rows of the chunk just read (with the layout in `out`) to `sink` in one round
  // of calls (`RowSink`), their numbers converted as it asks.
  [[nodiscard]] GiveOutcome GiveRows(const Chunk& out, RowSink& sink);

  // Frees the parser and the scratch (they are made again if another chunk comes).
  void Release();

  struct State;  // the parser and the scratch, known only to the reader's own file

 private:
  std::unique_ptr<State> state_;
};

// Gives `rows` stored rows (row r is `cells[starts[r], starts[r + 1])`) of the layout
// `columns` and `metadata` to `sink` in one round of calls, converting their number cells in
// place as it asks: what `WholeReader::GiveRows` does for the chunk just read.
[[nodiscard]] GiveOutcome GiveStoredRows(Cell* cells, const std::size_t* starts, std::size_t rows,
                                         const std::vector<std::string>& columns,
                                         const std::vector<std::string>& metadata, RowSink& sink);

}  // namespace tarnvik::plugin::json_internal
