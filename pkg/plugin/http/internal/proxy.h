// Proxy choice for endpoint requests, from the process environment.
//
// The client decides the proxy of every request itself and hands curl an explicit answer, so
// curl's own reading of the environment (lower-case names only, ALL_PROXY, no loopback
// exemption) never decides. Variables: HTTP_PROXY/http_proxy for http endpoints,
// HTTPS_PROXY/https_proxy for https endpoints, NO_PROXY/no_proxy for exceptions (the
// upper-case name wins when both are set), REQUEST_METHOD marking a CGI environment.
//
// Everything here is a pure function of its inputs except `ProcessProxySelector`, which reads
// the environment once, on first use. All of it is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/result.h"

namespace tarnvik::plugin::http_internal {

// The variables that decide proxies, as read from an environment.
struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is set
};

// Reads the variables through `getenv` (which returns nullptr for an unset name). An empty
// upper-case value counts as unset, so the lower-case one applies.
[[nodiscard]] ProxyEnvironment ReadProxyEnvironment(
    const std::function<const char*(const char*)>& getenv);

// A proxy variable's value as curl's CURLOPT_PROXY text, with its port always written out
// (curl would otherwise assume 1080 for every kind): http and https proxies default to 80 and
// 443, socks5 to 1080 and is handed over as "socks5h" so that the proxy resolves the
// endpoint's name. A value without a scheme is read as http. nullopt for an empty value, one
// that does not parse, or one of another scheme: such a value is ignored.
[[nodiscard]] std::optional<std::string> ParseProxyUrl(std::string_view value);

// The exception list of NO_PROXY: comma-separated entries, trimmed, compared without regard
// to letter case. "*" matches everything; an IP address or CIDR range matches addresses in
// it; "address:port" or "[v6address]:port" that address on that port only; any other entry is
// a domain that matches itself and its subdomains ("example.com"), or only its subdomains
// (".example.com", "*.example.com"), optionally followed by ":port". Entries that are empty or
// have an empty host part are skipped.
class NoProxyList {
 public:
  explicit NoProxyList(std::string_view list);

  // True when a request to `host` (no brackets around an IPv6 address) on `port` must
  // connect directly. "localhost" and loopback addresses always do.
  [[nodiscard]] bool Bypasses(std::string_view host, int port) const;

 private:
  // Addresses are kept in IPv6 form, IPv4 ones mapped (::ffff:a.b.c.d).
  using Address = std::array<std::uint8_t, 16>;
  struct AddressEntry {
    Address address;
    int prefixBits;    // 128 for a single address
    std::string port;  // "" matches any port
  };
  struct DomainEntry {
    std::string suffix;  // always starts with "."
    bool matchesItself;  // false for ".example.com" and "*.example.com"
    std::string port;
  };

  bool all_ = false;
  std::vector<AddressEntry> addresses_;
  std::vector<DomainEntry> domains_;
};

// The proxy choice for requests, fixed at construction.
class ProxySelector {
 public:
  explicit ProxySelector(const ProxyEnvironment& env);

  // The CURLOPT_PROXY text for a request to `scheme`://`host`:`port` ("" connects directly),
  // or the error "refusing to use HTTP_PROXY value in CGI environment" for an http request
  // that would go through a proxy while REQUEST_METHOD is set: in a CGI program HTTP_PROXY can
  // come from a client's "Proxy" header.
  [[nodiscard]] Result<std::string> ProxyFor(std::string_view scheme, std::string_view host,
                                             int port) const;

 private:
  std::optional<std::string> http_;
  std::optional<std::string> https_;
  NoProxyList noProxy_;
  bool cgi_;
};

// The selector of this process, built from the environment at its first use.
[[nodiscard]] const ProxySelector& ProcessProxySelector();

}  // namespace tarnvik::plugin::http_internal
