// Reading one answer's chunks with the conversion of the steady run of them spread over the
// shared decode pool (`decode_pool.h`), while the results stay exactly those of reading every
// chunk in turn on the query's thread: the same frames in the same row order, the same
// "answer ended early" failure and rows read, the same faults.
//
// The query's thread splits the chunks. A small answer is decoded there, chunk after chunk,
// as it always was. Once the answer proves large (past its first chunk and `largeBytes`),
// each chunk it splits is copied and handed to the pool, which converts its rows into a
// piece of typed columns (`ChunkPiece`); the query's thread appends finished pieces to the
// build in chunk order, each as soon as every chunk before it is in, and frees it. A chunk
// the pool could not convert (a change of layout, an unusual shape, anything the quick pass
// hands back, a fault in its rows, any failure) is decoded on the query's thread in its turn,
// after every piece before it, exactly as without the pool; a failure there drops the pieces
// after it. At most `maxInFlight` pieces, and chunks of `kInFlightBytes` in all, wait or
// convert at a time, which bounds the memory they hold.
// Not thread-safe: one reading belongs to one query's thread; the pieces are the only part
// that runs elsewhere, one on one pool thread at a time, and are handed back once done.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "pkg/plugin/decode_pool.h"
#include "pkg/plugin/json/chunked_response.h"

namespace tarnvik::plugin {

// The answer size past which chunks convert on the pool. Below it the pool's gain is a few
// milliseconds while the pieces in flight, on top of the query's fixed buffers, weigh on its
// peak memory: measured with host_bench on 15 CPUs, a 100,000-row answer (about 6 MB)
// converted on the pool from its second chunk took 10 instead of 13 ms (table) and 12 instead
// of 21 ms (series) but grew the cold peak by 26.6 instead of 16.9 MB and 19.8 instead of
// 14.9 MB. A 10-row answer, a single chunk, never touches the pool whatever the threshold.
inline constexpr std::size_t kLargeAnswerBytes = std::size_t{8} << 20;

// The bytes of the chunks handed to the pool and not yet appended, at most (but always one
// chunk): what a reading holds beyond reading in turn is at most about twice this (their
// copies and pieces). A copy is held until its piece is appended, or only until it has
// converted when the piece always fits (`ChunkPiece::AlwaysFits`). Those bytes sit on top of
// the frame's columns at the answer's peak: measured with host_bench on 15 CPUs, a
// 1,000,000-row answer (chunks of about 600 KB) grew the cold peak over reading in turn by
// +6.0 MB (table) and +7.1 MB (series) at 4 MiB, +0.4 to +0.7 MB and +4.3 to +4.5 MB at 2 MiB,
// for a wall time of 77 against 83-85 ms (table) and 69 against 88-91 ms (series); at 1 MiB
// a single chunk is in flight and the wall time doubles.
inline constexpr std::size_t kInFlightBytes = std::size_t{2} << 20;

struct OrderedOptions {
  bool parallel = true;
  // Null: the process-wide pool, used only when the process may use two CPUs or more.
  DecodePool* pool = nullptr;
  std::size_t largeBytes = kLargeAnswerBytes;
  // 0: one more than the pool's threads.
  std::size_t maxInFlight = 0;
};

// One chunk's rows converted on a pool thread into columns the build appends later.
class ChunkPiece {
 public:
  virtual ~ChunkPiece() = default;
  // Converts `json`'s rows (see `ScanSplitRows`); false leaves nothing converted, and the
  // chunk to the query's thread: so does a chunk whose rows decide something only the whole
  // chunk settles (a fault in a row, the end of the answer). `rows` receives the row count.
  virtual bool Convert(std::string_view json, std::size_t maxCell, std::size_t& rows) = 0;
  // True when `OrderedBuild::Append` cannot refuse the piece once converted: its chunk's copy
  // is then let go as soon as it has converted, not kept until its turn.
  [[nodiscard]] virtual bool AlwaysFits() const { return false; }
};

// What each builder gives the reading, all called on the query's thread.
class OrderedBuild {
 public:
  virtual ~OrderedBuild() = default;
  // A piece converting as the build now stands, or null to decode the chunk on this thread
  // (while the build has no layout yet, say). `bytesAhead`: the chunk bytes that will be
  // appended or decoded before it, its own included.
  virtual std::unique_ptr<ChunkPiece> NewPiece(std::size_t bytesAhead) = 0;
  // Appends a converted piece; false, the build untouched, when it no longer fits (the layout
  // changed under it, a column would grow too large): its chunk is then decoded instead.
  virtual bool Append(ChunkPiece& piece) = 0;
  // Decodes `chunk` at its place, as reading chunk after chunk does (`DecodeSplit` and what
  // a whole chunk needs); false ends the reading.
  virtual bool Decode(ChunkedResponse& reader, const SplitChunk& chunk) = 0;
};

// Reads `reader` to its end into `build`.
void ReadInOrder(ChunkedResponse& reader, OrderedBuild& build, const OrderedOptions& options);

}  // namespace tarnvik::plugin
