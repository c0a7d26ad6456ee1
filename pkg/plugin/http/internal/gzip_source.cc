#include "pkg/plugin/http/internal/gzip_source.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace tarnvik::plugin::http_internal {
namespace {

constexpr const char* kUnencoding = "Error while processing content unencoding: ";

}  // namespace

bool IsGzipCoding(const std::string& contentEncoding) {
  // "x-gzip" is the older name of the same coding.
  return contentEncoding == "gzip" || contentEncoding == "x-gzip";
}

// zlib's inflate state; `ok` false when zlib could not allocate it.
struct GzipSource::Stream {
  z_stream z{};
  bool ok = false;
  // 15 window bits plus 16: the gzip wrapper only, never zlib's own or raw deflate.
  Stream() : ok(inflateInit2(&z, 15 + 16) == Z_OK) {}
  ~Stream() {
    if (ok) inflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

GzipSource::GzipSource(std::unique_ptr<ByteSource> inner)
    : inner_(std::move(inner)), stream_(std::make_unique<Stream>()) {
  if (!stream_->ok) failure_ = Error("out of memory");
}

GzipSource::~GzipSource() = default;

bool GzipSource::refill() {
  if (innerEnded_) return false;
  if (input_.empty()) input_.resize(kInputBytes);
  auto n = inner_->Read(input_.data(), input_.size());
  if (!n || *n == 0) {
    innerEnded_ = true;
    if (!n) innerFailure_ = std::move(n.error());
    return false;
  }
  inputPos_ = 0;
  inputEnd_ = *n;
  return true;
}

Result<std::size_t> GzipSource::Read(char* dst, std::size_t max) {
  if (failure_) return std::unexpected(*failure_);
  if (max == 0) return 0;
  z_stream& z = stream_->z;
  for (;;) {
    if (inputPos_ == inputEnd_ && !refill()) {
      if (innerFailure_) {
        failure_ = *innerFailure_;
      } else if (inMember_) {
        failure_ = Error(std::string(kUnencoding) + "the body ends inside its compressed stream");
      } else {
        return 0;  // empty, or every member complete
      }
      return std::unexpected(*failure_);
    }
    if (!inMember_) {
      // Whatever follows a complete member must be the next one.
      if (inflateReset(&z) != Z_OK) {
        failure_ = Error("out of memory");
        return std::unexpected(*failure_);
      }
      inMember_ = true;
    }
    z.next_in = reinterpret_cast<Bytef*>(input_.data() + inputPos_);
    z.avail_in = static_cast<uInt>(inputEnd_ - inputPos_);
    z.next_out = reinterpret_cast<Bytef*>(dst);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(max, UINT_MAX));
    const uInt room = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    inputPos_ = inputEnd_ - z.avail_in;
    const std::size_t produced = room - z.avail_out;
    if (rc == Z_STREAM_END) {
      inMember_ = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // The bytes inflated by this very call are sound (a bad trailer is found only after its
      // member's last byte is out); they go to the reader before the failure does.
      failure_ =
          Error(std::string(kUnencoding) + (z.msg != nullptr ? z.msg : "invalid compressed data"));
      if (produced > 0) return produced;
      return std::unexpected(*failure_);
    }
    if (produced > 0) return produced;
  }
}

}  // namespace tarnvik::plugin::http_internal
