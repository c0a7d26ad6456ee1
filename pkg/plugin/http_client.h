// The POST to the SQL endpoint over the process-wide HTTP transport.
//
// One transport and connection pool (libcurl share handle) serve every request of the
// process; each call uses a fresh easy handle over it. The body is pulled as the reader
// needs it and never held whole. Thread-safe: any number of calls at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/records/context.h"
#include "host/records/records.h"
#include "pkg/plugin/byte_source.h"

namespace tarnvik::plugin {

struct BasicAuth {
  std::string username;
  std::string password;
};

struct EndpointRequest {
  std::string url;                     // sent unchanged
  std::string body;                    // the SQL text, byte for byte
  std::optional<BasicAuth> basicAuth;  // only when authentication is switched on
  StringMap headers;                   // forwarded, as received; sent under canonical names
};

// An answer whose headers have arrived. `body` reads the rest; destroying it closes the
// body (and returns the connection to the pool only when it was read to its end).
struct EndpointResponse {
  int status = 0;
  std::unique_ptr<ByteSource> body;
};

enum class PostStage { kCreate, kSend };

struct PostFailure {
  PostStage stage;  // kCreate: the request could not be built; kSend: sending failed
  Error error;      // `Post "URL": cause`, a password in the URL shown as ***
};

// Posts `request`, bound to `ctx`: a cancelled context aborts connecting, waiting and
// reading within about a second (body reads then fail).
[[nodiscard]] std::expected<EndpointResponse, PostFailure> PostEndpoint(
    const Context& ctx, const EndpointRequest& request);

// "Content-type" -> "Content-Type": first letter and each letter after "-" upper case,
// all others lower case.
[[nodiscard]] std::string CanonicalHeaderName(std::string_view name);

}  // namespace tarnvik::plugin
