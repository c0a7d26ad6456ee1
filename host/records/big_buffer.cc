#include "host/records/big_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

namespace tarnvik {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeThreshold = std::size_t{1} << 20;
// Freed large blocks are kept for the next query up to this many bytes in all: a dashboard
// refreshes the same queries again and again, and fresh pages cost more to touch than the
// copy into them.
constexpr std::size_t kCacheLimit = std::size_t{128} << 20;

std::size_t roundedSize(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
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

// A large block of `rounded` bytes, from the cache or freshly mapped.
BigBlock largeBlock(std::size_t rounded, bool orLarger) {
  if (const BigBlock b = cache().Take(rounded, orLarger); b.p != nullptr) return b;
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Advice only; failure just means ordinary pages.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return {p, rounded};
}

}  // namespace

BigBlock BigAllocateBlock(std::size_t bytes) {
  if (bytes >= kHugeThreshold) return largeBlock(roundedSize(bytes), true);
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
  if (b.bytes >= kHugeThreshold) {
    // Large blocks are always whole mappings of their rounded size.
    const std::size_t rounded = roundedSize(bytes);
    void* p = mremap(b.p, b.bytes, rounded, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    return {p, rounded};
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
  if (bytes < kHugeThreshold) {
    std::free(p);
    return;
  }
  const std::size_t rounded = roundedSize(bytes);
  if (!cache().Put(p, rounded)) (void)munmap(p, rounded);
}

}  // namespace tarnvik
