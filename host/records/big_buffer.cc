#include "host/records/big_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace tarnvik {
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeThreshold = std::size_t{1} << 20;
}  // namespace

void* BigAllocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = nullptr;
  if (bytes >= kHugeThreshold) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (posix_memalign(&p, kHugePage, rounded) != 0) throw std::bad_alloc();
    // Advice only; failure just means ordinary pages.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
  }
  p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void BigFree(void* p) noexcept { std::free(p); }

}  // namespace tarnvik
