/*
 * Decides from environment variables which proxy, if any, a request goes through. The raw texts
 * are read once; ProxySelector's constructor turns them into ready proxy URLs and a NoProxyList,
 * and ProxyFor then picks by scheme, asks the list, and answers with a URL or an empty string for
 * none. IPv4 and IPv6 addresses share one 16-byte form, so a single prefix comparison serves both.
 * List entries and hosts are trimmed and put in lower case before they are compared.
 */
#include "pkg/plugin/http/internal/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tarnvik::plugin::http_internal {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The result points into `text`, so it must not outlive it.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

using Address = std::array<std::uint8_t, 16>;

// An IPv4 or IPv6 address in IPv6 form; nullopt for anything else (names, zones, brackets).
std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton wants a terminated string, and `text` may be a slice of a longer one.
  const std::string s(text);
  Address out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isMappedV4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

bool isLoopback(const Address& a) {
  if (isMappedV4(a)) return a[12] == 127;
  static constexpr Address kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == kV6Loopback;
}

// Compares the first `bits` bits, byte by byte. With 108 bits, 13 whole bytes are compared and
// then the top 4 bits of the next, under the mask 0xf0. With 0 bits any two addresses match.
bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int keep = std::min(bits, 8);
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - keep));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "host:port" or "[v6]:port" split at the port's colon, as a URL's authority is. Fails for a
// text without a port, or with colons in an unbracketed host (a bare IPv6 address).
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The size test must come before the look at the next byte, as "]" may be the last one.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return port.find(':') == std::string_view::npos;
  }
  // Taking the last colon and then refusing another one before it sorts out "::1", while "host:80"
  // splits as expected. The outputs may be set even when the result is false.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return host.find(':') == std::string_view::npos;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // With no flags, percent escapes stay as written and a missing port is reported as missing, not
  // filled in. The text belongs to curl until it is copied and freed.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment(const std::function<const char*(const char*)>& getenv) {
  auto first = [&](const char* upper, const char* lowerName) -> std::string {
    for (const char* name : {upper, lowerName}) {
      const char* value = getenv(name);
      // An empty variable counts as unset, so the lower-case name still gets its turn.
      if (value != nullptr && *value != '\0') return value;
    }
    return "";
  };
  ProxyEnvironment env;
  env.httpProxy = first("HTTP_PROXY", "http_proxy");
  env.httpsProxy = first("HTTPS_PROXY", "https_proxy");
  env.noProxy = first("NO_PROXY", "no_proxy");
  // Only its presence counts, even with an empty value.
  env.cgi = getenv("REQUEST_METHOD") != nullptr;
  return env;
}

std::optional<std::string> ParseProxyUrl(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const std::string text = value.find("://") == std::string_view::npos
                               ? "http://" + std::string(value)
                               : std::string(value);
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // The flag lets curl parse schemes its build does not support; the list below decides which are
  // taken.
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string scheme = lower(urlPart(url.get(), CURLUPART_SCHEME).value_or(""));
  const std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  const char* defaultPort = nullptr;
  std::string curlScheme = scheme;
  if (scheme == "http") {
    defaultPort = "80";
  } else if (scheme == "https") {
    defaultPort = "443";
  } else if (scheme == "socks5") {
    defaultPort = "1080";
    // With "socks5h" curl passes the host name to the proxy instead of resolving it locally.
    curlScheme = "socks5h";
  } else {
    return std::nullopt;
  }
  std::string out = curlScheme + "://";
  if (const auto user = urlPart(url.get(), CURLUPART_USER)) {
    out += *user;
    if (const auto password = urlPart(url.get(), CURLUPART_PASSWORD)) out += ":" + *password;
    out += "@";
  }
  // The port is always written out, since curl would otherwise use a default of its own. An IPv6
  // host still has its brackets here, so the colon before the port is unambiguous.
  out += *host + ":" + urlPart(url.get(), CURLUPART_PORT).value_or(defaultPort);
  return out;
}

// Sorts each entry into one of three kinds: "*", address or prefix, domain. An entry that looks
// like a prefix but does not parse falls through to the later steps.
NoProxyList::NoProxyList(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = lower(trimmed(list.substr(0, comma)));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      return;
    }

    // "10.0.0.0/8", "fd00::/8"
    if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
      const auto address = parseAddress(std::string_view(entry).substr(0, slash));
      const std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      int bits = -1;
      const auto [end, ec] =
          std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
      // The `end` test refuses trailing text, as in "8x".
      if (address && ec == std::errc() && end == bitsText.data() + bitsText.size() && bits >= 0) {
        const bool v4 = isMappedV4(*address) && entry.find(':') == std::string::npos;
        if (bits <= (v4 ? 32 : 128)) {
          addresses_.push_back({*address, v4 ? bits + 96 : bits, ""});
          continue;
        }
      }
    }

    std::string_view host = entry;
    std::string_view port;
    // If the split fails, the whole entry is the host and the empty port stands for any port.
    if (std::string_view h, p; splitHostPort(entry, h, p)) {
      if (h.empty()) continue;  // ":80" names no host
      host = h;
      port = p;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (const auto address = parseAddress(host)) {
      // 128 bits, so only this very address matches.
      addresses_.push_back({*address, 128, std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    // "*.a.com" becomes ".a.com" and covers subdomains only; "a.com" is stored as ".a.com" too,
    // but also matches itself. The leading dot keeps "nota.com" from matching.
    if (host.starts_with("*.")) host.remove_prefix(1);
    const bool matchesItself = !host.starts_with('.');
    domains_.push_back({matchesItself ? "." + std::string(host) : std::string(host), matchesItself,
                        std::string(port)});
  }
}

// "localhost" and loopback addresses bypass the proxy before the list is consulted, even if it is
// empty. `hostText` must carry an IPv6 address without brackets to be seen as an address.
bool NoProxyList::Bypasses(std::string_view hostText, int port) const {
  const std::string host = lower(trimmed(hostText));
  if (host == "localhost") return true;
  const auto address = parseAddress(host);
  if (address && isLoopback(*address)) return true;
  if (all_) return true;

  const std::string portText = std::to_string(port);
  // An entry without a port fits every port; otherwise the two are compared as text.
  auto portMatches = [&](const std::string& want) { return want.empty() || want == portText; };
  if (address) {
    for (const AddressEntry& e : addresses_) {
      if (samePrefix(e.address, *address, e.prefixBits) && portMatches(e.port)) return true;
    }
  }
  for (const DomainEntry& e : domains_) {
    const bool match =
        host.ends_with(e.suffix) ||
        (e.matchesItself && std::string_view(host) == std::string_view(e.suffix).substr(1));
    if (match && portMatches(e.port)) return true;
  }
  return false;
}

// An unset variable and a value ParseProxyUrl cannot use end the same way: no proxy for that
// scheme.
ProxySelector::ProxySelector(const ProxyEnvironment& env)
    : http_(ParseProxyUrl(env.httpProxy)),
      https_(ParseProxyUrl(env.httpsProxy)),
      noProxy_(env.noProxy),
      cgi_(env.cgi) {}

Result<std::string> ProxySelector::ProxyFor(std::string_view scheme, std::string_view host,
                                            int port) const {
  const std::string s = lower(scheme);
  // Schemes other than http and https have no proxy and get the empty string.
  const std::optional<std::string>* proxy = s == "https" ? &https_ : s == "http" ? &http_ : nullptr;
  if (proxy == nullptr || !*proxy || noProxy_.Bypasses(host, port)) return std::string();
  // Under CGI a request's "Proxy" header arrives as HTTP_PROXY, so the value may come from the
  // client. Hosts on the bypass list have already returned and are not refused.
  if (s == "http" && cgi_) return Fail("refusing to use HTTP_PROXY value in CGI environment");
  return **proxy;
}

const ProxySelector& ProcessProxySelector() {
  // Built on the first call, once even with several threads; later changes to the environment are
  // not seen.
  static const ProxySelector selector(
      ReadProxyEnvironment([](const char* name) -> const char* { return std::getenv(name); }));
  return selector;
}

}  // namespace tarnvik::plugin::http_internal
