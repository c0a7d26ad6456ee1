// Result types shared by every module: errors travel as values, never as exceptions across
// module boundaries.
//
// An `Error` is a message text plus, optionally, the gRPC status code it must end a call
// with. Code that has no status to give leaves `grpcCode` empty; the call routing then
// answers UNKNOWN with the message. `kind` sorts failures for the callers that act on them
// differently; the module that fails names its kinds in its header. Thread-compatible value
// types.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tarnvik {

struct Error {
  std::string message;
  std::optional<int> grpcCode;  // absent: not a status of its own (becomes UNKNOWN)
  int kind = 0;                 // 0: no kind given; never shown and never sent

  Error() = default;
  explicit Error(std::string msg, std::optional<int> code = std::nullopt)
      : message(std::move(msg)), grpcCode(code) {}
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `std::unexpected(Error(...))`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace tarnvik
