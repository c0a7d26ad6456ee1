#include "host/protocol/query_data_answer.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/frames/frames.h"
#include "host/frames/json_writer.h"

namespace tarnvik::protocol {
namespace {

// Tags of the length-delimited fields written here: (field number << 3) | 2.
constexpr std::uint8_t kField1 = 0x0A;  // responses entry; map key; DataResponse.frames
constexpr std::uint8_t kField2 = 0x12;  // map value; DataResponse.error

std::size_t varintSize(std::size_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// A length-delimited field: tag, length, then `length` bytes.
std::size_t fieldSize(std::size_t length) { return 1 + varintSize(length) + length; }

// Bytes of the message that are copied rather than borrowed, in blocks of `kRunBytes` that
// fill one after another. Runs are never moved once made, so parts may point into them.
constexpr std::size_t kRunBytes = std::size_t{256} << 10;
// Answers that copied at least this much (many small frames: their records, freed as they were
// copied, were about as large) return the allocator's free pages to the system once freed;
// answers of large columns copy little and keep malloc's pages for the next call.
constexpr std::size_t kTrimAfter = std::size_t{32} << 20;

}  // namespace
}  // namespace tarnvik::protocol

// gperftools' tcmalloc, when the process runs on it (the plugin does, for its profiler); not
// linked here, so that whatever links this library keeps its own allocator.
extern "C" [[gnu::weak]] void MallocExtension_ReleaseFreeMemory();

namespace tarnvik::protocol {
namespace {

void ReleaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

}  // namespace

// The message as parts in order: copied bytes, in runs the body owns, and frame pieces
// borrowed from the response's columns (or from the pieces kept with them). A frame whose
// pieces are all copied leaves nothing behind: its records and pieces are freed as soon as it
// is laid out, so an answer of many small frames (one per series) holds about its own bytes,
// not its frames' records and a copy of their metadata as well.
struct QueryDataAnswer::Body {
  // Declared first, so it runs once every other member is freed.
  struct Trim {
    std::size_t bytes = 0;
    // The allocator keeps what a large answer freed (its frames' records, many small blocks)
    // at the process's peak; handing its free pages back bounds what a process holds after a
    // call of many series to what it holds after any other: column memory, whose caches are
    // bounded.
    ~Trim() {
      if (bytes >= kTrimAfter) ReleaseFreeMemory();
    }
  } trim;
  QueryDataResponse response;             // owns the columns the borrowed pieces point into
  std::vector<frames::FramePieces> kept;  // the laid-out frames that lend pieces
  std::vector<std::unique_ptr<char[]>> runs;
  std::size_t runUsed = kRunBytes;  // of runs.back()
  std::vector<std::span<const char>> parts;
  std::size_t size = 0;

  void Copy(const void* data, std::size_t n, std::vector<std::span<const char>>& to) {
    const char* from = static_cast<const char*>(data);
    while (n > 0) {
      if (runUsed == kRunBytes) {
        runs.push_back(std::make_unique_for_overwrite<char[]>(kRunBytes));
        runUsed = 0;
      }
      const std::size_t take = std::min(n, kRunBytes - runUsed);
      char* at = runs.back().get() + runUsed;
      std::memcpy(at, from, take);
      runUsed += take;
      // Bytes that follow the previous part in the same run extend it (borrowed pieces never
      // lie in a run).
      const char* run = runs.back().get();
      if (!to.empty() && to.back().data() >= run && to.back().data() + to.back().size() == at) {
        to.back() = {to.back().data(), to.back().size() + take};
      } else {
        to.emplace_back(at, take);
      }
      from += take;
      n -= take;
    }
  }
  void Header(std::uint8_t tag, std::size_t length, std::vector<std::span<const char>>& to) {
    std::uint8_t buf[11];
    std::size_t n = 0;
    buf[n++] = tag;
    for (; length >= 0x80; length >>= 7) buf[n++] = static_cast<std::uint8_t>(length | 0x80);
    buf[n++] = static_cast<std::uint8_t>(length);
    Copy(buf, n, to);
  }
};

namespace {

// Gives gRPC the message's parts: the small ones (headers between runs) copied into slices of
// its own, every other one borrowed, keeping the body alive until gRPC lets go of it.
class SliceSink {
 public:
  explicit SliceSink(std::shared_ptr<const QueryDataAnswer::Body> body) : body_(std::move(body)) {}

  void Part(std::span<const char> part) {
    if (part.size() < QueryDataAnswer::kBorrowAtLeast) {
      run_.append(part.data(), part.size());
      if (run_.size() >= kRunBytes) flush();
      return;
    }
    flush();
    // gRPC never writes into the slices it sends; the cast only fits its signature.
    slices_.emplace_back(const_cast<char*>(part.data()), part.size(), &release,
                         new std::shared_ptr<const QueryDataAnswer::Body>(body_));
  }
  grpc::ByteBuffer Finish() {
    flush();
    if (slices_.empty()) slices_.emplace_back();  // the empty message
    return grpc::ByteBuffer(slices_.data(), slices_.size());
  }

 private:
  static void release(void* owner) {
    delete static_cast<std::shared_ptr<const QueryDataAnswer::Body>*>(owner);
  }
  void flush() {
    if (run_.empty()) return;
    slices_.emplace_back(run_.data(), run_.size());  // copies
    run_.clear();
  }

  std::shared_ptr<const QueryDataAnswer::Body> body_;
  std::string run_;
  std::vector<grpc::Slice> slices_;
};

}  // namespace

Result<QueryDataAnswer> QueryDataAnswer::FromResponse(QueryDataResponse response) {
  auto body = std::make_shared<Body>();
  body->response = std::move(response);
  std::vector<std::span<const char>> value;  // one entry's DataResponse
  for (auto& [refId, dr] : body->response.Responses) {
    // Builders leave the refId empty; a frame that names its own query keeps that name.
    for (DataFrame& frame : dr.Frames) {
      if (frame.refId.empty()) frame.refId = refId;
    }
    value.clear();
    std::size_t valueSize = 0;
    auto laidOut = frames::ForEachFramePieces(dr.Frames, [&](std::size_t i, frames::FramePieces f) {
      body->Header(kField1, f.size(), value);
      valueSize += fieldSize(f.size());
      bool lends = false;
      for (const auto piece : f.pieces()) {
        if (piece.size() < kBorrowAtLeast) {
          body->Copy(piece.data(), piece.size(), value);
        } else {
          value.push_back(piece);
          lends = true;
        }
      }
      if (lends) {
        body->kept.push_back(std::move(f));
      } else {
        dr.Frames[i] = DataFrame();  // every byte of it is in the runs now
      }
    });
    if (!laidOut) return std::unexpected(laidOut.error());
    // The error field is a protocol string, which the host refuses to decode unless it is
    // valid UTF-8; an endpoint's error body can be anything.
    if (dr.Error) {
      const std::string error = frames::ValidUtf8(dr.Error->message);
      if (!error.empty()) {
        body->Header(kField2, error.size(), value);
        body->Copy(error.data(), error.size(), value);
        valueSize += fieldSize(error.size());
      }
    }
    const std::size_t entrySize = fieldSize(refId.size()) + fieldSize(valueSize);
    body->Header(kField1, entrySize, body->parts);
    body->Header(kField1, refId.size(), body->parts);
    body->Copy(refId.data(), refId.size(), body->parts);
    body->Header(kField2, valueSize, body->parts);
    body->parts.insert(body->parts.end(), value.begin(), value.end());
    body->size += fieldSize(entrySize);
  }
  body->trim.bytes = body->runs.size() * kRunBytes;
  return QueryDataAnswer(std::move(body));
}

std::size_t QueryDataAnswer::ByteSize() const { return body_ ? body_->size : 0; }

grpc::ByteBuffer QueryDataAnswer::ToByteBuffer() const {
  SliceSink sink(body_);
  if (body_) {
    for (const auto part : body_->parts) sink.Part(part);
  }
  return sink.Finish();
}

std::string QueryDataAnswer::SerializeAsString() const {
  std::string out;
  out.reserve(ByteSize());
  if (body_) {
    for (const auto part : body_->parts) out.append(part.data(), part.size());
  }
  return out;
}

}  // namespace tarnvik::protocol
