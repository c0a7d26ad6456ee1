#include "host/records/big_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace tarnvik {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeThreshold = std::size_t{1} << 20;
// Freed large blocks are kept for the next query up to this many bytes in all: a dashboard
// refreshes the same queries again and again, and fresh pages cost far more to touch than
// the copy into them.
constexpr std::size_t kCacheLimit = std::size_t{128} << 20;

std::size_t roundedSize(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// Large blocks freed and not yet handed out again, by size. Thread-safe.
class BlockCache {
 public:
  void* Take(std::size_t size) {
    std::lock_guard lock(mu_);
    auto it = blocks_.find(size);
    if (it == blocks_.end()) return nullptr;
    void* p = it->second;
    blocks_.erase(it);
    cached_ -= size;
    return p;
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

}  // namespace

void* BigAllocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = nullptr;
  if (bytes >= kHugeThreshold) {
    const std::size_t rounded = roundedSize(bytes);
    if ((p = cache().Take(rounded)) != nullptr) return p;
    if (posix_memalign(&p, kHugePage, rounded) != 0) throw std::bad_alloc();
    // Advice only; failure just means ordinary pages.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
  }
  p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void BigFree(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes >= kHugeThreshold && cache().Put(p, roundedSize(bytes))) return;
  std::free(p);
}

}  // namespace tarnvik
