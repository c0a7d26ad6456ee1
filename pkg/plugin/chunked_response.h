// The reader of the endpoint's answer: a stream of JSON chunks, each an object with
// "columns", "metadata" and "rows", one after another (white space between them allowed,
// none required).
//
// Bytes are pulled from the body only as the next chunk needs them; memory is one chunk plus
// one read piece. Each chunk is fully validated before any of it is returned. Borrows `body`,
// which must outlive the reader. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/result.h"
#include "pkg/plugin/byte_source.h"

namespace tarnvik::plugin {

enum class CellKind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kOther };

// One cell of a row. `text` is the number's exact text (no surrounding blanks) or the
// string's decoded value; empty for the other kinds. Arrays and objects are kOther.
// Views into the owning `Response`; valid while it lives (moving it keeps them valid).
struct Cell {
  CellKind kind = CellKind::kNull;
  std::string_view text;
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
};

class ChunkedResponse {
 public:
  // NewChunkedResponse: a reader over `body`.
  explicit ChunkedResponse(ByteSource& body);
  ~ChunkedResponse();
  ChunkedResponse(const ChunkedResponse&) = delete;
  ChunkedResponse& operator=(const ChunkedResponse&) = delete;

  // The next chunk, or the failure that ends the stream: the end of the body, malformed
  // JSON, a value that is not an object of the chunk's shape, a read failure or
  // cancellation. Callers treat every failure as the end of the stream.
  [[nodiscard]] Result<Response> NextResponse();

  // Largest chunk seen so far, in bytes (for memory accounting in benchmarks).
  [[nodiscard]] std::size_t LargestChunk() const;
  // Bytes the read buffer holds now: about the largest chunk plus one read piece.
  [[nodiscard]] std::size_t BufferBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvik::plugin
