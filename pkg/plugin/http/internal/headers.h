// The header lines of each request the endpoint client sends (the first one and every
// redirected one), and the check of forwarded headers before anything is sent.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/records.h"
#include "host/records/result.h"
#include "pkg/plugin/seams/endpoint.h"

namespace tarnvik::plugin::http_internal {

// Sent when no forwarded "User-Agent" names another.
inline constexpr const char* kUserAgent = "tarnvik-datasource/1.0";

// "Content-type" -> "Content-Type": first letter and each letter after "-" upper case,
// all others lower case.
[[nodiscard]] std::string CanonicalHeaderName(std::string_view name);

// Fails when a forwarded header could not be written as it is: an empty name, a name byte
// that is not a token character, or a value byte that is a control character other than TAB.
// curl would write such bytes as they are, letting a header value carry extra header lines or
// a whole second request. Texts: `invalid header field name "NAME"`,
// `invalid header field value for "NAME"` (NAME in canonical form, escaped).
[[nodiscard]] Result<void> CheckForwardedHeaders(const StringMap& headers);

// What differs from one request of a redirect chain to the next.
struct HopHeaderInput {
  // Whether "Authorization", "Www-Authenticate", "Cookie", "Cookie2" and "X-Id-Token"
  // (forwarded, or from the settings' basic authentication) go along to this request's host.
  bool keepSensitive = true;
  // User information of this request's URL: basic authentication when no Authorization
  // header is sent otherwise.
  std::optional<BasicAuth> urlUser;
  // Replaces a forwarded Referer on a redirected request; nullopt with `dropReferer` sends
  // none.
  std::optional<std::string> referer;
  bool dropReferer = false;
};

struct HopHeaders {
  // (name, value) in the order sent: sorted by canonical name, one line per value, the
  // settings' authentication before a forwarded Authorization.
  std::vector<std::pair<std::string, std::string>> lines;
  std::optional<std::string> userAgent;  // nullopt: send none
  bool acceptGzip = true;  // ask for gzip and undo it; off when the caller has a say in it
};

[[nodiscard]] HopHeaders PlanHopHeaders(const EndpointRequest& request, const HopHeaderInput& hop);

}  // namespace tarnvik::plugin::http_internal
