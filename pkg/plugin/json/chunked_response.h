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
// A reader given a `RowSink` hands it the rows of every chunk it takes one by one, numbers
// converted as it asks; a chunk it declines (or one of whose rows it refuses) comes back
// whole instead. Each chunk is read by the first of these ways that settles it:
//   1. the quick pass (`quick_pass.h`), straight from the chunk's bytes into the sink, for
//      the usual chunk only; it hands anything else back, the sink's rows taken back;
//   2. simdjson, whole (`whole_read.h`), cells and texts stored;
//   3. the same after the UTF-8 repair (`internal/json_sanitize.h`), when strings held
//      invalid UTF-8 or lone surrogates;
// after 2 or 3, a sink is given the rows read through the same calls as in 1. Whichever way
// ran, the sink ends up with what the whole chunk holds. An answer whose chunks keep being
// handed back (escaped strings, say) stops paying for the quick pass after three of them.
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
#include "pkg/plugin/json/chunk.h"
#include "pkg/plugin/seams/byte_source.h"

namespace tarnvik::plugin {

// Far above any real chunk (about 10,000 rows, a few MB): the bound that keeps a hostile or
// broken answer from holding unbounded memory.
inline constexpr std::size_t kMaxChunkBytes = std::size_t{64} << 20;
// The longest text one cell may hold (a string's decoded value or a number's text).
inline constexpr std::size_t kMaxCellBytes = std::size_t{64} << 20;

struct ReaderLimits {
  std::size_t chunkBytes = kMaxChunkBytes;
  std::size_t cellBytes = kMaxCellBytes;
};

// Which ways of reading the reader may use: all of them, except in tests and benchmarks that
// compare the ways.
struct ReaderWays {
  // Off: every chunk is returned whole, even to a sink.
  bool rowsToSink = true;
  // Off: chunks are never offered to the quick pass.
  bool quickPass = true;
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

class ChunkedResponse {
 public:
  explicit ChunkedResponse(ByteSource& body, ReaderLimits limits = {}, ReaderWays ways = {});
  ~ChunkedResponse();
  ChunkedResponse(const ChunkedResponse&) = delete;
  ChunkedResponse& operator=(const ChunkedResponse&) = delete;

  // The next chunk, or the failure that ends the stream: the end of the body, malformed
  // JSON, a value that is not an object of the chunk's shape, a read failure or
  // cancellation. Callers treat every failure as the end of the stream.
  [[nodiscard]] Result<Chunk> NextResponse();
  // The same, offering the chunk's rows to `sink`: a chunk returned with `streamed` set has
  // given all its rows to the sink; any other is returned whole, the sink holding nothing of
  // it (see `RowSink` for the calls it sees).
  [[nodiscard]] Result<Chunk> NextResponse(RowSink& sink);

  // Ends the stream for the reason given, as a failure: for a reader of the chunks that finds
  // the answer unusable from here on. No further chunk is read.
  void Abandon(std::string reason);

  // For a caller that decodes some chunks elsewhere (on other threads) while the results
  // stay exactly those of `NextResponse`: the next chunk cut from the stream, not decoded
  // (failures as `NextResponse`) ...
  [[nodiscard]] Result<SplitChunk> NextSplit();
  // ... decoded here as `NextResponse(sink)` would have at its place, from its bytes or a
  // copy of them followed by kChunkPadding zero bytes. A failure ends the stream, named after the
  // chunk, and takes the place of the failure of a later chunk split meanwhile; so does an
  // `Abandon` after it.
  [[nodiscard]] Result<Chunk> DecodeSplit(const SplitChunk& chunk, RowSink& sink);
  // ... or counted as `rows` rows streamed to a sink elsewhere.
  void CountStreamed(std::size_t rows);
  // The limits it reads by (which a chunk converted elsewhere must keep too) and the ways it
  // may use (a chunk converted elsewhere goes by the quick pass into a sink).
  [[nodiscard]] const ReaderLimits& Limits() const;
  [[nodiscard]] const ReaderWays& Ways() const;

  // Why the stream ended, when it ended by anything but a clean end of the body (a malformed
  // or oversized chunk, a read failure, cancellation, `Abandon`); empty while it goes on and
  // after a clean end.
  [[nodiscard]] const std::optional<Error>& EarlyEnd() const;
  // Rows of the chunks returned so far.
  [[nodiscard]] std::size_t RowsRead() const;

  // Chunks whose rows went to a sink.
  [[nodiscard]] std::size_t StreamedChunks() const;

  // Largest chunk seen so far, in bytes (for memory accounting in benchmarks).
  [[nodiscard]] std::size_t LargestChunk() const;
  // Bytes the read buffer holds now: about the largest chunk plus one read piece while the
  // stream goes on, none once it has ended.
  [[nodiscard]] std::size_t BufferBytes() const;
  // The most the read buffer has held.
  [[nodiscard]] std::size_t PeakBufferBytes() const;

 private:
  [[nodiscard]] Result<Chunk> next(RowSink* sink);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Gives the rows of `chunk`, one returned whole, to `sink` in one round of the calls that a
// chunk read for it makes (`RowSink`), converting its number cells in place as the sink asks:
// so that a sink has one way in, whichever way the reader went. False: the sink declined the
// chunk or refused a row, and holds nothing of it.
[[nodiscard]] bool GiveRows(Chunk& chunk, RowSink& sink);

}  // namespace tarnvik::plugin
