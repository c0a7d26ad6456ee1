// Helpers shared by the fuzz targets: a reader of the fuzzer's bytes, a byte source that
// hands out pieces of fuzzer-chosen sizes, and a text form of frames for comparisons.
//
// A finding is reported by `FuzzCheck`, which prints the broken property and aborts, so that
// libFuzzer saves the input. Single-threaded, like the targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/records.h"
#include "pkg/plugin/seams/byte_source.h"

namespace tarnvik::fuzz {

inline void FuzzCheck(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// Takes values off the front of the fuzzer's input; past its end every value is zero/empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  std::uint8_t Byte() { return pos_ < size_ ? static_cast<std::uint8_t>(data_[pos_++]) : 0; }
  bool Bool() { return (Byte() & 1) != 0; }
  std::uint64_t U64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }
  // A text of up to `max` bytes, its length taken from one byte.
  std::string Text(std::size_t max) {
    const std::size_t n = std::min<std::size_t>(Byte() % (max + 1), size_ - pos_);
    std::string out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  std::string_view Rest() {
    std::string_view out(data_ + pos_, size_ - pos_);
    pos_ = size_;
    return out;
  }
  [[nodiscard]] bool Empty() const { return pos_ >= size_; }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Serves `data` in pieces whose sizes cycle through `pieces` (each at least 1); after the
// last byte, either the end of the body or, with `failAtEnd`, a read failure.
class PieceSource final : public plugin::ByteSource {
 public:
  PieceSource(std::string_view data, std::vector<std::size_t> pieces, bool failAtEnd)
      : data_(data), pieces_(std::move(pieces)), failAtEnd_(failAtEnd) {}

  Result<std::size_t> Read(char* dst, std::size_t max) override {
    if (pos_ == data_.size() && failAtEnd_) return Fail("connection reset");
    std::size_t piece = pieces_.empty() ? data_.size() : pieces_[next_++ % pieces_.size()];
    const std::size_t n = std::min({max, piece, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::vector<std::size_t> pieces_;
  bool failAtEnd_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

// Every part of a frame that the builders set, as one text: equal texts, equal frames.
inline std::string Render(const DataFrame& frame) {
  std::string out = "frame " + frame.name + "|" + frame.refId + "|";
  if (frame.meta) out += "meta:" + frame.meta->preferredVisualisation;
  for (const DataField& f : frame.fields) {
    out += "\n field " + f.name + " type " + std::string(FieldValueTypeName(f.values.type()));
    if (f.labels) {
      out += " labels{";
      for (const auto& [k, v] : *f.labels) out += k + "=" + v + ",";
      out += "}";
    }
    if (f.config) out += " display:" + f.config->displayName;
    out += " values:";
    const FieldValues& v = f.values;
    for (std::size_t i = 0; i < v.size(); ++i) {
      switch (v.type()) {
        case FieldValueType::kInt64:
        case FieldValueType::kTime:
          out += std::to_string(v.int64s()[i]);
          break;
        case FieldValueType::kFloat64: {
          std::uint64_t bits = 0;
          std::memcpy(&bits, &v.float64s()[i], 8);
          out += std::to_string(bits);
          break;
        }
        case FieldValueType::kBool:
          out += v.bools()[i] != 0 ? "T" : "F";
          break;
        case FieldValueType::kString:
          out += std::to_string(v.StringAt(i).size()) + ":" + std::string(v.StringAt(i));
          break;
      }
      out += ",";
    }
  }
  return out;
}

}  // namespace tarnvik::fuzz
