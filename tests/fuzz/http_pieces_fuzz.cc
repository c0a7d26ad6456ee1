// The pure pieces of the endpoint client: URL parsing and the URL texts derived from it,
// proxy values and NO_PROXY matching, and the header checks and header plans.
//
// Head byte % 4 picks the piece: 0 URLs (two texts), 1 NO_PROXY (a list, a host, a port),
// 2 forwarded headers, 3 a proxy value.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/plugin/http/internal/headers.h"
#include "pkg/plugin/http/internal/proxy.h"
#include "pkg/plugin/http/internal/url.h"
#include "pkg/plugin/seams/endpoint.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnvik::fuzz {
namespace {

namespace hi = plugin::http_internal;

// ASCII letters only, so bytes of 0x80 and above never count as upper case.
bool hasUpper(std::string_view s) {
  for (const char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// Splits the rest of the input at its first NUL byte.
std::pair<std::string, std::string> two(std::string_view rest) {
  // Only the first NUL splits: "a\0b\0c" gives "a" and "b\0c". Without a NUL the second text is
  // empty, so the base is still tested alone.
  const std::size_t cut = rest.find('\0');
  if (cut == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, cut)), std::string(rest.substr(cut + 1))};
}

// A base that does not parse does not end the run at once: redaction and resolution still get it,
// and only the checks that read `parts` are skipped.
void checkUrls(Input& in) {
  const auto [base, reference] = two(in.Rest());
  const auto parts = hi::ParseUrlParts(base);
  (void)hi::WithoutUserInfo(base);
  const std::string redacted = hi::Redacted(base);
  FuzzCheck(hi::Redacted(redacted) == redacted, "redacting twice changes the text");
  if (parts) {
    FuzzCheck(!hasUpper(parts->scheme) && !hasUpper(parts->host), "parts are not lower case");
    FuzzCheck(parts->port >= 0 && parts->port <= 65535, "port out of range");  // curl takes ":0"
    FuzzCheck(hi::SameSiteOrSubdomain(*parts, *parts), "a URL is not its own site");
  }
  const auto resolved = hi::ResolveReference(base, reference);
  if (!resolved || !parts) return;
  const auto next = hi::ParseUrlParts(*resolved);
  if (!next) return;
  (void)hi::SameSiteOrSubdomain(*parts, *next);
  // The Referer for a hop from `base` to the resolved URL. An absent one satisfies every check
  // below.
  const auto referer = hi::RefererFor(base, *parts, *next);
  if (parts->scheme == "https" && next->scheme == "http") {
    FuzzCheck(!referer.has_value(), "a Referer goes from https to http");
  }
  if (referer) {
    FuzzCheck(referer->find('#') == std::string::npos, "the Referer keeps a fragment");
    // A Referer that does not parse passes here, since user information can only be looked for in
    // parsed parts.
    const auto refParts = hi::ParseUrlParts(*referer);
    FuzzCheck(!refParts || !refParts->user, "the Referer keeps user information");
  }
}

void checkNoProxy(Input& in) {
  // Two bytes cover 0 to 65535, so the port needs no range check.
  const int port = static_cast<int>(in.Byte()) << 8 | in.Byte();
  // A domain of letters and dots: never an address, so the domain rules alone decide.
  std::string host;
  // Length 1 to 12, never 0, so `front()` and `back()` below are defined. Exhausted input reads as
  // zeros and gives the host "a".
  const std::size_t hostLength = 1 + in.Byte() % 12;
  for (std::size_t i = 0; i < hostLength; ++i) host += "abcXYZ."[in.Byte() % 7];
  const std::string_view list = in.Rest();

  const hi::NoProxyList plain(list);
  (void)plain.Bypasses(std::string(list), port);
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  FuzzCheck(plain.Bypasses(host, port) == plain.Bypasses(lower, port),
            "NO_PROXY matching depends on letter case");
  // Must hold for whatever list the fuzzer wrote, the empty one included.
  FuzzCheck(plain.Bypasses("localhost", port) && plain.Bypasses("127.0.0.1", port) &&
                plain.Bypasses("::1", port),
            "loopback does not bypass the proxy");

  // Leaves out names with an empty label: "a.b" is usable, ".a", "a." and "a..b" are not.
  const bool usable = host.find_first_not_of('.') != std::string::npos && host.front() != '.' &&
                      host.find("..") == std::string::npos && host.back() != '.';
  if (usable) {
    // The host goes in with its mixed case, a space on either side and an empty entry after it,
    // then is looked up in lower case. This covers trimming and case folding, and shows that no
    // fuzzer-made entry before it hides it.
    const hi::NoProxyList withHost(std::string(list) + ", " + host + " ,");
    FuzzCheck(withHost.Bypasses(lower, port), "a listed domain does not bypass the proxy");
    FuzzCheck(withHost.Bypasses("sub." + lower, port), "a listed domain's subdomain does not");
    FuzzCheck(hi::NoProxyList(std::string(list) + ",*").Bypasses(lower, port),
              "\"*\" does not match everything");
  }
}

// The reference for header names: one or more ASCII letters, digits or the listed marks.
bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (const char ch : n) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The view ends before the literal's terminator, so a NUL byte is not found and is refused.
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validValue(std::string_view v) {
  for (const char ch : v) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and the `<
    // 0x20` test would refuse them. They are allowed, as is an empty value.
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0x7f || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

void checkHeaders(Input& in) {
  plugin::EndpointRequest request;
  const int count = in.Byte() % 6;
  // The right side of an assignment is evaluated first, so each value precedes its name in the
  // input. A repeated name overwrites the earlier entry, leaving fewer than `count` headers.
  for (int i = 0; i < count; ++i) request.headers[in.Text(12)] = in.Text(12);
  if (in.Bool()) request.basicAuth = plugin::BasicAuth{in.Text(6), in.Text(6)};
  bool valid = true;
  for (const auto& [n, v] : request.headers) valid = valid && validName(n) && validValue(v);
  const auto checked = hi::CheckForwardedHeaders(request.headers);
  FuzzCheck(checked.has_value() == valid, "header check differs from the reference");
  // Planning is only tested with headers that passed the check.
  if (!valid) return;

  hi::HopHeaderInput hop;
  hop.keepSensitive = in.Bool();
  const auto plan = hi::PlanHopHeaders(request, hop);
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    const std::string& name = plan.lines[i].first;
    // Canonical spelling is what lets the exact comparisons below suffice: a "hOST" line would
    // fail here.
    FuzzCheck(name == hi::CanonicalHeaderName(name), "a line is not in canonical form");
    // Equal neighbours are accepted, so one name may fill several lines.
    FuzzCheck(i == 0 || plan.lines[i - 1].first <= name, "lines are not sorted by name");
    for (const char* own : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
      FuzzCheck(name != own, "a header the client writes itself is forwarded");
    }
    if (!hop.keepSensitive) {
      for (const char* s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        FuzzCheck(name != s, "a credential goes to another site");
      }
    }
  }
}

void checkProxyValue(Input& in) {
  const std::string_view value = in.Rest();
  const auto proxy = hi::ParseProxyUrl(value);
  if (!proxy) return;
  FuzzCheck(proxy->starts_with("http://") || proxy->starts_with("https://") ||
                proxy->starts_with("socks5h://"),
            "a proxy text of another scheme");
  // Built only from a value that parsed; the lookup's result is dropped, so this is a run for the
  // sanitizers.
  const hi::ProxySelector selector({.httpProxy = std::string(value)});
  (void)selector.ProxyFor("http", "example.com", 80);
}

}  // namespace
}  // namespace tarnvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnvik::fuzz;
  Input in(data, size);
  // An empty input reads as 0 and checks two empty URL texts; a head byte of 6 gives 2, the
  // headers.
  switch (in.Byte() % 4) {
    case 0:
      checkUrls(in);
      break;
    case 1:
      checkNoProxy(in);
      break;
    case 2:
      checkHeaders(in);
      break;
    default:
      checkProxyValue(in);
      break;
  }
  return 0;
}
