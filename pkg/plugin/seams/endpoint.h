// The SQL endpoint as the data source sees it: post a request, get the answer's status and its
// body as a pull source. The HTTP client implements it (http/client.h) and `main` hands that
// to the data source; tests hand it a canned one (testing/fake_endpoint.h).
//
// Implementations are thread-safe: the workers of every request post at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/records/context.h"
#include "host/records/records.h"
#include "host/records/result.h"
#include "pkg/plugin/seams/byte_source.h"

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
// body (and may let the connection serve another request only when it was read to its end).
struct EndpointResponse {
  int status = 0;
  std::unique_ptr<ByteSource> body;
};

// `Error::kind` of a failed `Post`: the request could not be built at all (a URL that cannot
// be read), or it could not be sent or answered (every other failure; 0, the default, so a
// plain `Fail` is one of these).
inline constexpr int kCreateRequestFailed = 1;
inline constexpr int kDoRequestFailed = 0;

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Posts `request`, bound to `ctx`, and returns once the final answer's status and headers
  // have arrived. A cancelled `ctx` ends the wait, and later body reads, with a failure.
  // Borrows `ctx`: it must outlive the returned body.
  [[nodiscard]] virtual Result<EndpointResponse> Post(const Context& ctx,
                                                      const EndpointRequest& request) = 0;
};

}  // namespace tarnvik::plugin
