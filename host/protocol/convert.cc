#include "host/protocol/convert.h"

#include <utility>

#include "host/frames/frames.h"
#include "host/frames/json_writer.h"

namespace tarnvik::protocol {
namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Multiplies in unsigned arithmetic so that values outside the representable range of
// instants (before 1677, after 2262) wrap around instead of being undefined behaviour.
std::int64_t nanosFromMillis(std::int64_t ms) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(ms) *
                                   static_cast<std::uint64_t>(kNanosPerMilli));
}

StringMap mapFromWire(const google::protobuf::Map<std::string, std::string>& wire) {
  return StringMap(wire.begin(), wire.end());
}

}  // namespace

Instant InstantFromMillis(std::int64_t ms) { return Instant(Duration(nanosFromMillis(ms))); }

PluginContext PluginContextFromWire(const pluginv2::PluginContext& wire) {
  PluginContext ctx;
  ctx.OrgID = wire.orgid();
  ctx.PluginID = wire.pluginid();
  if (wire.has_user()) {
    const auto& u = wire.user();
    ctx.User = User{.Login = u.login(), .Name = u.name(), .Email = u.email(), .Role = u.role()};
  }
  if (wire.has_appinstancesettings()) {
    const auto& a = wire.appinstancesettings();
    ctx.AppInstanceSettings = AppInstanceSettings{
        .JSONData = a.jsondata(),
        .DecryptedSecureJSONData = mapFromWire(a.decryptedsecurejsondata()),
        .Updated = InstantFromMillis(a.lastupdatedms()),
    };
  }
  if (wire.has_datasourceinstancesettings()) {
    const auto& d = wire.datasourceinstancesettings();
    ctx.DataSourceInstanceSettings = DataSourceInstanceSettings{
        .ID = d.id(),
        .UID = d.uid(),
        .Name = d.name(),
        .URL = d.url(),
        .User = d.user(),
        .Database = d.database(),
        .BasicAuthEnabled = d.basicauthenabled(),
        .BasicAuthUser = d.basicauthuser(),
        .JSONData = d.jsondata(),
        .DecryptedSecureJSONData = mapFromWire(d.decryptedsecurejsondata()),
        .Updated = InstantFromMillis(d.lastupdatedms()),
    };
  }
  return ctx;
}

QueryDataRequest RequestFromWire(const pluginv2::QueryDataRequest& wire) {
  QueryDataRequest req;
  req.Queries.reserve(static_cast<std::size_t>(wire.queries_size()));
  for (const auto& q : wire.queries()) {
    // An absent time range reads as the default (zero) message, i.e. the epoch twice.
    req.Queries.push_back(DataQuery{
        .RefID = q.refid(),
        .QueryType = q.querytype(),
        .MaxDataPoints = q.maxdatapoints(),
        .Interval = Duration(nanosFromMillis(q.intervalms())),
        .TimeRange = TimeRange{.From = InstantFromMillis(q.timerange().fromepochms()),
                               .To = InstantFromMillis(q.timerange().toepochms())},
        .JSON = q.json(),
    });
  }
  req.PluginContext = PluginContextFromWire(wire.plugincontext());
  req.Headers = mapFromWire(wire.headers());
  return req;
}

Result<pluginv2::QueryDataResponse> ResponseToWire(QueryDataResponse& response) {
  pluginv2::QueryDataResponse wire;
  auto& entries = *wire.mutable_responses();
  for (auto& [refId, dr] : response.Responses) {
    // Builders leave the refId empty; a frame that names its own query keeps that name.
    for (auto& frame : dr.Frames) {
      if (frame.refId.empty()) frame.refId = refId;
    }
    auto encoded = frames::EncodeFrames(dr.Frames);
    if (!encoded) return std::unexpected(encoded.error());

    pluginv2::DataResponse& out = entries[refId];
    out.mutable_frames()->Reserve(static_cast<int>(encoded->size()));
    for (auto& bytes : *encoded) out.add_frames(std::move(bytes));
    // The error field is a protocol string, which the host refuses to decode unless it is
    // valid UTF-8; an endpoint's error body can be anything.
    if (dr.Error) out.set_error(frames::ValidUtf8(dr.Error->message));
  }
  return wire;
}

}  // namespace tarnvik::protocol
