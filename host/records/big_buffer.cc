#include "host/records/big_buffer.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace tarnvik {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeThreshold = std::size_t{1} << 20;
// Freed large blocks are kept for the next query up to this many bytes in all: a dashboard
// refreshes the same queries again and again, and fresh pages cost more to touch than the
// copy into them.
constexpr std::size_t kCacheLimit = std::size_t{128} << 20;

// Blocks from a page up to a slot's size each get a slot of their own in one reserved range of
// address space, where they grow in place. Slots stay small: a freed slot keeps its pages for
// the next block, which may need far fewer of them.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kSlotMin = kPage;
constexpr std::size_t kSlotBytes = std::size_t{256} << 10;
constexpr std::size_t kSlotCount = 16384;  // 4 GiB of address space, touched only as used
// Freed slots keep their pages for the next query's blocks up to this many bytes in all;
// beyond, a freed slot's pages go back to the system.
constexpr std::size_t kSlotCacheLimit = std::size_t{64} << 20;

std::size_t roundedSize(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

std::size_t pageRounded(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// The range of slots. A block that grows by doubling through malloc leaves every smaller
// generation behind as freed memory the allocator keeps; many columns growing side by side
// (one per series) then hold about twice their values. A slot never moves: it grows
// by touching its next pages, so a column holds its values rounded up to a page. Thread-safe.
class SlotRange {
 public:
  [[nodiscard]] bool Contains(const void* p) const {
    const char* base = base_.load(std::memory_order_acquire);
    const char* c = static_cast<const char*>(p);
    return base != nullptr && c >= base && c < base + kSlotCount * kSlotBytes;
  }

  // A free slot, or null when there is none (or no range could be reserved).
  void* Take() {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      // The most recently freed slot: its pages are the likeliest still to be resident.
      const std::uint32_t s = free_.back();
      free_.pop_back();
      cached_ -= resident_[s];
      return base_.load(std::memory_order_relaxed) + std::size_t{s} * kSlotBytes;
    }
    if (next_ == 0 && !reserve()) next_ = kSlotCount;
    if (next_ == kSlotCount) return nullptr;
    return base_.load(std::memory_order_relaxed) + std::size_t{next_++} * kSlotBytes;
  }

  // Frees the slot at `p`, whose user was handed `bytes` of it; with `release` its pages go
  // back to the system at once.
  void Give(void* p, std::size_t bytes, bool release = false) {
    char* base = base_.load(std::memory_order_acquire);
    const auto s = static_cast<std::uint32_t>((static_cast<char*>(p) - base) / kSlotBytes);
    std::lock_guard lock(mu_);
    std::size_t& resident = resident_[s];
    resident = std::max(resident, std::min(bytes, kSlotBytes));
    if (release || cached_ + resident > kSlotCacheLimit) {
      // Before the slot is listed again: nobody else may write into it meanwhile.
      (void)madvise(base + std::size_t{s} * kSlotBytes, resident, MADV_DONTNEED);
      resident = 0;
    }
    cached_ += resident;
    free_.push_back(s);
  }

 private:
  bool reserve() {
    void* p = mmap(nullptr, kSlotCount * kSlotBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    // Huge pages would make every touched slot hold 2 MiB.
    (void)madvise(p, kSlotCount * kSlotBytes, MADV_NOHUGEPAGE);
    resident_.assign(kSlotCount, 0);
    free_.reserve(kSlotCount);
    base_.store(static_cast<char*>(p), std::memory_order_release);
    return true;
  }

  std::atomic<char*> base_{nullptr};  // set once, under mu_
  std::mutex mu_;
  std::uint32_t next_ = 0;             // guarded by mu_: slots below were handed out
  std::vector<std::uint32_t> free_;    // guarded by mu_
  std::vector<std::size_t> resident_;  // guarded by mu_: bytes of each slot ever handed out
  std::size_t cached_ = 0;             // guarded by mu_: resident bytes of free slots
};

SlotRange& slots() {
  static auto* s = new SlotRange();  // never destroyed: frees may come during exit
  return *s;
}

// Large blocks freed and not yet handed out again, by size. Thread-safe.
class BlockCache {
 public:
  // A block of exactly `size`, or with `orLarger` the smallest of at least `size`.
  BigBlock Take(std::size_t size, bool orLarger) {
    std::lock_guard lock(mu_);
    auto it = orLarger ? blocks_.lower_bound(size) : blocks_.find(size);
    if (it == blocks_.end()) return {};
    const BigBlock b{it->second, it->first};
    blocks_.erase(it);
    cached_ -= b.bytes;
    return b;
  }
  bool Put(void* p, std::size_t size) {
    std::lock_guard lock(mu_);
    if (cached_ + size > kCacheLimit) return false;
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

// A large block of `rounded` bytes, from the cache or freshly mapped (`fresh`, when given, tells
// which).
BigBlock largeBlock(std::size_t rounded, bool orLarger, bool* fresh = nullptr) {
  if (fresh != nullptr) *fresh = false;
  if (const BigBlock b = cache().Take(rounded, orLarger); b.p != nullptr) return b;
  if (fresh != nullptr) *fresh = true;
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Advice only; failure just means ordinary pages.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return {p, rounded};
}

}  // namespace

BigBlock BigAllocateBlock(std::size_t bytes) {
  if (bytes >= kHugeThreshold) return largeBlock(roundedSize(bytes), true);
  if (bytes >= kSlotMin && bytes <= kSlotBytes) {
    if (void* p = slots().Take(); p != nullptr) return {p, pageRounded(bytes)};
  }
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {p, bytes};
}

void* BigAllocate(std::size_t bytes) {
  if (bytes >= kHugeThreshold) return largeBlock(roundedSize(bytes), false).p;
  return BigAllocateBlock(bytes).p;
}

BigBlock BigGrow(BigBlock b, std::size_t used, std::size_t bytes) {
  if (b.p == nullptr) return BigAllocateBlock(bytes);
  if (bytes <= b.bytes) return b;
  if (slots().Contains(b.p)) {
    if (bytes <= kSlotBytes) return {b.p, std::min(kSlotBytes, pageRounded(bytes))};
    // Past its slot: copied once (a slot's worth) into malloc'd memory or a large block.
    if (bytes < kHugeThreshold) {
      void* p = std::malloc(bytes);
      if (p == nullptr) throw std::bad_alloc();
      if (used > 0) std::memcpy(p, b.p, used);
      slots().Give(b.p, b.bytes);
      return {p, bytes};
    }
    bool fresh = false;
    const BigBlock large = largeBlock(roundedSize(bytes), true, &fresh);
    if (used > 0) std::memcpy(large.p, b.p, used);
    // No large block was cached: the first large query of the process. Its slot's pages would
    // only add to that query's peak; once large blocks are cached, slots stay resident too.
    slots().Give(b.p, b.bytes, fresh);
    return large;
  }
  if (b.bytes >= kHugeThreshold) {
    // Large blocks are always whole mappings of their rounded size.
    const std::size_t rounded = roundedSize(bytes);
    void* p = mremap(b.p, b.bytes, rounded, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    return {p, rounded};
  }
  if (bytes >= kSlotMin && bytes <= kSlotBytes) {
    // From malloc into a slot: the copy is of a block under a page, unless slots ran out.
    if (void* p = slots().Take(); p != nullptr) {
      if (used > 0) std::memcpy(p, b.p, used);
      std::free(b.p);
      return {p, pageRounded(bytes)};
    }
  }
  if (bytes < kHugeThreshold) {
    void* p = std::realloc(b.p, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return {p, bytes};
  }
  // From a small block to a large one: the only growth that copies, and at most 1 MiB.
  const BigBlock large = largeBlock(roundedSize(bytes), true);
  if (used > 0) std::memcpy(large.p, b.p, used);
  std::free(b.p);
  return large;
}

void BigFree(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (slots().Contains(p)) {
    slots().Give(p, bytes);
    return;
  }
  if (bytes < kHugeThreshold) {
    std::free(p);
    return;
  }
  const std::size_t rounded = roundedSize(bytes);
  if (!cache().Put(p, rounded)) (void)munmap(p, rounded);
}

}  // namespace tarnvik
