/*
 * Checks, splits, resolves and trims URL text, partly through libcurl's URL parser and partly by
 * plain string search. The parser supplies normalised parts and resolved references, and the two
 * comparison functions at the end expect parts in that normalised form: lower case, no IPv6
 * brackets, default port filled in. The functions that cut credentials work on the raw text, so
 * they need no successful parse and leave the rest of the URL byte for byte as it was. Nothing is
 * shared between calls; each parser handle lives only as long as the function that made it.
 */
#include "pkg/plugin/http/internal/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace tarnvik::plugin::http_internal {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Copies the text and releases curl's allocation, so callers never own curl memory. A part the URL
// lacks and a failed look-up both come back as nullopt.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Folds ASCII letters only, whatever the locale, and keeps the length; `CheckUrl` relies on that
// when it uses the lowered scheme's size as an offset into the original URL.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

bool isSchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The authority of "scheme://authority/path...", or nullopt when the URL has no "//" part.
// curl also reads "http:/host" and "http:///host" as "http://host", so the authority starts
// after every slash that follows the scheme: a password in such a URL must be cut as well.
struct Authority {
  std::size_t begin, end;
};
// For "http:/u:p@h/x" the colon is at 4, the slash run ends at 6 and the next "/" is at 11, giving
// the range [6, 11), "u:p@h". Without a path, query or fragment the range runs to the end of the
// text.
std::optional<Authority> authorityOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= url.size() ||
      url[colon + 1] != '/' || !std::ranges::all_of(url.substr(0, colon), isSchemeByte)) {
    return std::nullopt;
  }
  std::size_t begin = colon + 1;
  while (begin < url.size() && url[begin] == '/') ++begin;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return Authority{begin, end};
}

// Takes IPv6 without brackets, as `ParseUrlParts` leaves it; `inet_pton` refuses the bracketed
// form. The buffer's 16 bytes fit the larger of the two address kinds.
bool isAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The checks run from cheap text tests to curl's full parse, and the first that fails decides the
// message; nullopt means the URL passed them all.
std::optional<UrlFault> CheckUrl(const std::string& url) {
  for (const char ch : url) {
    // Where `char` is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return UrlFault{true, "invalid control character in URL"};
  }
  if (url.starts_with(':')) return UrlFault{true, "missing protocol scheme"};

  // A scheme is a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::string scheme;
  if (!url.empty() && isAlpha(url[0])) {
    std::size_t i = 1;
    while (i < url.size() && isSchemeByte(url[i])) ++i;
    // Stays empty unless a colon ends the run, so "example.com/x" is reported with an empty
    // scheme, while "localhost:80" is reported with scheme "localhost".
    if (i < url.size() && url[i] == ':') scheme = lower(url.substr(0, i));
  }
  if (scheme != "http" && scheme != "https") {
    return UrlFault{false, "unsupported protocol scheme " + QuoteText(scheme)};
  }

  std::string_view host;
  if (std::string_view(url).substr(scheme.size()).starts_with("://")) {
    host = std::string_view(url).substr(scheme.size() + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    // The last "@" ends the user info, so one inside a password is not taken for the start of the
    // host.
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
      host.remove_prefix(at + 1);
    }
  }
  if (host.empty() || host.starts_with(':')) return UrlFault{false, "http: no Host in request URL"};

  const UrlHandle parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return UrlFault{true, "out of memory"};
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (code != CURLUE_OK) return UrlFault{true, curl_url_strerror(code)};
  return std::nullopt;
}

std::optional<UrlParts> ParseUrlParts(const std::string& url) {
  const UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = lower(part(handle.get(), CURLUPART_SCHEME).value_or(""));
  std::string host = lower(part(handle.get(), CURLUPART_HOST).value_or(""));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  parts.host = std::move(host);
  const std::string port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), parts.port);
  // The whole text must be a number that fits `parts.port`; an empty port fails here too.
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  // Credentials are percent-decoded. `user` stays nullopt when the URL names none, whereas a
  // missing password becomes "".
  parts.user = part(handle.get(), CURLUPART_USER, CURLU_URLDECODE);
  parts.password = part(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  return parts;
}

// Setting a URL on a handle that already holds one makes curl resolve it against the first, so
// `base` must be set before `ref`. A target with a scheme curl does not support still resolves.
Result<std::string> ResolveReference(const std::string& base, std::string_view reference) {
  const std::string ref(reference);
  // curl resolves a bare fragment against the base's directory; it belongs to the base itself.
  if (ref.starts_with('#')) return base.substr(0, base.find('#')) + ref;
  const UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle) return Fail("out of memory");
  if (const CURLUcode code =
          curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS);
      code != CURLUE_OK) {
    return Fail(curl_url_strerror(code));
  }
  // Spaces and other bytes a browser would escape are escaped, as a browser following the
  // redirect would.
  const CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, ref.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (code != CURLUE_OK) return Fail(curl_url_strerror(code));
  auto out = part(handle.get(), CURLUPART_URL);
  if (!out) return Fail("out of memory");
  return *out;
}

std::string WithoutUserInfo(std::string_view url) {
  const auto auth = authorityOf(url);
  if (!auth) return std::string(url);
  const std::size_t at = url.substr(auth->begin, auth->end - auth->begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth->begin)) + std::string(url.substr(auth->begin + at + 1));
}

std::string Redacted(std::string_view url) {
  const auto auth = authorityOf(url);
  if (!auth) return std::string(url);
  const std::string_view authority = url.substr(auth->begin, auth->end - auth->begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth->begin + colon + 1));
  out += "***";
  out += url.substr(auth->begin + at);
  return out;
}

// Ports are compared only when the hosts are equal. For "api.example.com" under "example.com" the
// byte at 15 - 11 - 1 = 3 must be a dot, which keeps "badexample.com" from matching.
bool SameSiteOrSubdomain(const UrlParts& initial, const UrlParts& dest) {
  if (dest.host == initial.host) return dest.port == initial.port;
  // Addresses have no subdomains; "2.3.4" is no parent of "1.2.3.4".
  if (initial.host.empty() || isAddress(dest.host) || isAddress(initial.host)) return false;
  return dest.host.size() > initial.host.size() + 1 && dest.host.ends_with(initial.host) &&
         dest.host[dest.host.size() - initial.host.size() - 1] == '.';
}

// Gives no referer when going from https to http; otherwise the previous URL without user info and
// fragment. With no "#", `find` returns npos and `min` keeps the full length.
std::optional<std::string> RefererFor(std::string_view previous, const UrlParts& previousParts,
                                      const UrlParts& nextParts) {
  if (previousParts.scheme == "https" && nextParts.scheme == "http") return std::nullopt;
  std::string referer = WithoutUserInfo(previous);
  referer.resize(std::min(referer.size(), referer.find('#')));
  return referer;
}

}  // namespace tarnvik::plugin::http_internal
