// The gzip stage of a body: reads an answer sent with "Content-Encoding: gzip" from `inner`
// (the bytes as they came off the connection) and hands out the inflated bytes.
//
// The body is a series of gzip members (a server that compresses each part as it flushes it
// sends several); each is inflated in turn, and the body ends cleanly only at a member's end
// or when it is empty. Inflation runs only as fast as the reader takes the bytes: a few
// kilobytes on the wire may stand for gigabytes, so at most `kInputBytes` of compressed input
// are held and nothing is inflated ahead of a read.
//
// Failures: a read failure of `inner` (after everything received before it is inflated and
// handed out), a malformed member or trailer, or a body that ends inside a member. Every byte
// inflated before a failure reaches the reader first; the failure comes with the next read
// and repeats on every later one.
//
// Owns `inner`. Not thread-safe: one reader pulls from it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "host/records/result.h"
#include "pkg/plugin/seams/byte_source.h"

namespace tarnvik::plugin::http_internal {

// The content coding (lower case) that the gzip stage undoes; any other is read as it stands.
[[nodiscard]] bool IsGzipCoding(const std::string& contentEncoding);

class GzipSource final : public ByteSource {
 public:
  // Compressed bytes read from `inner` at a time.
  static constexpr std::size_t kInputBytes = 16 * 1024;

  explicit GzipSource(std::unique_ptr<ByteSource> inner);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  Result<std::size_t> Read(char* dst, std::size_t max) override;

  [[nodiscard]] const ByteSource& inner() const { return *inner_; }
  // Compressed bytes held at most, for the client's bound on buffered bytes.
  [[nodiscard]] std::size_t inputCapacity() const { return input_.size(); }

 private:
  struct Stream;
  // Fetches more compressed bytes once every held one is used. False when `inner` has ended
  // or failed (`innerFailure_` then tells which).
  bool refill();

  std::unique_ptr<ByteSource> inner_;
  std::unique_ptr<Stream> stream_;
  std::string input_;  // compressed bytes from `inner`: [inputPos_, inputEnd_) not yet used
  std::size_t inputPos_ = 0;
  std::size_t inputEnd_ = 0;
  bool innerEnded_ = false;
  std::optional<Error> innerFailure_;
  bool inMember_ = false;         // a member has begun and not yet ended
  std::optional<Error> failure_;  // final: every later read returns it
};

}  // namespace tarnvik::plugin::http_internal
