// `Column`, the growable array that frame columns and the builders' values are kept in, over
// the column allocator (`TieredBlocks`) or, for comparison, plain malloc (`MallocBlocks`).
// It is the array for values that end up in frames or live as long as a build: the frames'
// values, each series' values and the series' tag keys. The chunk reader's arrays of one
// chunk's cells are not Columns: they are reused warm from chunk to chunk and never outlive
// the reader, so the tiers (made for memory that grows with the answer and is handed on)
// would add only their bookkeeping. Thread-compatible.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "host/memory/column_allocator.h"

namespace tarnvik::memory {

// A growable array of trivially copyable values in `Blocks` memory, with the part of
// `std::vector`'s interface the builders use. `resize` leaves new values unset: a column is
// only grown that way to be overwritten at once. Growth doubles the capacity; in the large tier
// that costs address space only, as pages are touched when values are written.
template <class T, class Blocks = TieredBlocks>
class Column {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  Column() = default;
  Column(const Column& o) { append(o.data(), o.size()); }
  Column(Column&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)),
        n_(std::exchange(o.n_, 0)),
        capBytes_(std::exchange(o.capBytes_, 0)) {}
  Column& operator=(const Column& o) {
    if (this != &o) {
      n_ = 0;
      append(o.data(), o.size());
    }
    return *this;
  }
  Column& operator=(Column&& o) noexcept {
    Column moved(std::move(o));
    std::swap(p_, moved.p_);
    std::swap(n_, moved.n_);
    std::swap(capBytes_, moved.capBytes_);
    return *this;
  }
  ~Column() { Blocks::Free({p_, capBytes_}); }

  [[nodiscard]] std::size_t size() const { return n_; }
  [[nodiscard]] std::size_t capacity() const { return capBytes_ / sizeof(T); }
  [[nodiscard]] bool empty() const { return n_ == 0; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T& back() { return p_[n_ - 1]; }
  const T& back() const { return p_[n_ - 1]; }

  void clear() { n_ = 0; }
  void reserve(std::size_t n) {
    if (n > capacity()) growTo(n);
  }
  void push_back(const T& v) {
    if (n_ == capacity()) [[unlikely]]
      growTo(std::max<std::size_t>(2 * n_, 1));
    p_[n_++] = v;
  }
  void resize(std::size_t n) {
    if (n > capacity()) growTo(std::max(n, 2 * n_));
    n_ = n;
  }
  void assign(std::size_t n, const T& v) {
    n_ = 0;
    resize(n);
    std::fill_n(p_, n, v);
  }
  template <std::input_iterator It>
  void assign(It first, It last) {
    n_ = 0;
    for (; first != last; ++first) push_back(*first);
  }
  // Appends `n` values copied from `src`.
  void append(const T* src, std::size_t n) {
    if (n_ + n > capacity()) growTo(std::max(n_ + n, 2 * n_));
    const std::size_t bytes = n * sizeof(T);
    if (bytes <= 16) {
      copyShort(reinterpret_cast<char*>(p_ + n_), reinterpret_cast<const char*>(src), bytes);
    } else {
      std::memcpy(p_ + n_, src, bytes);
    }
    n_ += n;
  }

 private:
  void growTo(std::size_t n) {
    const Block b = Blocks::Grow({p_, capBytes_}, n_ * sizeof(T), n * sizeof(T));
    p_ = static_cast<T*>(b.p);
    capBytes_ = b.bytes;
  }

  // Text cells are mostly a few bytes long, and a library call costs more than their copy:
  // up to 16 bytes are copied inline as two overlapping loads and stores, never touching a
  // byte outside either range.
  static void copyShort(char* dst, const char* src, std::size_t n) {
    if (n >= 8) {
      std::uint64_t a = 0, b = 0;
      std::memcpy(&a, src, 8);
      std::memcpy(&b, src + n - 8, 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
      std::uint32_t a = 0, b = 0;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + n - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + n - 4, &b, 4);
    } else if (n > 0) {
      const char first = src[0], middle = src[n / 2], last = src[n - 1];
      dst[0] = first;
      dst[n / 2] = middle;
      dst[n - 1] = last;
    }
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t capBytes_ = 0;
};

}  // namespace tarnvik::memory

namespace tarnvik {
using memory::Column;
}  // namespace tarnvik
