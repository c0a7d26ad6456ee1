// An allocator for the large, growing buffers of frame columns.
//
// On the machines we run on, the first touch of every fresh 4 KiB page costs far more than
// the copy into it; large blocks are therefore aligned to 2 MiB and advised as huge pages,
// which cuts that cost by more than an order of magnitude. Freed large blocks are kept (up
// to a limit) for the next query's columns, so a repeated query touches no fresh pages.
// Small blocks take plain malloc. Thread-safe.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnvik {

void* BigAllocate(std::size_t bytes);
// `bytes` must be the size the block was allocated with.
void BigFree(void* p, std::size_t bytes) noexcept;

template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}  // NOLINT: rebinding must be implicit
  T* allocate(std::size_t n) { return static_cast<T*>(BigAllocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { BigFree(p, n * sizeof(T)); }
  // Values made without an initial value are left unset, as `new T[n]` leaves them: a column
  // grown by `resize` is about to be overwritten (strings are appended with one memcpy).
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept {
    return true;
  }
};

// A column of values in huge-page-advised memory. `resize` leaves new values unset.
template <class T>
using Column = std::vector<T, BigAllocator<T>>;

}  // namespace tarnvik
