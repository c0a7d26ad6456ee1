/*
 * Checks the conversions between wire messages and records in both directions. The request and
 * context tests fill a protobuf message by hand, convert it and compare the resulting record field
 * by field. The response tests start from records and compare the wire answer with what
 * `frames::EncodeFrame` gives for the same frames, so no Arrow bytes are spelled out here. That
 * comparison depends on order: conversion fills in missing refIds on the frames themselves, so the
 * expected bytes are encoded from those frames after the call.
 */
#include "host/protocol/convert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/frames/frames.h"

namespace tarnvik::protocol {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::int64_t nanos(Instant t) { return t.time_since_epoch().count(); }
// `duration_cast` cuts toward zero, which loses nothing here because the instants under test are
// whole milliseconds: -500'000'000 ns gives back -500.
std::int64_t millisBack(Instant t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

TEST(RequestFromWire, TimesAndIntervals) {
  struct Case {
    const char* name;
    std::int64_t fromMs, toMs, intervalMs;
    std::int64_t wantFromNs, wantToNs, wantIntervalNs;
  };
  // The last row sits at the edge of 64 bits: the largest count is 9'223'372'036'854'775'807 ns,
  // so 9'223'372'036'854 is the last whole millisecond that fits, and one more would wrap. Its
  // start also lies after its end, so the conversion must neither reorder nor reject a reversed
  // range.
  const Case cases[] = {
      {"epoch to one hour", 0, 3'600'000, 15'000, 0, 3'600'000'000'000, 15'000'000'000},
      {"before the epoch", -500, 0, 0, -500'000'000, 0, 0},
      {"present day", 1'700'000'000'123, 1'700'003'600'999, 1, 1'700'000'000'123'000'000,
       1'700'003'600'999'000'000, 1'000'000},
      {"latest whole ms in range", 9'223'372'036'854, -9'223'372'036'854, 0,
       9'223'372'036'854'000'000, -9'223'372'036'854'000'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluginv2::QueryDataRequest wire;
    auto* q = wire.add_queries();
    q->mutable_timerange()->set_fromepochms(c.fromMs);
    q->mutable_timerange()->set_toepochms(c.toMs);
    q->set_intervalms(c.intervalMs);

    const QueryDataRequest req = RequestFromWire(wire);
    // Stops the test on a wrong count, since indexing an empty vector on the next line would be
    // undefined.
    ASSERT_EQ(req.Queries.size(), 1u);
    const DataQuery& got = req.Queries[0];
    EXPECT_EQ(nanos(got.TimeRange.From), c.wantFromNs);
    EXPECT_EQ(nanos(got.TimeRange.To), c.wantToNs);
    EXPECT_EQ(got.Interval.count(), c.wantIntervalNs);
    // The data source turns the instants back into milliseconds for its SQL.
    EXPECT_EQ(millisBack(got.TimeRange.From), c.fromMs);
    EXPECT_EQ(millisBack(got.TimeRange.To), c.toMs);
  }
}

TEST(RequestFromWire, QueriesInOrderBytesAndHeadersUnchanged) {
  pluginv2::QueryDataRequest wire;
  // Raw bytes, not checked as JSON here: non-ASCII, an escape and a NUL all pass through.
  std::string model = R"({"rawQuery":"SELECT 'é' -- \u00e9)";
  // Appended on its own because a string built from a literal ends at the first NUL. The later
  // comparison of `std::string` values covers the full length, so a conversion that went through a
  // C string would be caught.
  model.push_back('\0');
  model += "\"}";
  auto* a = wire.add_queries();
  // "B" comes before "A" on purpose: a conversion that sorted queries by refId would fail the
  // index checks below.
  a->set_refid("B");
  a->set_querytype("sql");
  a->set_maxdatapoints(1234);
  a->set_json(model);
  auto* b = wire.add_queries();
  b->set_refid("A");
  (*wire.mutable_headers())["X-Grafana-Org-Id"] = "1";
  (*wire.mutable_headers())["authorization"] = "Bearer AbC";
  (*wire.mutable_headers())["COOKIE"] = "a=B; c=d";

  const QueryDataRequest req = RequestFromWire(wire);
  ASSERT_EQ(req.Queries.size(), 2u);
  EXPECT_EQ(req.Queries[0].RefID, "B");
  EXPECT_EQ(req.Queries[0].QueryType, "sql");
  EXPECT_EQ(req.Queries[0].MaxDataPoints, 1234);
  EXPECT_EQ(req.Queries[0].JSON, model);
  EXPECT_EQ(req.Queries[1].RefID, "A");
  EXPECT_EQ(req.Queries[1].JSON, "");  // a query without a model
  // Comparing the whole map catches lost and added headers as well as changed ones. The three keys
  // differ in letter case, so folding the names would fail too.
  EXPECT_EQ(req.Headers, (StringMap{{"X-Grafana-Org-Id", "1"},
                                    {"authorization", "Bearer AbC"},
                                    {"COOKIE", "a=B; c=d"}}));
}

TEST(RequestFromWire, MissingPartsReadAsZero) {
  pluginv2::QueryDataRequest noQueries;
  EXPECT_TRUE(RequestFromWire(noQueries).Queries.empty());

  // Neither a plugin context nor a time range: everything reads as zero, nothing breaks.
  pluginv2::QueryDataRequest bare;
  // Setting just the refId leaves the time range submessage absent, which is different from a
  // range that is present with both ends at zero; both must read as the epoch.
  bare.add_queries()->set_refid("A");
  const QueryDataRequest req = RequestFromWire(bare);
  EXPECT_EQ(req.PluginContext.OrgID, 0);
  EXPECT_FALSE(req.PluginContext.User);
  EXPECT_FALSE(req.PluginContext.AppInstanceSettings);
  EXPECT_FALSE(req.PluginContext.DataSourceInstanceSettings);
  ASSERT_EQ(req.Queries.size(), 1u);
  EXPECT_EQ(nanos(req.Queries[0].TimeRange.From), 0);
  EXPECT_EQ(nanos(req.Queries[0].TimeRange.To), 0);
}

// Nearly every field gets a value of its own, so two fields swapped in the conversion show up as a
// mismatch.
TEST(PluginContextFromWire, EveryField) {
  pluginv2::PluginContext wire;
  wire.set_orgid(42);
  wire.set_pluginid("norvex-tarnvik-backend-datasource");
  auto* u = wire.mutable_user();
  u->set_login("ada");
  u->set_name("Ada L");
  u->set_email("ada@example.com");
  u->set_role("Admin");
  auto* app = wire.mutable_appinstancesettings();
  app->set_jsondata(R"({"x":1})");
  (*app->mutable_decryptedsecurejsondata())["k"] = "v";
  // One millisecond before the epoch, expected below as -1'000'000 ns; a negative time must keep
  // its sign.
  app->set_lastupdatedms(-1);
  auto* ds = wire.mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("abc-123");
  ds->set_name("Tarnvik");
  ds->set_url("https://db.example:8086");
  ds->set_user("reader");
  // Differs from the database named in the JSON data below, which shows that the conversion copies
  // both and does not let one override the other.
  ds->set_database("ignored");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("basic");
  ds->set_jsondata(R"({"database":"metrics"})");
  (*ds->mutable_decryptedsecurejsondata())["basicAuthPassword"] = "s3cret";
  ds->set_lastupdatedms(1'700'000'000'000);

  const PluginContext got = PluginContextFromWire(wire);
  EXPECT_EQ(got.OrgID, 42);
  EXPECT_EQ(got.PluginID, "norvex-tarnvik-backend-datasource");
  // The optional parts are asserted, not just expected, because the lines after each one
  // dereference it.
  ASSERT_TRUE(got.User);
  EXPECT_EQ(got.User->Login, "ada");
  EXPECT_EQ(got.User->Name, "Ada L");
  EXPECT_EQ(got.User->Email, "ada@example.com");
  EXPECT_EQ(got.User->Role, "Admin");
  ASSERT_TRUE(got.AppInstanceSettings);
  EXPECT_EQ(got.AppInstanceSettings->JSONData, R"({"x":1})");
  EXPECT_EQ(got.AppInstanceSettings->DecryptedSecureJSONData, (StringMap{{"k", "v"}}));
  EXPECT_EQ(nanos(got.AppInstanceSettings->Updated), -1'000'000);
  ASSERT_TRUE(got.DataSourceInstanceSettings);
  const auto& s = *got.DataSourceInstanceSettings;
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.UID, "abc-123");
  EXPECT_EQ(s.Name, "Tarnvik");
  EXPECT_EQ(s.URL, "https://db.example:8086");
  EXPECT_EQ(s.User, "reader");
  EXPECT_EQ(s.Database, "ignored");
  EXPECT_TRUE(s.BasicAuthEnabled);
  EXPECT_EQ(s.BasicAuthUser, "basic");
  EXPECT_EQ(s.JSONData, R"({"database":"metrics"})");
  EXPECT_EQ(s.DecryptedSecureJSONData, (StringMap{{"basicAuthPassword", "s3cret"}}));
  EXPECT_EQ(nanos(s.Updated), 1'700'000'000'000'000'000);

  // A present but empty user is still a user; absent parts stay absent.
  pluginv2::PluginContext onlyUser;
  // In protobuf, calling the mutable accessor is enough to mark a submessage as present, even when
  // no field in it is set.
  onlyUser.mutable_user();
  const PluginContext partial = PluginContextFromWire(onlyUser);
  EXPECT_TRUE(partial.User);
  EXPECT_FALSE(partial.AppInstanceSettings);
  EXPECT_FALSE(partial.DataSourceInstanceSettings);
}

// Builds a frame that encodes: two fields with one row each, so their lengths agree. Callers vary
// the refId to steer the fill, and the name to tell frames of one entry apart.
DataFrame sampleFrame(std::string refId, std::string name = "response") {
  DataFrame f;
  f.name = std::move(name);
  f.refId = std::move(refId);
  f.meta = FrameMetaInfo{.preferredVisualisation = "table"};
  f.fields.push_back(
      NewDataField("time", std::nullopt, FieldValues::Times({Instant(Duration(1'000'000'000))})));
  f.fields.push_back(NewDataField("value", std::nullopt, FieldValues::Float64s({1.5})));
  return f;
}

TEST(ResponseToWire, EntriesFramesAndErrors) {
  struct WantEntry {
    std::vector<std::string> frameRefIds;  // refId each frame must be encoded with
    std::string error;
  };
  // The response is held by value and not const, because the conversion writes refIds into it and
  // the checks then read them back.
  struct Case {
    const char* name;
    QueryDataResponse response;
    std::map<std::string, WantEntry> want;
  };
  std::vector<Case> cases;
  {
    Case c{"refId filled only where empty", {}, {}};
    c.response.Responses["A"].Frames.push_back(sampleFrame("", "first"));
    c.response.Responses["A"].Frames.push_back(sampleFrame("B", "second"));
    // The first frame had no refId and takes the entry's key "A"; the second keeps its own "B"
    // although it sits under "A".
    c.want["A"] = {{"A", "B"}, ""};
    cases.push_back(std::move(c));
  }
  {
    Case c{"error without frames", {}, {}};
    c.response.Responses["A"].Error = Error("endpoint said no");
    c.want["A"] = {{}, "endpoint said no"};
    cases.push_back(std::move(c));
  }
  {
    // An endpoint's error body is arbitrary bytes; the host cannot decode a string field
    // that is not valid UTF-8, so the stray byte becomes U+FFFD.
    Case c{"error text made valid UTF-8", {}, {}};
    // The byte ff cannot occur in UTF-8 and becomes ef bf bd, while c3 a9 is a valid two-byte
    // character and must survive unchanged. Replacing everything after the first bad byte would
    // fail this case.
    c.response.Responses["A"].Error = Error("get status 500, \xff\xc3\xa9");
    c.want["A"] = {{}, "get status 500, \xef\xbf\xbd\xc3\xa9"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"frames next to an error", {}, {}};
    c.response.Responses["Q"].Frames.push_back(sampleFrame(""));
    c.response.Responses["Q"].Error = Error("partial");
    c.want["Q"] = {{"Q"}, "partial"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"empty entry kept beside others", {}, {}};
    // Indexing the map is enough to create an entry with neither frames nor error; it must still
    // appear in the answer.
    c.response.Responses["A"];
    c.response.Responses["B"].Frames.push_back(sampleFrame(""));
    c.want["A"] = {{}, ""};
    c.want["B"] = {{"B"}, ""};
    cases.push_back(std::move(c));
  }
  cases.push_back(Case{"no entries", {}, {}});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = ResponseToWire(c.response);
    ASSERT_TRUE(wire) << wire.error().message;
    // Equal sizes here, together with the lookup of each wanted key below, prove that the answer
    // has exactly the wanted entries and no extra ones.
    ASSERT_EQ(static_cast<std::size_t>(wire->responses_size()), c.want.size());
    for (const auto& [refId, want] : c.want) {
      SCOPED_TRACE(refId);
      ASSERT_TRUE(wire->responses().contains(refId));
      const pluginv2::DataResponse& got = wire->responses().at(refId);
      EXPECT_EQ(got.error(), want.error);
      EXPECT_TRUE(got.jsonmeta().empty());
      const auto& frames = c.response.Responses.at(refId).Frames;
      ASSERT_EQ(static_cast<std::size_t>(got.frames_size()), want.frameRefIds.size());
      for (std::size_t i = 0; i < frames.size(); ++i) {
        // The fill happens on the frame itself, and the bytes sent are that frame's encoding.
        EXPECT_EQ(frames[i].refId, want.frameRefIds[i]);
        // Encodes the frame a second time, so the byte comparison relies on the encoder giving
        // equal output for equal frames.
        auto expected = frames::EncodeFrame(frames[i]);
        ASSERT_TRUE(expected);
        EXPECT_EQ(got.frames(static_cast<int>(i)), *expected) << "frame " << i;
      }
    }
  }
}

// The bad frame sits in the middle entry, between two that encode, so a partial answer would be
// possible; the conversion must return the error instead.
TEST(ResponseToWire, OneBadFrameFailsTheWholeResponse) {
  QueryDataResponse response;
  response.Responses["A"].Frames.push_back(sampleFrame(""));
  DataFrame bad = sampleFrame("");
  bad.fields[1].values.AppendFloat64(2.5);  // one field now longer than the other
  // Pushes a copy, so the local `bad` keeps its empty refId when the conversion fills in the one
  // inside the response.
  response.Responses["B"].Frames.push_back(bad);
  response.Responses["C"].Frames.push_back(sampleFrame(""));

  auto wire = ResponseToWire(response);
  ASSERT_FALSE(wire);
  // Repeats the fill by hand so that the direct encoding gets the same input as the one inside the
  // conversion, and the two messages can be compared.
  bad.refId = "B";
  auto direct = frames::EncodeFrame(bad);
  ASSERT_FALSE(direct);
  EXPECT_EQ(wire.error().message, direct.error().message);
  // The encoder's error must arrive without a gRPC status code attached to it.
  EXPECT_FALSE(wire.error().grpcCode);
}

}  // namespace
}  // namespace tarnvik::protocol
