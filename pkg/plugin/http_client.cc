#include "pkg/plugin/http_client.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/plugin/http_transfer.h"
#include "pkg/plugin/http_transport.h"

namespace tarnvik::plugin {
namespace {

using http_internal::Transfer;

// Sent when no forwarded "User-Agent" names another.
constexpr const char* kUserAgent = "tarnvik-datasource/1.0";

// The client writes these from the request itself; a forwarded copy would describe another
// host or another body and corrupt the exchange, so forwarded values are dropped.
// "User-Agent" is handled apart: a forwarded one replaces ours.
constexpr std::string_view kWrittenByClient[] = {"Host", "Content-Length", "Transfer-Encoding",
                                                 "Trailer", "User-Agent"};

// Go-style quoting of the URL inside failure texts, so odd bytes stay visible.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The authority of "scheme://authority/path...", or nullopt when the URL has no "//" part.
struct Authority {
  std::size_t begin, end;
};
std::optional<Authority> authorityOf(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t begin = sep + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return Authority{begin, end};
}

// The URL with the password of its user information replaced by "***": failure texts end up
// in logs and in the query's error shown on dashboards.
std::string redacted(std::string_view url) {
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

PostFailure failure(PostStage stage, std::string_view url, std::string_view cause) {
  std::string text = "Post " + quoted(redacted(url)) + ": ";
  text += cause;
  return PostFailure{stage, Error(std::move(text))};
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Checks what curl would otherwise judge in its own words, so the failure says what is
// wrong with the URL and is filed under the right stage: a URL that cannot be read at all
// means the request could not be built; a scheme or host we cannot serve is a sending
// failure, as for any other destination that cannot be reached.
std::optional<PostFailure> checkUrl(const std::string& url) {
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return failure(PostStage::kCreate, url, "invalid control character in URL");
    }
  }
  if (url.starts_with(':')) return failure(PostStage::kCreate, url, "missing protocol scheme");

  // A scheme is a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::string scheme;
  if (!url.empty() && isAlpha(url[0])) {
    std::size_t i = 1;
    while (i < url.size() && (isAlpha(url[i]) || (url[i] >= '0' && url[i] <= '9') ||
                              url[i] == '+' || url[i] == '-' || url[i] == '.')) {
      ++i;
    }
    if (i < url.size() && url[i] == ':') scheme = url.substr(0, i);
  }
  std::ranges::transform(scheme, scheme.begin(), [](char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (scheme != "http" && scheme != "https") {
    return failure(PostStage::kSend, url, "unsupported protocol scheme " + quoted(scheme));
  }

  const auto auth = authorityOf(url);
  std::string_view host;
  if (auth && auth->begin == scheme.size() + 3) {
    host = std::string_view(url).substr(auth->begin, auth->end - auth->begin);
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
      host.remove_prefix(at + 1);
    }
  }
  if (host.empty() || host.starts_with(':')) {
    return failure(PostStage::kSend, url, "http: no Host in request URL");
  }

  CURLU* parsed = curl_url();
  if (parsed == nullptr) return failure(PostStage::kCreate, url, "out of memory");
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return failure(PostStage::kCreate, url, curl_url_strerror(code));
  return std::nullopt;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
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

struct HeaderPlan {
  curl_slist* lines = nullptr;
  std::optional<std::string> userAgent;  // nullopt: send none
  bool acceptGzip = true;
};

// The header lines of the request: basic authentication, then every forwarded header under
// its canonical name, all sorted by name with one line per value (an authentication line
// comes before a forwarded "Authorization"); then the removal of the headers curl would add
// on its own for a POST.
//
// TODO(http): refuse forwarded names that are not tokens and values with control bytes
// before anything is sent; curl writes them as they are.
HeaderPlan planHeaders(const EndpointRequest& request) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (request.basicAuth) {
    fields.emplace_back("Authorization", "Basic " + base64(request.basicAuth->username + ":" +
                                                           request.basicAuth->password));
  }
  HeaderPlan plan;
  plan.userAgent = kUserAgent;
  bool forwardedUserAgent = false;
  for (const auto& [name, value] : request.headers) {
    std::string canonical = CanonicalHeaderName(name);
    if (canonical == "User-Agent" && !forwardedUserAgent) {
      forwardedUserAgent = true;
      plan.userAgent = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    if (std::ranges::find(kWrittenByClient, canonical) != std::end(kWrittenByClient)) continue;
    fields.emplace_back(std::move(canonical), value);
  }
  std::ranges::stable_sort(fields, {},
                           [](const auto& field) -> const std::string& { return field.first; });

  auto has = [&](std::string_view name) {
    return std::ranges::any_of(fields, [&](const auto& f) { return f.first == name; });
  };
  // Compression is asked for, and undone, only when the caller has no say in it.
  plan.acceptGzip = !has("Accept-Encoding") && !has("Range");

  std::vector<std::string> lines;
  for (const auto& [name, value] : fields) {
    // curl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // POSTs get a form content type, "Accept: */*" and, for large bodies, "Expect:
  // 100-continue" from curl unless told otherwise; the endpoint must see none of them.
  for (const char* name : {"Content-Type", "Accept", "Expect"}) {
    if (!has(name)) lines.push_back(std::string(name) + ":");
  }
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(plan.lines, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(plan.lines);
      plan.lines = nullptr;
      break;
    }
    plan.lines = next;
  }
  return plan;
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
    upper = c == '-';
  }
  return out;
}

std::size_t PeakBufferedBytes(const ByteSource& body) {
  const auto* transfer = dynamic_cast<const Transfer*>(&body);
  return transfer == nullptr ? 0 : transfer->peakBuffered();
}

std::expected<EndpointResponse, PostFailure> PostEndpoint(const Context& ctx,
                                                          const EndpointRequest& request) {
  if (auto bad = checkUrl(request.url)) return std::unexpected(std::move(*bad));

  auto transfer = std::make_unique<Transfer>(ctx);
  if (!transfer->ok()) {
    return std::unexpected(failure(PostStage::kCreate, request.url, "out of memory"));
  }
  CURL* easy = transfer->easy();
  http_internal::ApplyClientSettings(easy, request.url);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // The target goes out as written: no "." or ".." segments are resolved away.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  transfer->SetBody(request.body);

  HeaderPlan plan = planHeaders(request);
  if (plan.lines == nullptr) {
    return std::unexpected(failure(PostStage::kCreate, request.url, "out of memory"));
  }
  transfer->SetHeaders(plan.lines);
  if (plan.userAgent) curl_easy_setopt(easy, CURLOPT_USERAGENT, plan.userAgent->c_str());
  if (plan.acceptGzip) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

  auto status = transfer->AwaitHeaders();
  if (!status) return std::unexpected(failure(PostStage::kSend, request.url, status.error()));
  return EndpointResponse{*status, std::move(transfer)};
}

}  // namespace tarnvik::plugin
