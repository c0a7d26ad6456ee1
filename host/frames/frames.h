// Data frames as Apache Arrow IPC files, the form Grafana reads.
//
// One frame becomes one complete Arrow IPC file (little endian, metadata V4, no compression,
// no dictionaries) whose schema carries the frame's name, refId and meta, and whose fields
// carry their name, labels and display config, as key/value metadata. Stateless and
// thread-safe; the frames are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/records/records.h"
#include "host/records/result.h"

namespace tarnvik::frames {

// One Arrow IPC file for `frame`, or "frame has different field lengths, field 0 is len %v
// but field %v is len %v" when its fields differ in length.
[[nodiscard]] Result<std::string> EncodeFrame(const DataFrame& frame);

// One file per frame, in order; at the first error only that error.
[[nodiscard]] Result<std::vector<std::string>> EncodeFrames(const std::vector<DataFrame>& frames);

// One encoded file as a list of byte ranges that, read one after another, are exactly the
// bytes `EncodeFrame` returns; for senders that can gather (gRPC slices, writev) instead of
// copying the frame's values into one buffer. The large ranges are the frame's own column
// values, borrowed: the pieces are valid only while the frame lives, unchanged. The rest
// (metadata, padding, packed booleans) is owned by this object. Moving it keeps the pieces
// valid. Thread-compatible.
class FramePieces;
namespace internal {
struct IpcFileParts;
FramePieces GatherIpcFile(const IpcFileParts& parts);
}  // namespace internal

class FramePieces {
 public:
  FramePieces() = default;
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
  friend FramePieces internal::GatherIpcFile(const internal::IpcFileParts& parts);
  std::unique_ptr<char[]> head_, tail_;          // owned metadata around the body
  std::vector<std::vector<std::uint8_t>> bits_;  // packed booleans, one per Bool column
  std::vector<std::span<const char>> pieces_;
  std::size_t size_ = 0;
};

// The pieces of each frame's file, in order; at the first error only that error (the same
// errors as `EncodeFrames`). The frames must outlive the pieces, unchanged.
[[nodiscard]] Result<std::vector<FramePieces>> EncodeFramePieces(
    const std::vector<DataFrame>& frames);

// The same, one frame at a time: `take(i, pieces)` gets frame i's pieces before frame i + 1 is
// laid out, so that a caller that copies them can let them (and the frame, which the encoder
// does not read again) go at once. Stops at the first error, with that error.
[[nodiscard]] Result<void> ForEachFramePieces(
    std::span<const DataFrame> frames, const std::function<void(std::size_t, FramePieces)>& take);

}  // namespace tarnvik::frames
