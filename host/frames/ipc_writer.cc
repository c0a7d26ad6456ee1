#include "host/frames/ipc_writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace tarnvik::frames::internal {
namespace {

// Values are copied into Arrow buffers byte for byte, which is only right on a little-endian
// machine: Arrow files declare their byte order, and ours declare little endian.
static_assert(std::endian::native == std::endian::little);

constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
constexpr std::uint32_t kContinuation = 0xFFFFFFFF;

// Files this large are worth huge pages: first touches of fresh 4 KiB pages cost more here
// than writing the bytes.
constexpr std::size_t kHugePageThreshold = std::size_t{1} << 20;

void put32(char*& p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
  p += 4;
}

void putBytes(char*& p, const void* src, std::size_t n) {
  if (n != 0) std::memcpy(p, src, n);
  p += n;
}

void putZeros(char*& p, std::size_t n) {
  std::memset(p, 0, n);
  p += n;
}

// Continuation marker, padded metadata length, metadata, zero padding.
void putMessageMetadata(char*& p, std::span<const std::uint8_t> metadata) {
  const std::size_t padded = Pad8(metadata.size());
  put32(p, kContinuation);
  put32(p, static_cast<std::uint32_t>(padded));
  putBytes(p, metadata.data(), metadata.size());
  putZeros(p, padded - metadata.size());
}

void putBody(char*& p, std::span<const BodyBuffer> body, std::size_t bodyLength) {
  char* const start = p;
  for (const BodyBuffer& b : body) {
    p = start + b.offset;
    std::size_t written = b.count;
    if (b.kind == BodyBuffer::Kind::kBits) {
      written = (b.count + 7) / 8;
      PackBits(static_cast<const std::uint8_t*>(b.data), b.count,
               reinterpret_cast<std::uint8_t*>(p));
      p += written;
    } else {
      putBytes(p, b.data, b.count);
    }
    putZeros(p, b.length - written);
  }
  p = start + bodyLength;
}

// Prepares the page-aligned inside of a fresh, large output buffer before it is written: asks
// for huge pages, then has the kernel fault the whole range in one call. Page by page, the
// first touches would cost more than writing the bytes. Advice only: if the kernel declines
// either step (MADV_POPULATE_WRITE needs Linux 5.14), ordinary faults serve.
void prepareOutput(char* p, std::size_t n) {
  if (n < kHugePageThreshold) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
  if (end <= begin) return;
  void* const start = reinterpret_cast<void*>(begin);
  (void)madvise(start, end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  (void)madvise(start, end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

std::size_t LayOutBody(std::span<BodyBuffer> buffers) {
  std::size_t offset = 0;
  for (BodyBuffer& b : buffers) {
    const std::size_t bytes = b.kind == BodyBuffer::Kind::kBits ? (b.count + 7) / 8 : b.count;
    b.offset = offset;
    b.length = Pad8(bytes);
    offset += b.length;
  }
  return offset;
}

void PackBits(const std::uint8_t* bools, std::size_t count, std::uint8_t* out) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Multiplying eight 0/1 bytes by this gathers byte i into bit 56 + i with no carries.
  constexpr std::uint64_t kGather = 0x0102040810204080ULL;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bools + i, 8);
    // Any non-zero byte counts as true: set its high bit, then shift it down to bit 0.
    const std::uint64_t ones = (((word & kLow7) + kLow7) | word) & kHigh;
    *out++ = static_cast<std::uint8_t>(((ones >> 7) * kGather) >> 56);
  }
  if (i < count) {
    std::uint8_t last = 0;
    for (std::size_t bit = 0; i < count; ++i, ++bit) {
      if (bools[i] != 0) last = static_cast<std::uint8_t>(last | (1u << bit));
    }
    *out = last;
  }
}

std::string WriteIpcFile(const IpcFileParts& parts) {
  const bool hasBatch = !parts.batchMetadata.empty();
  const std::size_t total = 8 + FramedMetadataLength(parts.schemaMetadata.size()) +
                            (hasBatch ? FramedMetadataLength(parts.batchMetadata.size()) : 0) +
                            parts.bodyLength + parts.footer.size() + 4 + sizeof kMagic;
  std::string file;
  // Every byte is written exactly once below, so the buffer is not zero-filled first.
  file.resize_and_overwrite(total, [&](char* out, std::size_t n) {
    prepareOutput(out, n);
    char* p = out;
    putBytes(p, kMagic, sizeof kMagic);
    putZeros(p, 2);
    putMessageMetadata(p, parts.schemaMetadata);
    if (hasBatch) {
      putMessageMetadata(p, parts.batchMetadata);
      putBody(p, parts.body, parts.bodyLength);
    }
    putBytes(p, parts.footer.data(), parts.footer.size());
    put32(p, static_cast<std::uint32_t>(parts.footer.size()));
    putBytes(p, kMagic, sizeof kMagic);
    assert(p == out + n);
    return n;
  });
  return file;
}

FramePieces GatherIpcFile(const IpcFileParts& parts) {
  static constexpr char kZeros[8] = {};
  const bool hasBatch = !parts.batchMetadata.empty();

  const std::size_t headSize = 8 + FramedMetadataLength(parts.schemaMetadata.size()) +
                               (hasBatch ? FramedMetadataLength(parts.batchMetadata.size()) : 0);
  auto head = std::make_unique_for_overwrite<char[]>(headSize);
  char* p = head.get();
  putBytes(p, kMagic, sizeof kMagic);
  putZeros(p, 2);
  putMessageMetadata(p, parts.schemaMetadata);
  if (hasBatch) putMessageMetadata(p, parts.batchMetadata);
  assert(p == head.get() + headSize);

  const std::size_t tailSize = parts.footer.size() + 4 + sizeof kMagic;
  auto tail = std::make_unique_for_overwrite<char[]>(tailSize);
  p = tail.get();
  putBytes(p, parts.footer.data(), parts.footer.size());
  put32(p, static_cast<std::uint32_t>(parts.footer.size()));
  putBytes(p, kMagic, sizeof kMagic);

  // Packed booleans first, so that no later growth of `bits` moves memory a piece names.
  std::vector<std::vector<std::uint8_t>> bits;
  for (const BodyBuffer& b : parts.body) {
    if (b.kind != BodyBuffer::Kind::kBits) continue;
    auto& packed = bits.emplace_back((b.count + 7) / 8);
    PackBits(static_cast<const std::uint8_t*>(b.data), b.count, packed.data());
  }

  std::vector<std::span<const char>> pieces;
  auto add = [&pieces](const void* data, std::size_t n) {
    if (n == 0) return;
    pieces.emplace_back(static_cast<const char*>(data), n);
  };
  add(head.get(), headSize);
  std::size_t nextBits = 0;
  for (const BodyBuffer& b : parts.body) {
    std::size_t written = b.count;
    if (b.kind == BodyBuffer::Kind::kBits) {
      const auto& packed = bits[nextBits++];
      written = packed.size();
      add(packed.data(), written);
    } else {
      add(b.data, b.count);
    }
    add(kZeros, b.length - written);
  }
  add(tail.get(), tailSize);
  return FramePieces(std::move(head), std::move(tail), std::move(bits), std::move(pieces));
}

}  // namespace tarnvik::frames::internal
