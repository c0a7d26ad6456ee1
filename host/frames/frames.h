// Data frames as Apache Arrow IPC files, the form Grafana reads.
//
// One frame becomes one complete Arrow IPC file (little endian, metadata V4, no compression,
// no dictionaries) whose schema carries the frame's name, refId and meta, and whose fields
// carry their name, labels and display config, as key/value metadata. Stateless and
// thread-safe; the frames are only read.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/frames/frame_pieces.h"
#include "host/records/records.h"
#include "host/records/result.h"

namespace tarnvik::frames {

// One Arrow IPC file for `frame`, or "frame has different field lengths, field 0 is len %v
// but field %v is len %v" when its fields differ in length.
[[nodiscard]] Result<std::string> EncodeFrame(const DataFrame& frame);

// One file per frame, in order; at the first error only that error.
[[nodiscard]] Result<std::vector<std::string>> EncodeFrames(const std::vector<DataFrame>& frames);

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
