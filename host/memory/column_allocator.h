// The allocator behind frame columns: blocks that grow, kept in one of four tiers by size.
//
//   tier   sizes               memory                           grows by              freed to
//   small  below 4 KiB         malloc                           realloc               malloc
//   slot   4 KiB .. 256 KiB    a slot of its own in one         touching its next     the slot
//   list; pages kept
//                              reserved range (16,384 slots)    pages, in place       up to 64 MiB
//                              in all
//   mid    256 KiB .. 1 MiB    malloc (a slot outgrown, or      realloc               malloc
//                              no slot free)
//   large  1 MiB and more      whole 2 MiB units, mapped and    a cached block, else  the block
//   cache, up to
//                              advised as huge pages            mremap                256 MiB in
//                              all
//
// Why: on the machines we run on, the first touch of a fresh 4 KiB page costs far more than
// the copy into it, so large blocks use huge pages and freed ones are kept, and a repeated
// query's columns find their pages resident. A large block grows by remapping, never by
// copying, so a column of N bytes holds about N bytes even while it grows, unless the cache
// holds a block big enough: its resident pages are worth the copy. Slots serve the many mid-sized
// columns that grow side by side (one per series): a block that doubled through malloc would leave
// every smaller generation behind as free memory malloc keeps; a slot holds its values
// rounded up to a page. Slot blocks start at cache lines spread over 128 KiB, so that such
// columns, written at the same positions, do not all meet in one cache set. The caches' bounds
// (`kSlotCacheLimit`, `kBlockCacheLimit`) are what a process keeps after its queries, beside what
// it uses: at most 64 + 256 MiB. A 4M-row table of six columns fits the block cache, so such a
// query touches few fresh pages when it comes again.
//
// Every crossing from one tier to another copies the block's used bytes once (small or mid
// to slot or large, slot to mid or large), and so may realloc; large to large copies only
// into a cached block. column_allocator.cc gives each crossing's reason.
//
// `TieredBlocks` is that allocator; `MallocBlocks` the same interface over plain
// malloc/realloc, for tests and benchmarks to compare with. Both thread-safe.
#pragma once

#include <cstddef>

namespace tarnvik::memory {

// A block and the bytes it holds (at least what was asked; large blocks round up).
struct Block {
  void* p = nullptr;
  std::size_t bytes = 0;
};

inline constexpr std::size_t kPage = 4096;
inline constexpr std::size_t kSlotBytes = std::size_t{256} << 10;
inline constexpr std::size_t kLargeFrom = std::size_t{1} << 20;
inline constexpr std::size_t kLargeUnit = std::size_t{2} << 20;
inline constexpr std::size_t kSlotCacheLimit = std::size_t{64} << 20;
inline constexpr std::size_t kBlockCacheLimit = std::size_t{256} << 20;

struct TieredBlocks {
  // `b` grown to hold at least `bytes`, keeping its first `used` bytes (a null `b`: a new
  // block); `b` itself is no longer valid. Throws std::bad_alloc when no memory is left.
  static Block Grow(Block b, std::size_t used, std::size_t bytes);
  // Frees a block that `Grow` returned, with the bytes it said the block holds.
  static void Free(Block b) noexcept;
};

struct MallocBlocks {
  static Block Grow(Block b, std::size_t used, std::size_t bytes);
  static void Free(Block b) noexcept;
};

}  // namespace tarnvik::memory
