// Finds where one top-level JSON object or array ends in bytes that arrive in pieces.
//
// Only brackets outside strings count, and a backslash escapes the byte after it wherever it
// stands, as in simdjson's own scan, so both agree on every valid input. The splitter does
// not validate: whatever it cuts out is parsed afterwards. Resumable: the state survives
// between calls, so each byte is looked at once however the body is cut. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/plugin/json/internal/byte_scan.h"

namespace tarnvik::plugin::json_internal {

class ChunkSplitter {
 public:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  // Whole 64-byte blocks are scanned with the widest instructions the processor has, or as
  // `blocks` says (so that tests cover every path).
  explicit ChunkSplitter(Blocks blocks = Blocks::kBest) : blocks_(blocks) {}

  // Starts a new value whose first byte (its opening bracket) is at offset 0.
  void Reset() { *this = ChunkSplitter(blocks_); }

  // `data[0, size)` is the value's text so far; bytes before the previous call's `size` were
  // already scanned and must be unchanged (the buffer may move). Returns the length of the
  // value through its closing bracket, or kNotFound when more bytes are needed.
  [[nodiscard]] std::size_t Scan(const char* data, std::size_t size);

  // The same, one byte at a time: the reference the block scan is checked against.
  [[nodiscard]] std::size_t ScanBytewise(const char* data, std::size_t size);

 private:
  std::size_t scanned_ = 0;
  std::int64_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;  // the next byte is escaped
  Blocks blocks_;
};

}  // namespace tarnvik::plugin::json_internal
