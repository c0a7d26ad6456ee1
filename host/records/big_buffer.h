// Memory for the large, growing buffers of frame columns, and `Column`, the growable array
// the builders fill.
//
// On the machines we run on, the first touch of every fresh 4 KiB page costs far more than
// the copy into it; large blocks are therefore mapped in whole 2 MiB units and advised as
// huge pages, which cuts that cost by more than an order of magnitude. A large block grows by
// remapping its pages (`mremap`), never by copying them into a second block: a column of N
// bytes never holds more than about N bytes of memory, even while it grows, and nothing is
// copied. Freed large blocks are kept (up to a limit) for the next query's columns, so a
// repeated query touches few fresh pages. Blocks from a page up to 256 KiB each take a slot
// of their own in one reserved range of address space and grow in place within it, so
// that many columns growing side by side (one per series) hold their values rounded up to a
// page, not every smaller size they passed through; freed slots keep their pages for the next
// query (up to a limit). Other blocks below the large ones take plain malloc.
// Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

namespace tarnvik {

// A block and the bytes it holds (large blocks round up to whole 2 MiB units).
struct BigBlock {
  void* p = nullptr;
  std::size_t bytes = 0;
};

// A block of at least `bytes`.
BigBlock BigAllocateBlock(std::size_t bytes);
// Block `b` grown to hold at least `bytes`, keeping its first `used` bytes; `b` itself is no
// longer valid. A large block keeps its pages (remapped, not copied).
BigBlock BigGrow(BigBlock b, std::size_t used, std::size_t bytes);
// Frees a block; `bytes` is what it holds (or, for `BigAllocate`, what was asked for).
void BigFree(void* p, std::size_t bytes) noexcept;

// A block of exactly the rounded size class of `bytes`; free it with the same `bytes`.
void* BigAllocate(std::size_t bytes);

// A growable array of trivially copyable values in `BigBlock` memory, with the part of
// `std::vector`'s interface the builders use. `resize` leaves new values unset: a column is
// only grown that way to be overwritten at once. Growth doubles the capacity, which costs
// address space only: large blocks are remapped, and pages are touched as values are written.
template <class T>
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
  ~Column() {
    if (p_ != nullptr) BigFree(p_, capBytes_);
  }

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
    const BigBlock b = BigGrow({p_, capBytes_}, n_ * sizeof(T), n * sizeof(T));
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

}  // namespace tarnvik
