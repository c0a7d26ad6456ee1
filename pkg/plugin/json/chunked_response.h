// The reader of the endpoint's answer: a stream of JSON chunks, each an object with
// "columns", "metadata" and "rows", one after another (white space between them allowed,
// none required).
//
// Bytes are pulled from the body only as the next chunk needs them; memory is one chunk plus
// one read piece. A chunk may not grow past `kMaxChunkBytes` nor hold a cell text past
// `kMaxCellBytes`: such a chunk ends the stream like any other failure. Once the stream has
// ended, for whatever reason, the reader frees its buffers. Each chunk is fully validated
// before any of it is returned; strings with invalid UTF-8 or lone surrogate escapes are
// read with U+FFFD in their place, as a lenient decoder does. Borrows `body`, which must
// outlive the reader. Not thread-safe.
//
// A reader given a `RowSink` hands it a chunk's rows one at a time while decoding them, with
// their texts read in place, so that neither the cells nor their texts are stored. Whatever
// does not fit that pass (a chunk the sink declines, keys in an unusual order or repeated,
// rows that are not arrays, any failure) takes the rows back and reads the chunk whole, so
// what the sink ends up with is exactly what the whole chunks would have given. A chunk of the
// usual shape is first offered to a quick pass that reads it straight from its bytes without
// simdjson; it hands back the rest the same way. Numbers reach the sink converted as it asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/result.h"
#include "pkg/plugin/byte_source.h"

namespace tarnvik::plugin {

// Far above any real chunk (about 10,000 rows, a few MB): the bound that keeps a hostile or
// broken answer from holding unbounded memory.
inline constexpr std::size_t kMaxChunkBytes = std::size_t{64} << 20;
// The longest text one cell may hold (a string's decoded value or a number's text).
inline constexpr std::size_t kMaxCellBytes = std::size_t{64} << 20;

struct ReaderLimits {
  std::size_t chunkBytes = kMaxChunkBytes;
  std::size_t cellBytes = kMaxCellBytes;
  // Off: every chunk is returned whole, even to a sink (to compare the two ways in tests).
  bool streamRows = true;
  // Off: streamed rows always come through simdjson, never the quick pass over the usual
  // chunk's bytes (to compare the ways in tests).
  bool scanRows = true;
};

// Bytes a copy of a split chunk must have readable past its end (see `NextSplit`).
inline constexpr std::size_t kChunkPadding = 64;

// A chunk cut from the stream but not yet decoded.
struct SplitChunk {
  // Its bytes: in the reader's buffer, readable kChunkPadding bytes past their end, until the
  // reader's next call that reads.
  std::string_view json;
  std::int64_t number = 0;  // counted from 1, as failures name it
};

enum class CellKind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kOther };

// How a sink wants the number cells of one column of streamed rows: as their text only, or
// also converted as they are read, by the rules of `ParseInt64` or `ParseFloat64`.
enum class NumberAs : std::uint8_t { kText, kInt64, kFloat64 };

// One cell of a row. `text` is the number's exact text (no surrounding blanks) or the
// string's decoded value; empty for the other kinds. Arrays and objects are kOther.
// Views into the owning `Response`; valid while it lives (moving it keeps them valid).
struct Cell {
  union Number {
    std::int64_t int64;
    double float64;
  };
  CellKind kind = CellKind::kNull;
  std::string_view text;
  // Only for a number cell of a streamed row whose column the sink wants converted: what
  // `ParseInt64` or `ParseFloat64` gives for `text`.
  Number number{};
};

// One decoded chunk. A missing key leaves its member empty.
struct Response {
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

// Takes the rows of a chunk one by one as they are decoded (see the reader's note above).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // At a chunk's rows, with the columns and metadata read before them (empty when absent so
  // far): true to take its rows one by one, false to have the chunk returned whole.
  virtual bool Begin(const std::vector<std::string>& columns,
                     const std::vector<std::string>& metadata) = 0;
  // One row. The cells' texts are valid during the call only. False: the chunk is to be read
  // whole after all (its rows taken so far are taken back first).
  virtual bool Row(std::span<const Cell> cells) = 0;
  // Takes back every row given since `Begin`.
  virtual void Rollback() = 0;
  // After a `Begin` that returned true: how the numbers of each column are wanted (columns
  // past the end keep their text only). Read once per chunk, right after `Begin`.
  [[nodiscard]] virtual std::span<const NumberAs> Conversions() const { return {}; }
};

class ChunkedResponse {
 public:
  // NewChunkedResponse: a reader over `body`.
  explicit ChunkedResponse(ByteSource& body, ReaderLimits limits = {});
  ~ChunkedResponse();
  ChunkedResponse(const ChunkedResponse&) = delete;
  ChunkedResponse& operator=(const ChunkedResponse&) = delete;

  // The next chunk, or the failure that ends the stream: the end of the body, malformed
  // JSON, a value that is not an object of the chunk's shape, a read failure or
  // cancellation. Callers treat every failure as the end of the stream.
  [[nodiscard]] Result<Response> NextResponse();
  // The same, offering the chunk's rows to `sink`: a chunk returned with `streamed` set has
  // given all its rows to the sink; any other is returned whole, the sink untouched.
  [[nodiscard]] Result<Response> NextResponse(RowSink& sink);

  // Ends the stream for the reason given, as a failure: for a reader of the chunks that finds
  // the answer unusable from here on. No further chunk is read.
  void Abandon(std::string reason);

  // For a caller that decodes some chunks elsewhere (on other threads) while the results
  // stay exactly those of `NextResponse`: the next chunk cut from the stream, not decoded
  // (failures as `NextResponse`) ...
  [[nodiscard]] Result<SplitChunk> NextSplit();
  // ... decoded here as `NextResponse(sink)` would have at its place, from its bytes or a
  // copy of them padded by kChunkPadding. A failure ends the stream, named after the chunk,
  // and takes the place of the failure of a later chunk split meanwhile; so does an
  // `Abandon` after it.
  [[nodiscard]] Result<Response> DecodeSplit(const SplitChunk& chunk, RowSink& sink);
  // ... or counted as `rows` rows streamed to a sink elsewhere.
  void CountStreamed(std::size_t rows);
  // The limits it reads by (which a chunk converted elsewhere must keep too).
  [[nodiscard]] const ReaderLimits& Limits() const;

  // Why the stream ended, when it ended by anything but a clean end of the body (a malformed
  // or oversized chunk, a read failure, cancellation, `Abandon`); empty while it goes on and
  // after a clean end.
  [[nodiscard]] const std::optional<Error>& EarlyEnd() const;
  // Rows of the chunks returned so far.
  [[nodiscard]] std::size_t RowsRead() const;

  // Chunks whose rows went to a sink one by one.
  [[nodiscard]] std::size_t StreamedChunks() const;

  // Largest chunk seen so far, in bytes (for memory accounting in benchmarks).
  [[nodiscard]] std::size_t LargestChunk() const;
  // Bytes the read buffer holds now: about the largest chunk plus one read piece while the
  // stream goes on, none once it has ended.
  [[nodiscard]] std::size_t BufferBytes() const;
  // The most the read buffer has held.
  [[nodiscard]] std::size_t PeakBufferBytes() const;

 private:
  [[nodiscard]] Result<Response> next(RowSink* sink);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvik::plugin
