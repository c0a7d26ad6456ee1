#include "pkg/plugin/http/client.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/plugin/http/internal/gzip_source.h"
#include "pkg/plugin/http/internal/headers.h"
#include "pkg/plugin/http/internal/proxy.h"
#include "pkg/plugin/http/internal/transfer.h"
#include "pkg/plugin/http/internal/transport.h"
#include "pkg/plugin/http/internal/url.h"

namespace tarnvik::plugin {
namespace {

using namespace http_internal;

// Requests in one redirect chain, the first included.
constexpr int kMaxRequests = 10;
// A redirect's body is read to its end, so that its connection can be reused, only when it
// ends within this many bytes; a longer one is not worth the wait.
constexpr std::size_t kRedirectBodySlurp = 2048;

// Whether a failure means the request could not be built at all, or could not be sent.
enum class Stage { kCreate, kSend };

Error failure(Stage stage, std::string_view url, std::string_view cause) {
  std::string text = "Post " + QuoteText(Redacted(url)) + ": ";
  text += cause;
  Error error(std::move(text));
  if (stage == Stage::kCreate) error.kind = kCreateRequestFailed;
  return error;
}

// A URL that cannot be read at all means the request could not be built (`unreadable`); a
// scheme or host we cannot serve is a sending failure, as for any other destination that
// cannot be reached.
Result<void> checkUrl(const std::string& url, Stage unreadable) {
  if (auto fault = CheckUrl(url)) {
    return std::unexpected(
        failure(fault->unreadable ? unreadable : Stage::kSend, url, fault->cause));
  }
  return {};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The plan's lines in curl's form, plus the removal of the headers curl would add on its own
// for a POST: a form content type, "Accept: */*" and, for large bodies, "Expect:
// 100-continue"; the endpoint must see none of them. Null when out of memory.
curl_slist* curlLines(const HopHeaders& plan) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : plan.lines) {
    // curl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Content-Type", "Accept", "Expect"}) {
    const bool forwarded =
        std::ranges::any_of(plan.lines, [&](const auto& line) { return line.first == name; });
    if (!forwarded) lines.push_back(std::string(name) + ":");
  }
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return list;
}

// One request of a redirect chain.
struct Hop {
  std::string url;
  UrlParts parts;
  bool post = true;
  HopHeaderInput headers;
};

}  // namespace

std::size_t PeakBufferedBytes(const ByteSource& body) {
  if (const auto* gzip = dynamic_cast<const GzipSource*>(&body)) {
    return gzip->inputCapacity() + PeakBufferedBytes(gzip->inner());
  }
  const auto* transfer = dynamic_cast<const Transfer*>(&body);
  return transfer == nullptr ? 0 : transfer->peakBuffered();
}

Result<EndpointResponse> PostEndpoint(const Context& ctx, const EndpointRequest& request) {
  if (auto ok = checkUrl(request.url, Stage::kCreate); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckForwardedHeaders(request.headers); !ok) {
    return std::unexpected(failure(Stage::kSend, request.url, ok.error().message));
  }
  const std::optional<UrlParts> initial = ParseUrlParts(request.url);
  if (!initial) return std::unexpected(failure(Stage::kCreate, request.url, "invalid URL"));

  Hop hop{request.url, *initial, true, {}};
  for (int requests = 1;; ++requests) {
    // Chosen for every request of a chain: a redirect may lead to a host that is an exception.
    auto proxy = ProcessProxySelector().ProxyFor(hop.parts.scheme, hop.parts.host, hop.parts.port);
    if (!proxy) return std::unexpected(failure(Stage::kSend, hop.url, proxy.error().message));

    TransferTarget target{hop.parts.scheme == "https", hop.parts.scheme + "://" + hop.parts.host +
                                                           ":" + std::to_string(hop.parts.port) +
                                                           " via " + *proxy};
    auto transfer = std::make_unique<Transfer>(ctx, std::move(target));
    if (!transfer->ok()) {
      return std::unexpected(failure(Stage::kCreate, hop.url, transfer->SetupFailure()));
    }
    CURL* easy = transfer->easy();
    ApplyClientSettings(easy, *proxy);
    // User information becomes an Authorization line of ours (or none, when one is sent
    // otherwise); curl would add its own.
    const std::string sent = WithoutUserInfo(hop.url);
    curl_easy_setopt(easy, CURLOPT_URL, sent.c_str());
    // The target goes out as written: no "." or ".." segments are resolved away.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    if (hop.post) {
      transfer->SetBody(request.body);
    } else {
      transfer->SetGet();
    }

    if (hop.parts.user) hop.headers.urlUser = BasicAuth{*hop.parts.user, hop.parts.password};
    const HopHeaders plan = PlanHopHeaders(request, hop.headers);
    curl_slist* lines = curlLines(plan);
    if (lines == nullptr) {
      return std::unexpected(failure(Stage::kCreate, hop.url, "out of memory"));
    }
    transfer->SetHeaders(lines);
    if (plan.userAgent) curl_easy_setopt(easy, CURLOPT_USERAGENT, plan.userAgent->c_str());
    if (plan.acceptGzip) transfer->AcceptGzip();

    auto status = transfer->AwaitHeaders();
    if (!status) return std::unexpected(failure(Stage::kSend, hop.url, status.error().message));
    // A redirect without a Location has nowhere to lead; it is the answer.
    if (!isRedirect(*status) || !transfer->location()) {
      // Only the coding the request offered is undone; any other is read as it stands.
      if (plan.acceptGzip && IsGzipCoding(transfer->contentEncoding())) {
        return EndpointResponse{*status, std::make_unique<GzipSource>(std::move(transfer))};
      }
      return EndpointResponse{*status, std::move(transfer)};
    }
    if (requests >= kMaxRequests) {
      return std::unexpected(failure(Stage::kSend, hop.url, "stopped after 10 redirects"));
    }
    const std::string& location = *transfer->location();
    auto next = ResolveReference(hop.url, location);
    if (!next) {
      return std::unexpected(failure(
          Stage::kSend, hop.url,
          "failed to parse Location header " + QuoteText(location) + ": " + next.error().message));
    }
    transfer->DiscardSmallBody(kRedirectBodySlurp);
    transfer.reset();

    // A Location that cannot be read is the answer's fault, found while sending.
    if (auto ok = checkUrl(*next, Stage::kSend); !ok) return std::unexpected(ok.error());
    const std::optional<UrlParts> parts = ParseUrlParts(*next);
    if (!parts) return std::unexpected(failure(Stage::kSend, *next, "invalid URL"));

    Hop following{*next, *parts, hop.post, {}};
    // 301, 302 and 303 turn the POST into a GET without body; 307 and 308 repeat it as it was.
    if (*status == 301 || *status == 302 || *status == 303) following.post = false;
    // Credentials and cookies stay with the site they were meant for, judged against the
    // first request, whatever hosts the chain passed on the way.
    following.headers.keepSensitive = SameSiteOrSubdomain(*initial, *parts);
    following.headers.referer = RefererFor(hop.url, hop.parts, *parts);
    following.headers.dropReferer = !following.headers.referer;
    hop = std::move(following);
  }
}

}  // namespace tarnvik::plugin
