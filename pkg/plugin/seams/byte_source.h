// A pull source of bytes: the body of an endpoint answer, or a canned buffer in tests.
//
// Not thread-safe: one reader pulls from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/records/result.h"

namespace tarnvik::plugin {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `max` bytes into `dst`. Returns the count read, 0 only at the end of the
  // body, or the read failure (a transfer error, cancellation).
  [[nodiscard]] virtual Result<std::size_t> Read(char* dst, std::size_t max) = 0;

  // Hands over the next bytes without copying them, when the source holds them unread in a
  // buffer of its own: swaps that buffer with `block`, whose memory (its contents are dropped)
  // then serves the source's later bytes. The bytes come in order, as the next `Read` would
  // have returned them. False, leaving `block` as it was, when there are none to hand over so
  // (the default); `Read` then serves whatever follows.
  virtual bool TakeHeld(std::string& block) {
    static_cast<void>(block);
    return false;
  }
};

// Serves a fixed text, `piece` bytes at a time at most (to exercise readers that must resume
// across arbitrary boundaries).
class StringByteSource final : public ByteSource {
 public:
  explicit StringByteSource(std::string data, std::size_t piece = 65536)
      : data_(std::move(data)), piece_(piece == 0 ? 1 : piece) {}
  Result<std::size_t> Read(char* dst, std::size_t max) override;

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace tarnvik::plugin
