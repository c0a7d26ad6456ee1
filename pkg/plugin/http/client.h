// The POST to the SQL endpoint over the process-wide HTTP transport.
//
// One transport and connection pool (libcurl share handle) serve every request of the
// process; each request uses a fresh easy handle over it. Proxies and trust roots come from
// the environment, read once per process (internal/proxy.h, internal/trust.h). The body is pulled
// as the reader needs it and never held whole. Thread-safe: any number of calls at once.
#pragma once

#include <cstddef>

#include "host/records/context.h"
#include "host/records/result.h"
#include "pkg/plugin/seams/byte_source.h"
#include "pkg/plugin/seams/endpoint.h"

namespace tarnvik::plugin {

// Posts `request`, bound to `ctx`, and returns once the final answer's status line and headers
// have arrived. A cancelled context aborts connecting, waiting and reading within about a
// second (body reads then fail with "context canceled"). Borrows `ctx`: it must outlive the
// returned body.
//
// Besides the forwarded headers (sorted by canonical name, after the basic authentication
// line) the request carries "Host", a "Content-Length" on every POST, our "User-Agent" unless
// a forwarded one replaces it, and "Accept-Encoding: gzip" (undone on receipt) unless
// "Accept-Encoding" or "Range" is forwarded; no Content-Type, Accept or Expect of the client's
// own. Forwarded "Host", "Content-Length", "Transfer-Encoding" and "Trailer" are not sent: the
// client writes those from the request itself. User information in the URL authenticates when
// no Authorization is sent otherwise.
//
// Redirects are followed: 301, 302 and 303 with a GET without body, 307 and 308 with the same
// POST; at most 10 requests in all. Each request after the first carries the previous URL as
// Referer (none from https to http), and the credentials, cookies and the forwarded identity
// token ("X-Id-Token") only when it goes to the first request's host and port or a subdomain of
// that host. A redirect without Location is
// the answer. The proxy, chosen from the environment (see internal/proxy.h), is chosen anew for
// every request of a chain.
//
// Failure texts are `Post "URL": cause`, URL being the last one requested, a password in it
// shown as ***. Fails with kind `kCreateRequestFailed` (endpoint.h) when the URL cannot be read
// at all (a bad port, a broken IPv6 address, a control byte), and with `kDoRequestFailed` when a
// forwarded header is malformed (`invalid header field name "NAME"`, `invalid header field value
// for "NAME"`, before anything is sent), the scheme is missing or not http/https, the host is
// missing, the proxy is refused in a CGI environment, connecting, TLS or sending fails, the
// TLS handshake takes over 10 s ("TLS handshake timeout"), the header block or one header line
// is too large (naming the limit), no socket can be opened (the system's reason), a Location
// does not parse ("failed to parse Location header ..."), the chain grows too long ("stopped
// after 10 redirects"), or `ctx` is cancelled.
[[nodiscard]] Result<EndpointResponse> PostEndpoint(const Context& ctx,
                                                    const EndpointRequest& request);

// The client as the data source's endpoint: each `Post` is a `PostEndpoint`. Holds nothing;
// every instance shares the process-wide transport.
class HttpEndpoint final : public Endpoint {
 public:
  [[nodiscard]] Result<EndpointResponse> Post(const Context& ctx,
                                              const EndpointRequest& request) override {
    return PostEndpoint(ctx, request);
  }
};

// The most bytes of `body` held in memory at once so far, for tests and benchmarks; 0 for a
// source that did not come from `PostEndpoint`.
[[nodiscard]] std::size_t PeakBufferedBytes(const ByteSource& body);

}  // namespace tarnvik::plugin
