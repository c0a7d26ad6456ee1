// URL texts as the endpoint client reads and shows them: the checks a URL must pass before
// anything is sent to it, the parts that decide proxies,
// authentication and redirects, resolution of a redirect's Location, and the forms that go
// into failure texts and the Referer header.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/records/quote.h"
#include "host/records/result.h"

namespace tarnvik::plugin::http_internal {

struct UrlParts {
  std::string scheme;               // lower case
  std::string host;                 // lower case, no brackets around an IPv6 address
  int port = 0;                     // the URL's port, else the scheme's default
  std::optional<std::string> user;  // percent-decoded
  std::string password;             // percent-decoded; "" when absent
};

// What is wrong with a URL the client is to send to, judged here rather than by curl so that
// the failure says what is wrong in our words.
struct UrlFault {
  // True when the URL cannot be read at all (a control byte, a bad port, a broken IPv6
  // address); false when it reads but names a scheme other than http and https, or no host.
  bool unreadable = false;
  std::string cause;
};
[[nodiscard]] std::optional<UrlFault> CheckUrl(const std::string& url);

// The parts of an absolute http or https URL; nullopt when curl cannot read it or the scheme
// has no default port.
[[nodiscard]] std::optional<UrlParts> ParseUrlParts(const std::string& url);

// `reference` (a Location value) resolved against `base`. Schemes other than http and https
// resolve too, so that sending then fails naming the scheme.
[[nodiscard]] Result<std::string> ResolveReference(const std::string& base,
                                                   std::string_view reference);

// `url` with its user information ("user:password@") cut out; every other byte unchanged.
[[nodiscard]] std::string WithoutUserInfo(std::string_view url);

// The URL with the password of its user information replaced by "***": failure texts end up
// in logs and in the query's error shown on dashboards.
[[nodiscard]] std::string Redacted(std::string_view url);

// True when headers meant for `initial` (credentials, cookies) may go to `dest`: the same
// host and port, or a subdomain of the host.
[[nodiscard]] bool SameSiteOrSubdomain(const UrlParts& initial, const UrlParts& dest);

// The Referer of a redirected request to `next` after `previous`: `previous` without user
// information and fragment, or nullopt from https to http, where it would leak the address of
// a protected page onto the network in clear text.
[[nodiscard]] std::optional<std::string> RefererFor(std::string_view previous,
                                                    const UrlParts& previousParts,
                                                    const UrlParts& nextParts);

}  // namespace tarnvik::plugin::http_internal
