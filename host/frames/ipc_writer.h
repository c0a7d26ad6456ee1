// The byte framing of an Arrow IPC file; internal to host/frames.
//
// A file is, in order:
//   "ARROW1" 00 00                      magic, padded so the first message starts 8-aligned
//   schema message                      FF FF FF FF, int32 M, M bytes of metadata
//   record batch message (if rows)      FF FF FF FF, int32 M, M bytes of metadata, the body
//   footer                              a flatbuffer naming the schema and each batch's block
//   int32 footer length, "ARROW1"
// M is the metadata's flatbuffer size rounded up with zero bytes to a multiple of 8, so every
// message and every body starts 8-aligned, which readers that map the file rely on. The body
// is the batch's buffers back to back, each zero padded to a multiple of 8. All integers are
// little endian. No end-of-stream marker precedes the footer: readers of the file format
// find messages through the footer's blocks, never by scanning.
//
// Stateless and thread-safe; borrowed inputs must stay alive for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "host/frames/frame_pieces.h"

namespace tarnvik::frames::internal {

inline constexpr std::size_t Pad8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Bytes a message's prefix and padded metadata take in the file.
inline constexpr std::size_t FramedMetadataLength(std::size_t metadataBytes) {
  return 8 + Pad8(metadataBytes);
}

// File offset of the message that follows the schema message.
inline constexpr std::size_t OffsetAfterSchema(std::size_t schemaMetadataBytes) {
  return 8 + FramedMetadataLength(schemaMetadataBytes);
}

// One buffer of a record batch body. Borrows `data`.
struct BodyBuffer {
  enum class Kind {
    kBytes,  // `count` bytes copied as they are
    kBits,   // `count` booleans, one byte each (zero false), packed LSB first
  };
  Kind kind = Kind::kBytes;
  const void* data = nullptr;
  std::size_t count = 0;
  std::size_t offset = 0;  // from the start of the body; set by LayOutBody
  std::size_t length = 0;  // padded length, as recorded in the metadata; set by LayOutBody
};

// Places the buffers back to back, each padded to 8 bytes; returns the body length.
std::size_t LayOutBody(std::span<BodyBuffer> buffers);

// Packs `count` one-byte booleans into ceil(count / 8) bytes, least significant bit first.
void PackBits(const std::uint8_t* bools, std::size_t count, std::uint8_t* out);

// The parts of one file. `batchMetadata` empty means no record batch (then `body` is empty).
struct IpcFileParts {
  std::span<const std::uint8_t> schemaMetadata;
  std::span<const std::uint8_t> batchMetadata;
  std::span<const BodyBuffer> body;  // laid out by LayOutBody
  std::size_t bodyLength = 0;
  std::span<const std::uint8_t> footer;
};

// The whole file, written into one buffer of exactly its size.
[[nodiscard]] std::string WriteIpcFile(const IpcFileParts& parts);

// The same bytes as `WriteIpcFile`, as pieces: the metadata around the body copied, the body's
// byte buffers borrowed where they lie (booleans packed into memory of the result), padding
// from a static run of zeros.
[[nodiscard]] FramePieces GatherIpcFile(const IpcFileParts& parts);

}  // namespace tarnvik::frames::internal
