#include "pkg/plugin/exchange.h"

#include <optional>

#include "host/records/decimal.h"
#include "pkg/plugin/builders.h"
#include "pkg/plugin/json/chunked_response.h"
#include "pkg/plugin/prefetch.h"

namespace tarnvik::plugin {
namespace {

constexpr const char* kLegalOffset = "Please enter a legal time offset like 1s/1m/1h/1d.";
constexpr const char* kUnsupportedUnit =
    "Unsupported time unit, please enter a legal time offset like 1s/1m/1h/1d.";

// An error answer's body goes into the query's error text. It is read to its end, but only
// this much of it is kept, so a misbehaving endpoint cannot exhaust memory.
constexpr std::size_t kMaxErrorBody = 1 << 20;

std::string readErrorBody(ByteSource& body) {
  std::string text;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n || *n == 0) break;  // a read failure leaves what was read
    const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, text.size());
    text.append(buf, std::min(*n, room));
  }
  return text;
}

}  // namespace

Result<std::int64_t> parseTimeOffset(std::string_view text) {
  if (text.size() < 2) return 0;
  const std::optional<std::int64_t> count = ParseDecimal(text.substr(0, text.size() - 1));
  if (!count) return Fail(kLegalOffset);
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'd':
      unit = 86'400'000;
      break;
    case 'h':
      unit = 3'600'000;
      break;
    case 'm':
      unit = 60'000;
      break;
    case 's':
      unit = 1'000;
      break;
    default:
      return Fail(kUnsupportedUnit);
  }
  std::int64_t millis = 0;
  // A count whose milliseconds do not fit would wrap into a meaningless shift.
  if (__builtin_mul_overflow(*count, unit, &millis)) return Fail(kLegalOffset);
  return millis;
}

Result<std::vector<DataFrame>> GetData(const Context& ctx, Logger& logger, Endpoint& endpoint,
                                       const QueryPlan& plan, const Config& config) {
  const std::string& refId = plan.refId;
  EndpointRequest request;
  request.url = config.url;
  request.body = plan.sql;
  if (config.authEnabled) request.basicAuth = BasicAuth{config.username, config.password};
  request.headers = config.headers;

  // A large body is read ahead on a thread of its own; `transferCtx` lets the reader stop that
  // thread once it has what it needs, even from a transfer that has stalled.
  StoppableContext transferCtx(ctx);
  auto sent = endpoint.Post(transferCtx, request);
  if (!sent) {
    const char* message =
        sent.error().kind == kCreateRequestFailed ? "create request failed" : "do request failed";
    logger.Log(LogLevel::kError, message, {{"refId", refId}, {"error", sent.error().message}});
    return std::unexpected(std::move(sent.error()));
  }
  // The body closes when `response` goes out of scope, on every path below.
  EndpointResponse response = std::move(*sent);

  if (response.status != 200) {
    std::string error =
        "get status " + std::to_string(response.status) + ", " + readErrorBody(*response.body);
    logger.Log(LogLevel::kError, "get failed", {{"refId", refId}, {"error", error}});
    return Fail(std::move(error));
  }

  auto offsetMillis = parseTimeOffset(plan.offset);
  if (!offsetMillis) return std::unexpected(offsetMillis.error());

  // A small answer is read on this thread; a thread reads ahead only once it proves large.
  PrefetchingByteSource prefetched(*response.body, transferCtx);
  ChunkedResponse reader(prefetched);
  std::vector<DataFrame> frames;
  if (plan.format == "table") {
    frames.push_back(BuildTable(reader));
  } else {
    frames = BuildTimeSeries(reader, plan.alias, *offsetMillis);
  }
  // The query still succeeds with what was read, but a cut or broken answer must not pass
  // unnoticed: whoever reads the log learns why the data stops where it does.
  if (const auto& early = reader.EarlyEnd()) {
    logger.Log(LogLevel::kWarn, "answer ended early",
               {{"refId", refId},
                {"error", early->message},
                {"rows", static_cast<std::int64_t>(reader.RowsRead())}});
  }
  return frames;
}

}  // namespace tarnvik::plugin
