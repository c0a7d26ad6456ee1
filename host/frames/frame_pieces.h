// One encoded frame file as a list of byte ranges that, read one after another, are exactly the
// bytes of the file; for senders that can gather (gRPC slices, writev) instead of copying the
// frame's values into one buffer. `EncodeFramePieces` (frames.h) makes them.
//
// The large ranges are the frame's own column values, borrowed: the pieces are valid only while
// the frame lives, unchanged. The rest (metadata, padding, packed booleans) is owned by this
// object. Moving it keeps the pieces valid. Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarnvik::frames {

class FramePieces {
 public:
  FramePieces() = default;
  // Takes the owned memory that `pieces` may name besides borrowed memory: the bytes before
  // and after the body and the packed booleans. Moving these blocks in moves none of their
  // bytes, so the ranges stay valid.
  FramePieces(std::unique_ptr<char[]> head, std::unique_ptr<char[]> tail,
              std::vector<std::vector<std::uint8_t>> bits,
              std::vector<std::span<const char>> pieces);
  FramePieces(FramePieces&&) = default;
  FramePieces& operator=(FramePieces&&) = default;
  FramePieces(const FramePieces&) = delete;  // the pieces name the original's memory
  FramePieces& operator=(const FramePieces&) = delete;

  // The ranges in file order; none is empty.
  [[nodiscard]] const std::vector<std::span<const char>>& pieces() const { return pieces_; }
  // Bytes in all ranges.
  [[nodiscard]] std::size_t size() const { return size_; }
  // The file in one string (a copy of every range).
  [[nodiscard]] std::string Join() const;

 private:
  std::unique_ptr<char[]> head_, tail_;          // owned metadata around the body
  std::vector<std::vector<std::uint8_t>> bits_;  // packed booleans, one per Bool column
  std::vector<std::span<const char>> pieces_;
  std::size_t size_ = 0;
};

}  // namespace tarnvik::frames
