#include "host/memory/column_allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace tarnvik::memory {
namespace {

std::size_t unitRounded(std::size_t bytes) {
  return (bytes + kLargeUnit - 1) / kLargeUnit * kLargeUnit;
}
std::size_t pageRounded(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// Blocks from a page up to a slot's size each get a slot of their own in one reserved range of
// address space, where they grow in place. Slots stay small: a freed slot keeps its pages for
// the next block, which may need far fewer of them.
constexpr std::size_t kSlotMin = kPage;
constexpr std::size_t kSlotCount = 16384;
// Each slot's block starts at an offset of its own within a stride of twice its size (8 GiB of
// address space in all, touched only as used). Columns growing side by side (one per series)
// are written at the same position of their blocks; blocks that all started on one alignment
// would have every write land in the same cache set, and each row's stores would miss. The
// offsets spread the blocks' starts over 128 KiB in steps of a cache line.
constexpr std::size_t kSlotStride = 2 * kSlotBytes;
constexpr std::size_t kCacheLine = 64;
std::size_t slotOffset(std::size_t s) { return (s * 37 % 2048) * kCacheLine; }
static_assert(2047 * kCacheLine + kSlotBytes <= kSlotStride);
// The first page a slot's block touches. What a slot holds resident is counted from there:
// the offset below it is never written, and counting it (up to 128 KiB a slot, where most
// blocks hold a few pages) filled the slot cache's bound with untouched address space, so
// that freed slots had their pages dropped and their next users faulted them in afresh.
std::size_t slotLead(std::size_t s) { return slotOffset(s) / kPage * kPage; }
// The range of slots. A block that grows by doubling through malloc leaves every smaller
// generation behind as freed memory the allocator keeps; many columns growing side by side
// (one per series) then hold about twice their values. A slot never moves: it grows
// by touching its next pages, so a column holds its values rounded up to a page. Thread-safe.
class SlotRange {
 public:
  [[nodiscard]] bool Contains(const void* p) const {
    const char* base = base_.load(std::memory_order_acquire);
    const char* c = static_cast<const char*>(p);
    return base != nullptr && c >= base && c < base + kSlotCount * kSlotStride;
  }

  // A free slot, or null when there is none (or no range could be reserved).
  void* Take() {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      // The most recently freed slot: its pages are the likeliest still to be resident.
      const std::uint32_t s = free_.back();
      free_.pop_back();
      cached_ -= resident_[s];
      return slotStart(s) + slotOffset(s);
    }
    if (next_ == 0 && !reserve()) next_ = kSlotCount;
    if (next_ == kSlotCount) return nullptr;
    const std::uint32_t s = next_++;
    return slotStart(s) + slotOffset(s);
  }

  // Frees the slot at `p`, whose user was handed `bytes` of it; with `release` its pages go
  // back to the system at once.
  void Give(void* p, std::size_t bytes, bool release = false) {
    char* base = base_.load(std::memory_order_acquire);
    const auto s = static_cast<std::uint32_t>((static_cast<char*>(p) - base) / kSlotStride);
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      std::size_t& resident = resident_[s];
      resident = std::max(resident, slotOffset(s) - slotLead(s) + std::min(bytes, kSlotBytes));
      if (!release && cached_ + resident <= kSlotCacheLimit) {
        cached_ += resident;
        free_.push_back(s);
        return;
      }
      dropped = resident;
      resident = 0;
    }
    // The pages go back outside the lock (madvise takes the process's memory map lock and
    // costs far more than the bookkeeping), and before the slot is listed again: until then
    // it is still the caller's, so nobody else writes into it meanwhile.
    (void)madvise(slotStart(s) + slotLead(s), dropped, MADV_DONTNEED);
    std::lock_guard lock(mu_);
    free_.push_back(s);
  }

 private:
  bool reserve() {
    void* p = mmap(nullptr, kSlotCount * kSlotStride, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    // Huge pages would make every touched slot hold 2 MiB.
    (void)madvise(p, kSlotCount * kSlotStride, MADV_NOHUGEPAGE);
    resident_.assign(kSlotCount, 0);
    free_.reserve(kSlotCount);
    base_.store(static_cast<char*>(p), std::memory_order_release);
    return true;
  }

  char* slotStart(std::uint32_t s) const {
    return base_.load(std::memory_order_relaxed) + std::size_t{s} * kSlotStride;
  }

  std::atomic<char*> base_{nullptr};  // set once, under mu_
  std::mutex mu_;
  std::uint32_t next_ = 0;             // guarded by mu_: slots below were handed out
  std::vector<std::uint32_t> free_;    // guarded by mu_
  std::vector<std::size_t> resident_;  // guarded by mu_: bytes ever touched, from slotLead
  std::size_t cached_ = 0;             // guarded by mu_: resident bytes of free slots
};

SlotRange& slots() {
  static auto* s = new SlotRange();  // never destroyed: frees may come during exit
  return *s;
}

// Large blocks freed and not yet handed out again, by size. Thread-safe.
class BlockCache {
 public:
  // The largest block, when it holds at least `size`. Columns that grow side by side (the
  // fields of a table) reach the large tier in the order of their final sizes, the widest
  // values first: the largest block is the likeliest to hold the column that asks first.
  Block Take(std::size_t size) {
    std::lock_guard lock(mu_);
    if (blocks_.empty() || blocks_.rbegin()->first < size) return {};
    const auto it = std::prev(blocks_.end());
    const Block b{it->second, it->first};
    blocks_.erase(it);
    cached_ -= b.bytes;
    return b;
  }
  bool Put(void* p, std::size_t size) {
    std::lock_guard lock(mu_);
    if (cached_ + size > kBlockCacheLimit) return false;
    blocks_.emplace(size, p);
    cached_ += size;
    return true;
  }

 private:
  std::mutex mu_;
  std::multimap<std::size_t, void*> blocks_;  // guarded by mu_
  std::size_t cached_ = 0;                    // guarded by mu_
};

BlockCache& cache() {
  static auto* c = new BlockCache();  // never destroyed: frees may come during exit
  return *c;
}

// ---- the tiers ----

enum class Tier { kMalloc, kSlot, kLarge };

Tier tierOf(Block b) {
  if (slots().Contains(b.p)) return Tier::kSlot;
  return b.bytes >= kLargeFrom ? Tier::kLarge : Tier::kMalloc;
}

bool slotSized(std::size_t bytes) { return bytes >= kSlotMin && bytes <= kSlotBytes; }

void* mallocOrThrow(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

Block copiedInto(Block to, Block from, std::size_t used) {
  if (used > 0) std::memcpy(to.p, from.p, used);
  return to;
}

// A large block of `bytes` (rounded up to whole units): the cache's largest when it is big
// enough, else freshly mapped (`fresh` tells which).
Block largeBlock(std::size_t bytes, bool* fresh = nullptr) {
  const std::size_t rounded = unitRounded(bytes);
  if (fresh != nullptr) *fresh = false;
  if (const Block b = cache().Take(rounded); b.p != nullptr) return b;
  if (fresh != nullptr) *fresh = true;
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Advice only; failure just means ordinary pages.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return {p, rounded};
}

// A new block, in the tier its size belongs to (malloc when no slot is free).
Block fresh(std::size_t bytes) {
  if (bytes >= kLargeFrom) return largeBlock(bytes);
  if (slotSized(bytes)) {
    if (void* p = slots().Take(); p != nullptr) return {p, pageRounded(bytes)};
  }
  return {mallocOrThrow(bytes), bytes};
}

// ---- one function per crossing ----

// Within a slot: its next pages are touched as they are written; nothing moves.
Block growInSlot(Block b, std::size_t bytes) {
  return {b.p, std::min(kSlotBytes, pageRounded(bytes))};
}

// Small to slot: a block past a page leaves malloc, so that columns growing side by side do
// not leave their smaller generations behind in malloc's free lists. The copy is of less than
// a page, unless the block was mid-sized because no slot was free then. Stays in malloc while
// no slot is free.
Block mallocToSlot(Block b, std::size_t used, std::size_t bytes) {
  void* p = slots().Take();
  if (p == nullptr) return {};
  const Block out = copiedInto({p, pageRounded(bytes)}, b, used);
  std::free(b.p);
  return out;
}

// Within malloc: realloc, which may copy; at most 1 MiB.
Block reallocInMalloc(Block b, std::size_t bytes) {
  void* p = std::realloc(b.p, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {p, bytes};
}

// Slot outgrown, below the large tier: copied once, a slot's worth, into malloc.
Block slotToMalloc(Block b, std::size_t used, std::size_t bytes) {
  const Block out = copiedInto({mallocOrThrow(bytes), bytes}, b, used);
  slots().Give(b.p, b.bytes);
  return out;
}

// Slot outgrown into the large tier: copied once, a slot's worth.
Block slotToLarge(Block b, std::size_t used, std::size_t bytes) {
  bool wasFresh = false;
  const Block out = copiedInto(largeBlock(bytes, &wasFresh), b, used);
  // No large block was cached: the first large query of the process. Its slot's pages would
  // only add to that query's peak; once large blocks are cached, slots stay resident too.
  slots().Give(b.p, b.bytes, wasFresh);
  return out;
}

// Malloc into the large tier: copied once, at most 1 MiB.
Block mallocToLarge(Block b, std::size_t used, std::size_t bytes) {
  const Block out = copiedInto(largeBlock(bytes), b, used);
  std::free(b.p);
  return out;
}

// Large to larger: into a cached block big enough, whose pages are resident (the copy costs
// less than touching as many fresh pages); else remapped, which moves no byte and adds
// untouched pages.
Block growLarge(Block b, std::size_t used, std::size_t bytes) {
  const std::size_t rounded = unitRounded(bytes);
  if (const Block cached = cache().Take(rounded); cached.p != nullptr) {
    const Block out = copiedInto(cached, b, used);
    TieredBlocks::Free(b);
    return out;
  }
  void* p = mremap(b.p, b.bytes, rounded, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return {p, rounded};
}

}  // namespace

Block TieredBlocks::Grow(Block b, std::size_t used, std::size_t bytes) {
  if (b.p == nullptr) return fresh(bytes);
  if (bytes <= b.bytes) return b;
  switch (tierOf(b)) {
    case Tier::kSlot:
      if (bytes <= kSlotBytes) return growInSlot(b, bytes);
      return bytes < kLargeFrom ? slotToMalloc(b, used, bytes) : slotToLarge(b, used, bytes);
    case Tier::kLarge:
      return growLarge(b, used, bytes);
    case Tier::kMalloc:
      if (bytes >= kLargeFrom) return mallocToLarge(b, used, bytes);
      if (slotSized(bytes)) {
        if (const Block out = mallocToSlot(b, used, bytes); out.p != nullptr) return out;
      }
      return reallocInMalloc(b, bytes);
  }
  return b;
}

void TieredBlocks::Free(Block b) noexcept {
  if (b.p == nullptr) return;
  switch (tierOf(b)) {
    case Tier::kSlot:
      slots().Give(b.p, b.bytes);
      return;
    case Tier::kMalloc:
      std::free(b.p);
      return;
    case Tier::kLarge:
      if (!cache().Put(b.p, b.bytes)) (void)munmap(b.p, b.bytes);
      return;
  }
}

Block MallocBlocks::Grow(Block b, std::size_t, std::size_t bytes) {
  void* p = std::realloc(b.p, bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {p, bytes};
}

void MallocBlocks::Free(Block b) noexcept { std::free(b.p); }

}  // namespace tarnvik::memory
