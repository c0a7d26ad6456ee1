#include "host/protocol/query_data_answer.h"

#include <cstdint>
#include <span>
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

struct Entry {
  const std::string* key = nullptr;
  std::string error;  // empty: not written
  std::vector<frames::FramePieces> frames;
  std::size_t valueSize = 0;  // of the DataResponse
  std::size_t entrySize = 0;  // of the map entry
};

}  // namespace

struct QueryDataAnswer::Body {
  QueryDataResponse response;  // owns the columns the frame pieces borrow
  std::vector<Entry> entries;
  std::size_t size = 0;
};

namespace {

// Writes the message into `sink`, which takes bytes that must be copied (`Copy`) and frame
// pieces that may be borrowed (`Piece`).
template <class Sink>
void writeMessage(const QueryDataAnswer::Body& body, Sink& sink) {
  auto header = [&sink](std::uint8_t tag, std::size_t length) {
    std::uint8_t buf[11];
    std::size_t n = 0;
    buf[n++] = tag;
    for (; length >= 0x80; length >>= 7) buf[n++] = static_cast<std::uint8_t>(length | 0x80);
    buf[n++] = static_cast<std::uint8_t>(length);
    sink.Copy(buf, n);
  };
  for (const Entry& e : body.entries) {
    header(kField1, e.entrySize);
    header(kField1, e.key->size());
    sink.Copy(e.key->data(), e.key->size());
    header(kField2, e.valueSize);
    for (const frames::FramePieces& frame : e.frames) {
      header(kField1, frame.size());
      for (const auto piece : frame.pieces()) sink.Piece(piece);
    }
    if (!e.error.empty()) {
      header(kField2, e.error.size());
      sink.Copy(e.error.data(), e.error.size());
    }
  }
}

class StringSink {
 public:
  explicit StringSink(std::size_t size) { out_.reserve(size); }
  void Copy(const void* data, std::size_t n) { out_.append(static_cast<const char*>(data), n); }
  void Piece(std::span<const char> piece) { out_.append(piece.data(), piece.size()); }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Copies small parts into runs, each one slice; large pieces become slices of their own that
// keep the body alive until gRPC lets go of them.
class SliceSink {
 public:
  explicit SliceSink(std::shared_ptr<const QueryDataAnswer::Body> body) : body_(std::move(body)) {}

  void Copy(const void* data, std::size_t n) { run_.append(static_cast<const char*>(data), n); }
  void Piece(std::span<const char> piece) {
    if (piece.size() < QueryDataAnswer::kBorrowAtLeast) {
      Copy(piece.data(), piece.size());
      return;
    }
    flush();
    // gRPC never writes into the slices it sends; the cast only fits its signature.
    slices_.emplace_back(const_cast<char*>(piece.data()), piece.size(), &release,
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
  body->entries.reserve(body->response.Responses.size());
  for (auto& [refId, dr] : body->response.Responses) {
    // Builders leave the refId empty; a frame that names its own query keeps that name.
    for (DataFrame& frame : dr.Frames) {
      if (frame.refId.empty()) frame.refId = refId;
    }
    auto laidOut = frames::EncodeFramePieces(dr.Frames);
    if (!laidOut) return std::unexpected(laidOut.error());
    Entry& e = body->entries.emplace_back();
    e.key = &refId;
    e.frames = std::move(*laidOut);
    // The error field is a protocol string, which the host refuses to decode unless it is
    // valid UTF-8; an endpoint's error body can be anything.
    if (dr.Error) e.error = frames::ValidUtf8(dr.Error->message);
    for (const frames::FramePieces& f : e.frames) e.valueSize += fieldSize(f.size());
    if (!e.error.empty()) e.valueSize += fieldSize(e.error.size());
    e.entrySize = fieldSize(refId.size()) + fieldSize(e.valueSize);
    body->size += fieldSize(e.entrySize);
  }
  return QueryDataAnswer(std::move(body));
}

std::size_t QueryDataAnswer::ByteSize() const { return body_ ? body_->size : 0; }

grpc::ByteBuffer QueryDataAnswer::ToByteBuffer() const {
  SliceSink sink(body_);
  if (body_) writeMessage(*body_, sink);
  return sink.Finish();
}

std::string QueryDataAnswer::SerializeAsString() const {
  StringSink sink(ByteSize());
  if (body_) writeMessage(*body_, sink);
  return sink.Take();
}

}  // namespace tarnvik::protocol
