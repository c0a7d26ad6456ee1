// An allocator for the large, growing buffers of frame columns.
//
// On the machines we run on, the first touch of every fresh 4 KiB page costs far more than
// the copy into it; large blocks are therefore aligned to 2 MiB and advised as huge pages,
// which cuts that cost by more than an order of magnitude. Small blocks take plain malloc.
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace tarnvik {

void* BigAllocate(std::size_t bytes);
void BigFree(void* p) noexcept;

template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}  // NOLINT: rebinding must be implicit
  T* allocate(std::size_t n) { return static_cast<T*>(BigAllocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { BigFree(p); }
  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept {
    return true;
  }
};

// A column of values in huge-page-advised memory.
template <class T>
using Column = std::vector<T, BigAllocator<T>>;

}  // namespace tarnvik
