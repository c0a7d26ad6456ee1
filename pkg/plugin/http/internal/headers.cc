/*
 * Checks forwarded headers and lays out the header lines for one request of a redirect chain.
 * PlanHopHeaders first brings each forwarded name into canonical form and then compares it with
 * lists spelled the same way, which makes every rule for dropping a field independent of case. It
 * does not look at the bytes of names or values, so CheckForwardedHeaders has to pass on the same
 * headers beforehand.
 */
#include "pkg/plugin/http/internal/headers.h"

#include <algorithm>
#include <string_view>

#include "pkg/plugin/http/internal/url.h"

namespace tarnvik::plugin::http_internal {
namespace {

// The client writes these from the request itself; a forwarded copy would describe another
// host or another body and corrupt the exchange, so forwarded values are dropped.
// "User-Agent" is handled apart: a forwarded one replaces ours.
constexpr std::string_view kWrittenByClient[] = {"Host", "Content-Length", "Transfer-Encoding",
                                                 "Trailer", "User-Agent"};

// Credentials, cookies and Grafana's forwarded identity token: meant for one site only.
constexpr std::string_view kSensitive[] = {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                                           "X-Id-Token"};

// Plain ranges keep the locale out of it; NUL and bytes from 0x80 up are refused.
bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per group of three bytes, a started group included: 10 bytes give (10 + 2) / 3
  // * 4 = 16.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an input shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be sign-extended and spoil the bits of its
    // neighbours.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three characters and "=".
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string basic(const BasicAuth& auth) {
  return "Basic " + base64(auth.username + ":" + auth.password);
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Any byte other than "-" uses up the flag, even one without case: "1st-try" becomes
    // "1st-Try".
    upper = c == '-';
  }
  return out;
}

Result<void> CheckForwardedHeaders(const StringMap& headers) {
  for (const auto& [name, value] : headers) {
    // all_of holds for an empty name, hence the separate test.
    const bool nameOk = !name.empty() && std::ranges::all_of(name, [](char c) {
      return isTokenByte(static_cast<unsigned char>(c));
    });
    if (!nameOk) return Fail("invalid header field name " + QuoteText(CanonicalHeaderName(name)));
    const bool valueOk = std::ranges::none_of(value, [](char ch) {
      // As a signed char, a UTF-8 byte would be negative and count as a control character below.
      const auto c = static_cast<unsigned char>(ch);
      return (c < 0x20 && c != '\t') || c == 0x7f;
    });
    if (!valueOk) {
      // Names the field but leaves its value out, which may be a credential.
      return Fail("invalid header field value for " + QuoteText(CanonicalHeaderName(name)));
    }
  }
  return {};
}

HopHeaders PlanHopHeaders(const EndpointRequest& request, const HopHeaderInput& hop) {
  auto sensitive = [](std::string_view name) {
    return std::ranges::find(kSensitive, name) != std::end(kSensitive);
  };

  std::vector<std::pair<std::string, std::string>> fields;
  // Added before the forwarded fields; the stable sort below relies on this to keep the settings'
  // line first.
  if (request.basicAuth && hop.keepSensitive) {
    fields.emplace_back("Authorization", basic(*request.basicAuth));
  }
  HopHeaders plan;
  plan.userAgent = kUserAgent;
  bool forwardedUserAgent = false;
  for (const auto& [name, value] : request.headers) {
    std::string canonical = CanonicalHeaderName(name);
    // The first forwarded agent wins, and an empty one means sending none. The field itself is
    // dropped just below with the others in `kWrittenByClient`.
    if (canonical == "User-Agent" && !forwardedUserAgent) {
      forwardedUserAgent = true;
      plan.userAgent = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    if (std::ranges::find(kWrittenByClient, canonical) != std::end(kWrittenByClient)) continue;
    if (!hop.keepSensitive && sensitive(canonical)) continue;
    if ((hop.referer || hop.dropReferer) && canonical == "Referer") continue;
    fields.emplace_back(std::move(canonical), value);
  }
  auto has = [&](std::string_view name) {
    return std::ranges::any_of(fields, [&](const auto& f) { return f.first == name; });
  };
  // Looks at the fields that were kept: a forwarded Authorization dropped for another host does
  // not stop the URL's own user information from being used.
  if (hop.urlUser && !has("Authorization"))
    fields.emplace_back("Authorization", basic(*hop.urlUser));
  if (hop.referer) fields.emplace_back("Referer", *hop.referer);
  std::ranges::stable_sort(fields, {},
                           [](const auto& field) -> const std::string& { return field.first; });

  // Must run before `fields` is moved away. A Range counts bytes of the encoded form, so asking
  // for gzip would change what it selects.
  plan.acceptGzip = !has("Accept-Encoding") && !has("Range");
  plan.lines = std::move(fields);
  return plan;
}

}  // namespace tarnvik::plugin::http_internal
