// The `QueryData` answer as it goes on the wire, without copying the frames.
//
// The protocol's `QueryDataResponse` message is written by hand here rather than by protobuf,
// so that each frame's column values reach gRPC where the builders left them: as slices that
// point into the columns, between small copied slices for tags, lengths and Arrow metadata.
// Large column values are never copied between the builders and the socket. A frame whose
// pieces are all small (a series of a few rows) is copied once, as it is laid out, into runs
// the answer owns, and its records are freed then: an answer of many such frames holds its
// message's bytes about once. Once an answer that copied 32 MiB or more is freed, the
// allocator's free pages go back to the system.
//
// The bytes are exactly what protobuf writes for the message `ResponseToWire` makes from the
// same response, with the map's entries in ascending key order (protobuf's deterministic
// order): field 1 once per refId holding a map entry (key, then value, both always present);
// each value a `DataResponse` with field 1 once per frame (its Arrow file) and field 2, the
// error text, when it is not empty.
//
// An answer owns the response it was made from; the slices it hands out share that ownership,
// so gRPC may still be sending them after the answer is gone. Copies share one response.
// Immutable once made; thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/serialization_traits.h>

#include <cstddef>
#include <memory>
#include <string>

#include "host/records/records.h"
#include "host/records/result.h"

namespace tarnvik::protocol {

class QueryDataAnswer {
 public:
  // Pieces of a frame shorter than this are copied into the message's own slices: below it, a
  // slice of its own costs more than the copy.
  static constexpr std::size_t kBorrowAtLeast = 16 * 1024;

  QueryDataAnswer() = default;  // the empty message

  // Takes `response` over and prepares its answer: fills the refId of every frame that has none
  // with its entry's key, lays every frame out as an Arrow file, and replaces error texts that
  // are not valid UTF-8 as `ResponseToWire` does. Fails as `ResponseToWire` does: with the
  // first frame that cannot be encoded, in key order, and no answer at all.
  [[nodiscard]] static Result<QueryDataAnswer> FromResponse(QueryDataResponse response);

  // Length of the message in bytes.
  [[nodiscard]] std::size_t ByteSize() const;
  // The message as gRPC slices, borrowing the frames' large pieces.
  [[nodiscard]] grpc::ByteBuffer ToByteBuffer() const;
  // The message in one string (a copy of everything).
  [[nodiscard]] std::string SerializeAsString() const;

  struct Body;  // the response and the message's parts

 private:
  explicit QueryDataAnswer(std::shared_ptr<const Body> body) : body_(std::move(body)) {}
  std::shared_ptr<const Body> body_;
};

}  // namespace tarnvik::protocol

// Lets a gRPC method answer with a `QueryDataAnswer` in place of a protobuf message.
template <>
class grpc::SerializationTraits<tarnvik::protocol::QueryDataAnswer> {
 public:
  static grpc::Status Serialize(const tarnvik::protocol::QueryDataAnswer& answer,
                                grpc::ByteBuffer* buffer, bool* ownBuffer) {
    grpc::ByteBuffer made = answer.ToByteBuffer();
    buffer->Swap(&made);
    *ownBuffer = true;
    return grpc::Status::OK;
  }
  // Answers are only ever sent.
  static grpc::Status Deserialize(grpc::ByteBuffer*, tarnvik::protocol::QueryDataAnswer*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "a QueryData answer is not read");
  }
};
