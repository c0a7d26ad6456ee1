// The wire request conversion from arbitrary protobuf bytes: whatever parses as a data
// request must become a record holding exactly the wire's values (times as milliseconds
// that convert back unchanged), and an error text carried back on the wire must be valid
// UTF-8, unchanged when it already was.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "host/protocol/convert.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnvik::fuzz {
namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), written from the
// encoding's table.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(len) >= s.size()) return false;  // cut short
    for (int k = 1; k <= len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += static_cast<std::size_t>(len) + 1;
  }
  return true;
}

// The milliseconds an instant holds, when the wire value was within the range of instants.
void checkTime(std::int64_t wireMs, Instant got) {
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000;
  if (wireMs > kLimit || wireMs < -kLimit) return;  // wraps, as documented
  FuzzCheck(got.time_since_epoch().count() == wireMs * 1'000'000, "a time changed in conversion");
}

StringMap mapOf(const google::protobuf::Map<std::string, std::string>& m) {
  return StringMap(m.begin(), m.end());
}

void checkContext(const pluginv2::PluginContext& w, const PluginContext& r) {
  FuzzCheck(r.OrgID == w.orgid() && r.PluginID == w.pluginid(), "context ids differ");
  FuzzCheck(r.User.has_value() == w.has_user(), "user presence differs");
  if (r.User) {
    FuzzCheck(r.User->Login == w.user().login() && r.User->Name == w.user().name() &&
                  r.User->Email == w.user().email() && r.User->Role == w.user().role(),
              "user differs");
  }
  FuzzCheck(r.AppInstanceSettings.has_value() == w.has_appinstancesettings(),
            "app settings presence differs");
  if (r.AppInstanceSettings) {
    const auto& a = w.appinstancesettings();
    FuzzCheck(
        r.AppInstanceSettings->JSONData == a.jsondata() &&
            r.AppInstanceSettings->DecryptedSecureJSONData == mapOf(a.decryptedsecurejsondata()),
        "app settings differ");
    checkTime(a.lastupdatedms(), r.AppInstanceSettings->Updated);
  }
  FuzzCheck(r.DataSourceInstanceSettings.has_value() == w.has_datasourceinstancesettings(),
            "data source settings presence differs");
  if (r.DataSourceInstanceSettings) {
    const auto& d = w.datasourceinstancesettings();
    const auto& s = *r.DataSourceInstanceSettings;
    FuzzCheck(s.ID == d.id() && s.UID == d.uid() && s.Name == d.name() && s.URL == d.url() &&
                  s.User == d.user() && s.Database == d.database() &&
                  s.BasicAuthEnabled == d.basicauthenabled() &&
                  s.BasicAuthUser == d.basicauthuser() && s.JSONData == d.jsondata() &&
                  s.DecryptedSecureJSONData == mapOf(d.decryptedsecurejsondata()),
              "data source settings differ");
    checkTime(d.lastupdatedms(), s.Updated);
  }
}

}  // namespace
}  // namespace tarnvik::fuzz

// Most inputs carry invalid UTF-8 in a string field; protobuf logs each one it refuses.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnvik;
  using namespace tarnvik::fuzz;
  pluginv2::QueryDataRequest wire;
  if (!wire.ParseFromArray(data, static_cast<int>(size))) return 0;
  const QueryDataRequest req = protocol::RequestFromWire(wire);

  checkContext(wire.plugincontext(), req.PluginContext);
  FuzzCheck(req.Headers == mapOf(wire.headers()), "headers differ");
  FuzzCheck(req.Queries.size() == static_cast<std::size_t>(wire.queries_size()),
            "query count differs");
  QueryDataResponse response;
  for (int i = 0; i < wire.queries_size(); ++i) {
    const auto& w = wire.queries(i);
    const DataQuery& q = req.Queries[static_cast<std::size_t>(i)];
    FuzzCheck(q.RefID == w.refid() && q.QueryType == w.querytype() && q.JSON == w.json() &&
                  q.MaxDataPoints == w.maxdatapoints(),
              "query differs");
    checkTime(w.intervalms(), Instant(q.Interval));
    checkTime(w.timerange().fromepochms(), q.TimeRange.From);
    checkTime(w.timerange().toepochms(), q.TimeRange.To);
    // The query's raw bytes as an error text: the wire answer must carry it as valid UTF-8.
    response.Responses[q.RefID].Error = Error(q.JSON);
  }

  auto answer = protocol::ResponseToWire(response);
  FuzzCheck(answer.has_value(), "an answer without frames failed to convert");
  for (const auto& [refId, dr] : answer->responses()) {
    const std::string& sent = response.Responses.at(refId).Error->message;
    FuzzCheck(validUtf8(dr.error()), "an error text on the wire is not valid UTF-8");
    if (validUtf8(sent)) FuzzCheck(dr.error() == sent, "a valid error text was changed");
  }
  // Serializing the answer checks UTF-8 of string fields once more, in protobuf's own way.
  std::string bytes;
  FuzzCheck(answer->SerializeToString(&bytes), "the answer does not serialize");
  return 0;
}
