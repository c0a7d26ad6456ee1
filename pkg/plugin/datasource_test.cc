/*
 * Runs the data source against a fake endpoint and a recording logger, so that settings, posted
 * SQL, errors, frames and log records can be checked without a network. Small helpers build a
 * request from JSON text, and tests then overwrite the settings they look at. The earlier tests
 * cover reading settings, failures before anything is sent, what is posted, and mixed answers
 * within one request. The later ones cancel stalled calls and run several calls at once, to show
 * how the limit on exchanges per endpoint shares out its turns. Answers are looked up by refId,
 * because the queries of one request run concurrently and may finish in any order.
 */
#include "pkg/plugin/datasource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "host/records/test_logger.h"
#include "pkg/plugin/config.h"
#include "pkg/plugin/exchange_gate.h"
#include "pkg/plugin/testing/fake_endpoint.h"

namespace tarnvik::plugin {
namespace {

QueryDataRequest requestWith(std::string jsonData, std::vector<DataQuery> queries = {}) {
  QueryDataRequest r;
  DataSourceInstanceSettings s;
  // Only a filler address: tests that check where a query is posted overwrite it after this helper
  // returns.
  s.URL = "http://127.0.0.1:1";
  s.JSONData = std::move(jsonData);
  r.PluginContext.DataSourceInstanceSettings = s;
  r.Queries = std::move(queries);
  return r;
}

DataQuery queryOf(std::string refId, std::string json) {
  DataQuery q;
  q.RefID = std::move(refId);
  q.JSON = std::move(json);
  return q;
}

// A query over [from, to], in nanoseconds since the epoch.
DataQuery queryOver(std::string refId, std::string json, std::int64_t fromNs, std::int64_t toNs) {
  // Queries built by queryOf alone keep a default time range, for which both macros become 0; this
  // helper is for tests that need other times.
  DataQuery q = queryOf(std::move(refId), std::move(json));
  q.TimeRange.From = Instant(Duration(fromNs));
  q.TimeRange.To = Instant(Duration(toNs));
  return q;
}

using testing::CannedAnswer;
using testing::FakeEndpoint;

TEST(ReadConfig, AddressDatabaseAndAuthentication) {
  struct Case {
    const char* name;
    const char* url;
    const char* jsonData;
    bool auth;
    const char* wantUrl;
    const char* wantUser;
    const char* wantPassword;
  } cases[] = {
      {"database", "http://h:8086", R"({"database":"metrics"})", false,
       "http://h:8086/api/v2/sql?chunked=true&db=metrics", "", ""},
      {"no database", "http://h", R"({"other":"x"})", false, "http://h/api/v2/sql?chunked=true", "",
       ""},
      {"empty database", "http://h", R"({"database":""})", false,
       "http://h/api/v2/sql?chunked=true", "", ""},
      {"null database", "http://h", R"({"database":null})", false,
       "http://h/api/v2/sql?chunked=true", "", ""},
      {"trailing slash; name escaped", "http://h/", R"({"database":"a b&c"})", false,
       "http://h//api/v2/sql?chunked=true&db=a%20b%26c", "", ""},
      // Escaped, the name cannot add parameters of its own.
      {"name that looks like parameters", "http://h", R"({"database":"db&chunked=false&x=1"})",
       false, "http://h/api/v2/sql?chunked=true&db=db%26chunked%3Dfalse%26x%3D1", "", ""},
      {"unreserved bytes stay, others escaped", "http://h",
       R"({"database":"My-db_1.x~/?#+%\u00e4"})", false,
       "http://h/api/v2/sql?chunked=true&db=My-db_1.x~%2F%3F%23%2B%25%C3%A4", "", ""},
      {"literal null", "http://h", "null", false, "http://h/api/v2/sql?chunked=true", "", ""},
      {"auth on", "http://h", "{}", true, "http://h/api/v2/sql?chunked=true", "u", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryDataRequest r = requestWith(c.jsonData);
    auto& s = *r.PluginContext.DataSourceInstanceSettings;
    s.URL = c.url;
    s.BasicAuthEnabled = c.auth;
    // User and password are present in every case, also where authentication is off, so the empty
    // values expected there show that ReadConfig leaves them out rather than that there were none.
    s.BasicAuthUser = "u";
    s.DecryptedSecureJSONData = {{"basicAuthPassword", "p"}};
    // The odd capitals matter: the headers must come through ReadConfig exactly as given, not in
    // canonical form.
    r.Headers = {{"x-Custom", "1"}};
    auto config = ReadConfig(r);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->url, c.wantUrl);
    EXPECT_EQ(config->authEnabled, c.auth);
    EXPECT_EQ(config->username, c.wantUser);
    EXPECT_EQ(config->password, c.wantPassword);
    EXPECT_EQ(config->headers, r.Headers);
  }
}

TEST(QueryData, UnreadableSettingsFailTheWholeRequest) {
  // No text, a cut-off object, a top-level array, and members holding a number, a boolean or an
  // object. One such member is enough, even beside a valid database name, as with "n":1. A literal
  // null and a null database are not errors; the ReadConfig cases above accept both.
  for (const char* jsonData :
       {"", "{", R"({"database":"m","n":1})", R"({"b":true})", "[]", R"({"o":{}})"}) {
    SCOPED_TRACE(jsonData);
    auto logger = std::make_shared<TestLogger>();
    auto endpoint = std::make_shared<FakeEndpoint>();
    TarnvikDatasource ds(logger, endpoint);
    CancelSource ctx;
    auto got = ds.QueryData(ctx, requestWith(jsonData, {queryOf("A", "{}")}));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("error reading settings: ")) << got.error().message;
    // The prefix alone is not enough; the reason given by the reader must follow it.
    EXPECT_GT(got.error().message.size(), std::string("error reading settings: ").size());
    // The error goes back to the caller for the request as a whole, so no query starts: nothing is
    // logged for refId A and nothing is posted.
    EXPECT_TRUE(logger->Records().empty());
    EXPECT_TRUE(endpoint->Requests().empty());
  }
}

TEST(QueryData, NoQueriesGiveAnEmptyResponse) {
  TarnvikDatasource ds(std::make_shared<TestLogger>(), std::make_shared<FakeEndpoint>());
  CancelSource ctx;
  auto got = ds.QueryData(ctx, requestWith("{}"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Responses.empty());
}

// Queries that fail before the endpoint is reached: each error stays with its own refId and
// with its own log record.
TEST(QueryData, PerQueryErrorsBeforeTheExchange) {
  auto logger = std::make_shared<TestLogger>();
  auto endpoint = std::make_shared<FakeEndpoint>();
  TarnvikDatasource ds(logger, endpoint);
  CancelSource ctx;
  // Five ways to fail early. "macros" lacks $to. "raw" lacks $from in the SQL that is actually
  // chosen, although its unused formatQuery has both, so the check must look at the chosen text.
  // "kind" has a string where a boolean belongs, and "bad" is cut off; both fail while parsing.
  // "null" is valid JSON, gets past parsing and faults later, which the per-query trap turns into
  // an ordinary error.
  auto got = ds.QueryData(
      ctx, requestWith("{}", {
                                 queryOf("macros", R"({"formatQuery":"select 1 where t > $from"})"),
                                 queryOf("raw", R"({"isRawQuery":true,"rawQuery":"select $to",)"
                                                R"("formatQuery":"$from $to"})"),
                                 queryOf("kind", R"({"isRawQuery":"yes"})"),
                                 queryOf("null", "null"),
                                 queryOf("bad", "{"),
                             }));
  ASSERT_TRUE(got.has_value());
  auto& r = got->Responses;
  ASSERT_EQ(r.size(), 5u);
  // The message quotes the SQL with its macros still in place, so the check has to run before they
  // are replaced.
  EXPECT_EQ(r["macros"].Error->message,
            "sql must contains $from and $to: select 1 where t > $from");
  EXPECT_EQ(r["raw"].Error->message, "sql must contains $from and $to: select $to");
  ASSERT_TRUE(r["kind"].Error.has_value());
  EXPECT_NE(r["kind"].Error->message.find("isRawQuery"), std::string::npos);
  ASSERT_TRUE(r["null"].Error.has_value());
  EXPECT_FALSE(r["null"].Error->message.empty());
  ASSERT_TRUE(r["bad"].Error.has_value());
  for (auto& [refId, response] : r) EXPECT_TRUE(response.Frames.empty()) << refId;

  // Queries finish in any order, so records are counted by kind instead of compared as a list. The
  // two macro failures must log nothing: a record from them would end in one of the failing
  // branches below.
  int unmarshal = 0, recover = 0;
  for (const auto& rec : logger->Records()) {
    EXPECT_EQ(rec.level, LogLevel::kError);
    if (rec.message == "Unmarshal queryInfo") {
      ++unmarshal;
      EXPECT_TRUE(rec.Text("refId") == "kind" || rec.Text("refId") == "bad");
    } else if (rec.message == "QueryLogs recover") {
      ++recover;
      EXPECT_EQ(rec.Text("refId"), "null");
      // The trap reports one text in two places, the record and the response, and they must stay
      // equal.
      EXPECT_EQ(rec.Text("error"), r["null"].Error->message);
      EXPECT_FALSE(rec.Text("stack").empty());
      EXPECT_LE(rec.Text("stack").size(), 4096u);
    } else {
      ADD_FAILURE() << "unexpected record " << rec.message;
    }
  }
  EXPECT_EQ(unmarshal, 2);
  EXPECT_EQ(recover, 1);
  EXPECT_TRUE(endpoint->Requests().empty());
}

// The first two numbers in statm are the total and the resident size, both in pages, so the second
// times the page size gives bytes. If the file cannot be read, the result is 0.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Each query of a multi-query request runs on a fresh thread, and every fault formats its
// stack. Whatever naming the frames needs must be set up once for the process: memory stays
// flat however many faulting requests come.
TEST(QueryData, FaultsOnFreshThreadsKeepMemoryFlat) {
  auto logger = std::make_shared<TestLogger>();
  TarnvikDatasource ds(logger, std::make_shared<FakeEndpoint>());
  CancelSource ctx;
  // Two queries per call, since it is the multi-query path that starts fresh threads. The model
  // "null" makes each of them fault. The lambda returns nothing because ASSERT macros leave a
  // function with a plain return.
  const auto faultTwice = [&] {
    auto got = ds.QueryData(ctx, requestWith("{}", {queryOf("A", "null"), queryOf("B", "null")}));
    ASSERT_TRUE(got.has_value());
    for (const char* refId : {"A", "B"}) {
      ASSERT_TRUE(got->Responses[refId].Error.has_value()) << refId;
    }
  };
  // Warm-up: ten faults take care of one-time costs such as loading symbols, so that they count in
  // the first reading and not as growth.
  for (int i = 0; i < 5; ++i) faultTwice();
  const std::size_t before = residentBytes();
  for (int i = 0; i < 40; ++i) faultTwice();
  const std::size_t after = residentBytes();
  std::printf("resident before %zu KiB, after 80 more faults %zu KiB\n", before >> 10, after >> 10);
  // 48 MiB over 80 faults allows about 0.6 MiB each, which leaves room for allocator noise but not
  // for symbol data loaded again on each thread. The subtraction in the message is evaluated only
  // on failure, when after is the larger, so it cannot wrap.
  EXPECT_LT(after, before + (std::size_t{48} << 20))
      << "grew by " << ((after - before) >> 20) << " MiB";

  // The trace keeps its shape: numbered frames, one per line, named where symbols allow.
  const auto records = logger->Records();
  // 45 rounds of two faults, and exactly one record for each fault.
  ASSERT_EQ(records.size(), 90u);
  const std::string stack = records.back().Text("stack");
  EXPECT_TRUE(stack.starts_with(" 0# ")) << stack;
  // Together with the size limit below, this means that a trace too long to fit has to end on a
  // whole line.
  EXPECT_TRUE(stack.ends_with("\n")) << stack;
  EXPECT_NE(stack.find("\n 1# "), std::string::npos) << stack;
  EXPECT_NE(stack.find("WorkerFault"), std::string::npos) << stack;
  EXPECT_LE(stack.size(), 4096u);
}

TEST(QueryData, OneRefIdTwiceKeepsOneEntryFromTheLastReporter) {
  TarnvikDatasource ds(std::make_shared<TestLogger>(), std::make_shared<FakeEndpoint>());
  CancelSource ctx;
  // Both queries fail the macro check, and which of them reports last depends on the threads, so
  // either message is right. What must hold is that the two share one entry and that its text is
  // whole.
  auto got = ds.QueryData(ctx, requestWith("{}", {queryOf("A", R"({"formatQuery":"one"})"),
                                                  queryOf("A", R"({"formatQuery":"two"})")}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Responses.size(), 1u);
  const std::string& message = got->Responses["A"].Error->message;
  EXPECT_TRUE(message == "sql must contains $from and $to: one" ||
              message == "sql must contains $from and $to: two")
      << message;
}

constexpr std::int64_t kMs = 1'000'000;                 // nanoseconds per millisecond
constexpr std::int64_t kDay = 1'704'067'200'000 * kMs;  // 2024-01-01T00:00:00Z
// In the expected SQL, kDay + kHour appears in milliseconds: 1704067200000 + 3600000 =
// 1704070800000.
constexpr std::int64_t kHour = 3'600'000 * kMs;

TEST(QueryData, PostsEachQuerysSqlWithItsTimeRangeAndTheSettings) {
  struct Case {
    const char* name;
    const char* jsonData;
    bool auth;
    StringMap secure;
    std::string model;
    // The pair -1,500,000 and 1,999,999 tells rounding down from truncation: -1.5 ms must become
    // -2, where plain integer division would give -1, and 1.999999 ms becomes 1.
    std::int64_t from, to;  // nanoseconds
    std::string wantUrl;
    // Macros are replaced as plain text, without regard to word ends: '$total' starts with $to, so
    // it becomes the end time followed by "tal".
    std::string wantBody;
    // Empty means that no credentials may be posted. A missing password is a different case:
    // authentication stays on and the password is sent as an empty string.
    std::optional<BasicAuth> wantAuth;
  } cases[] = {
      {"format query; credentials stay home while authentication is off",
       R"({"database":"metrics"})",
       false,
       {{"basicAuthPassword", "p"}},
       R"({"formatQuery":"select * from cpu where time >= $from and time < $to"})",
       kDay,
       kDay + kHour,
       "http://h:8086/api/v2/sql?chunked=true&db=metrics",
       "select * from cpu where time >= 1704067200000 and time < 1704070800000",
       std::nullopt},
      {"raw query wins; every macro replaced, inside words too",
       "{}",
       false,
       {},
       R"({"isRawQuery":true,"rawQuery":"select $from as f, $to as t, '$total' as x, $from",)"
       R"("formatQuery":"ignored"})",
       -500 * kMs,
       kDay + kHour,
       "http://h:8086/api/v2/sql?chunked=true",
       "select -500 as f, 1704070800000 as t, '1704070800000tal' as x, -500",
       std::nullopt},
      {"format query while isRawQuery is false",
       "{}",
       false,
       {},
       R"({"isRawQuery":false,"rawQuery":"raw $from $to","formatQuery":"fmt $from $to"})",
       kDay,
       kDay,
       "http://h:8086/api/v2/sql?chunked=true",
       "fmt 1704067200000 1704067200000",
       std::nullopt},
      {"times rounded down to whole milliseconds",
       "{}",
       false,
       {},
       R"({"formatQuery":"$from $to"})",
       -1'500'000,
       1'999'999,
       "http://h:8086/api/v2/sql?chunked=true",
       "-2 1",
       std::nullopt},
      {"authentication on",
       "{}",
       true,
       {{"basicAuthPassword", "p"}},
       R"({"formatQuery":"$from $to"})",
       0,
       kMs,
       "http://h:8086/api/v2/sql?chunked=true",
       "0 1",
       BasicAuth{"u", "p"}},
      {"authentication on, no password stored",
       "{}",
       true,
       {},
       R"({"formatQuery":"$from $to"})",
       0,
       kMs,
       "http://h:8086/api/v2/sql?chunked=true",
       "0 1",
       BasicAuth{"u", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryDataRequest r = requestWith(c.jsonData, {queryOver("A", c.model, c.from, c.to)});
    auto& settings = *r.PluginContext.DataSourceInstanceSettings;
    settings.URL = "http://h:8086";
    settings.BasicAuthEnabled = c.auth;
    settings.BasicAuthUser = "u";
    settings.DecryptedSecureJSONData = c.secure;
    // A lower-case name and an Authorization header are included to show that nothing is renamed
    // or dropped, even in the cases where basic credentials travel beside them.
    r.Headers = {{"X-Grafana-Org-Id", "1"}, {"cookie", "a=b"}, {"Authorization", "Bearer t"}};
    auto logger = std::make_shared<TestLogger>();
    auto endpoint = std::make_shared<FakeEndpoint>();
    TarnvikDatasource ds(logger, endpoint);
    CancelSource ctx;
    auto got = ds.QueryData(ctx, r);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const DataResponse& a = got->Responses["A"];
    EXPECT_FALSE(a.Error.has_value()) << a.Error->message;

    const auto sent = endpoint->Requests();
    // Must stop the case on failure, since sent[0] is read next; it also rules out a query being
    // posted twice.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, c.wantUrl);
    EXPECT_EQ(sent[0].body, c.wantBody);
    ASSERT_EQ(sent[0].basicAuth.has_value(), c.wantAuth.has_value());
    if (c.wantAuth) {
      EXPECT_EQ(sent[0].basicAuth->username, c.wantAuth->username);
      EXPECT_EQ(sent[0].basicAuth->password, c.wantAuth->password);
    }
    // Forwarded as received; the client, not the data source, writes them in canonical form.
    EXPECT_EQ(sent[0].headers, r.Headers);
    EXPECT_TRUE(logger->Records().empty());
  }
}

// Many queries of one request, each answered in its own way: every result and every log
// record stays with its own refId, and nothing is sent for a query that fails before.
TEST(QueryData, EachQueryKeepsItsOwnAnswer) {
  // The fallback for SQL that has no answer of its own. A query whose macros were replaced wrongly
  // gets status 599 and shows up as an error instead of passing unnoticed.
  auto endpoint = std::make_shared<FakeEndpoint>(CannedAnswer{599, "unexpected query"});
  endpoint->AnswerSql("t 0 1",
                      {200, R"({"columns":["v"],"metadata":["DOUBLE"],"rows":[[1],[2]]})"});
  endpoint->AnswerSql(
      "s 0 1", {200,
                R"({"columns":["host","time","v"],"metadata":["VARCHAR","TIMESTAMP","DOUBLE"],)"
                R"("rows":[["b",1000,1.5],["a",2000,2.5],["b",3000,3.5]]})",
                3});
  endpoint->AnswerSql("e 0 1", {500, "boom"});
  CannedAnswer refused;
  refused.postFailure = Error("connection refused");
  endpoint->AnswerSql("d 0 1", refused);
  CannedAnswer unreadable;
  unreadable.postFailure = Error("bad URL");
  // The kind picks the log message: this failure is logged as "create request failed", while the
  // refused connection above, which sets no kind, is logged as "do request failed".
  unreadable.postFailure->kind = kCreateRequestFailed;
  endpoint->AnswerSql("c 0 1", unreadable);
  // Answers the builders cannot index: the query's trap catches them, the others go on.
  endpoint->AnswerSql(
      "r 0 1", {200, R"({"columns":["a","b"],"metadata":["VARCHAR","DOUBLE"],"rows":[["x"]]})"});
  // Two columns but only one type, so looking up type 1 in a list of length 1 faults even though
  // there are no rows. The answer for "r" faults with the same message for another reason: its row
  // is one cell short.
  endpoint->AnswerSql("m 0 1", {200, R"({"columns":["a","b"],"metadata":["DOUBLE"],"rows":[]})"});

  auto logger = std::make_shared<TestLogger>();
  TarnvikDatasource ds(logger, endpoint);
  CancelSource ctx;
  // The range from 0 to one millisecond turns "$from $to" into "0 1", which gives the exact texts
  // the answers above are registered under.
  const auto q = [](const char* refId, std::string model) {
    return queryOver(refId, std::move(model), 0, kMs);
  };
  auto got = ds.QueryData(
      ctx, requestWith("{}", {
                                 q("T", R"({"formatQuery":"t $from $to","format":"table"})"),
                                 q("S", R"({"formatQuery":"s $from $to","alias":"$tag_host"})"),
                                 q("E", R"({"formatQuery":"e $from $to"})"),
                                 q("D", R"({"formatQuery":"d $from $to"})"),
                                 q("C", R"({"formatQuery":"c $from $to"})"),
                                 q("R", R"({"formatQuery":"r $from $to"})"),
                                 q("M", R"({"formatQuery":"m $from $to","format":"table"})"),
                                 q("X", R"({"formatQuery":"no macros"})"),
                             }));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  auto& r = got->Responses;
  ASSERT_EQ(r.size(), 8u);

  ASSERT_FALSE(r["T"].Error.has_value()) << r["T"].Error->message;
  ASSERT_EQ(r["T"].Frames.size(), 1u);
  EXPECT_EQ(r["T"].Frames[0].fields.at(0).values.size(), 2u);
  ASSERT_FALSE(r["S"].Error.has_value()) << r["S"].Error->message;
  ASSERT_EQ(r["S"].Frames.size(), 2u);
  // Host b opens the rows, yet its frame comes second, so frames do not follow the order of
  // arrival. Its second field holds two values, from the rows at 1000 and 3000.
  EXPECT_EQ(r["S"].Frames[1].name, "host:b");
  EXPECT_EQ(r["S"].Frames[1].fields.at(1).values.size(), 2u);

  const std::map<std::string, std::string> wantErrors = {
      {"E", "get status 500, boom"},
      {"D", "connection refused"},
      {"C", "bad URL"},
      {"R", "index out of range [1] with length 1"},
      {"M", "index out of range [1] with length 1"},
      {"X", "sql must contains $from and $to: no macros"},
  };
  for (const auto& [refId, want] : wantErrors) {
    SCOPED_TRACE(refId);
    ASSERT_TRUE(r[refId].Error.has_value());
    EXPECT_EQ(r[refId].Error->message, want);
    EXPECT_TRUE(r[refId].Frames.empty());
  }

  // Each failing query's records, in the order it logged them.
  std::map<std::string, std::vector<std::string>> logged;
  // Records of different queries interleave, but those of one query keep their order, so they are
  // grouped by refId before comparing. A record from a query that should succeed is caught too, as
  // it adds a key that is not expected.
  for (const auto& rec : logger->Records()) {
    EXPECT_EQ(rec.level, LogLevel::kError) << rec.message;
    logged[rec.Text("refId")].push_back(rec.message);
    if (rec.message != "QueryLogs recover") {
      EXPECT_EQ(rec.Text("error"), wantErrors.at(rec.Text("refId"))) << rec.message;
    }
  }
  using Messages = std::vector<std::string>;
  // A failed exchange logs twice, first the specific step and then "get data failed"; a trapped
  // fault logs once. X is absent because a failed macro check is not logged.
  EXPECT_EQ(logged, (std::map<std::string, Messages>{
                        {"E", Messages{"get failed", "get data failed"}},
                        {"D", Messages{"do request failed", "get data failed"}},
                        {"C", Messages{"create request failed", "get data failed"}},
                        {"R", Messages{"QueryLogs recover"}},
                        {"M", Messages{"QueryLogs recover"}},
                    }));

  // A multiset, because the order of posts depends on the threads while a repeated post must still
  // show. X is missing since its SQL never passed the macro check.
  std::multiset<std::string> bodies;
  for (const auto& sent : endpoint->Requests()) bodies.insert(sent.body);
  EXPECT_EQ(bodies, (std::multiset<std::string>{"t 0 1", "s 0 1", "e 0 1", "d 0 1", "c 0 1",
                                                "r 0 1", "m 0 1"}));
  // Every answer body must have been closed, including those of the status 500 answer and of the
  // queries that faulted while building frames.
  EXPECT_EQ(endpoint->OpenBodies(), 0);
}

TEST(QueryData, CancellationEndsStalledExchanges) {
  // A stall before the answer fails the exchange with the cancellation; a stall in the body
  // only ends the stream early, which is never an error: the query keeps the rows it read, and
  // the warning says where the answer broke off.
  const std::string chunk = R"({"columns":["v"],"metadata":["DOUBLE"],"rows":[[1],[2]]})";
  struct Case {
    const char* name;
    CannedAnswer answer;
    bool wantError;
    std::size_t wantRows;   // 0: no frames
    const char* wantCause;  // of the warning; nullptr: none
  } cases[] = {
      {"before the answer", {.stallBeforeAnswer = true}, true, 0, nullptr},
      {"before any body", {.stallAfterBody = true}, false, 0, "chunk 1: "},
      {"after a chunk", {.body = chunk, .piece = 5, .stallAfterBody = true}, false, 2, "chunk 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<TestLogger>();
    auto endpoint = std::make_shared<FakeEndpoint>(c.answer);
    TarnvikDatasource ds(logger, endpoint);
    CancelSource ctx;
    // QueryData blocks until its queries end, so the cancellation has to come from another thread.
    // The pause gives both queries time to reach their stall.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx.Cancel();
    });
    auto got =
        ds.QueryData(ctx, requestWith("{}", {queryOf("A", R"({"formatQuery":"$from$to"})"),
                                             queryOf("B", R"({"formatQuery":"$from$to"})")}));
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_TRUE(got.has_value());
    for (const char* refId : {"A", "B"}) {
      SCOPED_TRACE(refId);
      const DataResponse& r = got->Responses[refId];
      ASSERT_EQ(r.Error.has_value(), c.wantError);
      if (c.wantError) {
        EXPECT_EQ(r.Error->message, testing::kFakeCanceled);
      }
      if (c.wantRows == 0) {
        EXPECT_TRUE(r.Frames.empty());
      } else {
        ASSERT_EQ(r.Frames.size(), 1u);
        EXPECT_EQ(r.Frames[0].fields.at(0).values.size(), c.wantRows);
      }
    }
    int warnings = 0;
    for (const auto& rec : logger->Records()) {
      if (rec.message != "answer ended early") continue;
      ++warnings;
      // The chunk number is that of the chunk being read when the stream broke: with nothing
      // received it is 1, and after one complete chunk it is 2.
      EXPECT_EQ(rec.Text("error"), std::string(c.wantCause) + testing::kFakeCanceled);
    }
    // One warning for each of the two queries, and none where the exchange itself failed, since
    // that is already reported as an error.
    EXPECT_EQ(warnings, c.wantCause == nullptr ? 0 : 2);
    EXPECT_EQ(endpoint->OpenBodies(), 0);
  }
}

TEST(QueryData, QueuedQueriesHonourCancellation) {
  // Far more queries than may run at once, all stalled: the waiting ones give up with the
  // call as promptly as the running ones.
  constexpr int kQueries = 300;
  std::vector<DataQuery> queries;
  for (int i = 0; i < kQueries; ++i) {
    queries.push_back(queryOf("Q" + std::to_string(i), R"({"formatQuery":"$from$to"})"));
  }
  auto endpoint = std::make_shared<FakeEndpoint>(CannedAnswer{.stallBeforeAnswer = true});
  TarnvikDatasource ds(std::make_shared<TestLogger>(), endpoint);
  CancelSource ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = ds.QueryData(ctx, requestWith("{}", std::move(queries)));
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Responses.size(), static_cast<std::size_t>(kQueries));
  for (const auto& [refId, r] : got->Responses) {
    ASSERT_TRUE(r.Error.has_value()) << refId;
    // A query that never got its turn must report the same cancellation text as one that was cut
    // off during its exchange.
    EXPECT_EQ(r.Error->message, testing::kFakeCanceled) << refId;
  }
  // A hang catcher, not a speed target: without cancellation this would never return.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A request of `n` queries to the data source at `url`, each with the SQL `sql`.
QueryDataRequest manyQueries(const std::string& url, std::size_t n, const std::string& sql) {
  std::vector<DataQuery> queries;
  for (std::size_t i = 0; i < n; ++i) {
    // The SQL is pasted into the JSON text without escaping, so it must not contain quotes or
    // backslashes. With "stall $from$to" the model is {"formatQuery":"stall $from$to"}.
    queries.push_back(queryOf("Q" + std::to_string(i), R"({"formatQuery":")" + sql + "\"}"));
  }
  QueryDataRequest r = requestWith("{}", std::move(queries));
  r.PluginContext.DataSourceInstanceSettings->URL = url;
  return r;
}

// Waits until `endpoint` has had at least `n` posts; false after a deadline that only a
// real hang reaches.
bool awaitPosts(const FakeEndpoint& endpoint, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Posts count from the moment they arrive, answered or not, so this also works with an endpoint
  // that stalls every one of them.
  while (endpoint.Requests().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

const char* const kOneRow = R"({"columns":["v"],"metadata":["DOUBLE"],"rows":[[7]]})";

TEST(QueryData, AStalledEndpointDoesNotHoldAQueryToAnother) {
  // Data source 1's endpoint accepts and never answers, and nobody sets a deadline. A query to
  // data source 77, on another endpoint, answers all the same.
  const struct {
    const char* name;
    std::size_t calls;
    std::size_t queriesPerCall;
  } cases[] = {
      {"64 queries in one call", 1, 64},
      {"100 queries in one call", 1, 100},
      {"1,000 queries in one call", 1, 1000},
      {"64 calls of one query", 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stalledEndpoint = std::make_shared<FakeEndpoint>(CannedAnswer{.stallBeforeAnswer = true});
    TarnvikDatasource stalled(std::make_shared<TestLogger>(), stalledEndpoint);
    CancelSource stalledCtx;
    // Declared after the data source and the cancel source, which the calls use by reference.
    // Locals are destroyed in reverse order, and the destructor of a future from std::async waits
    // for its call, so both outlive the calls.
    std::vector<std::future<Result<QueryDataResponse>>> stalledCalls;
    for (std::size_t i = 0; i < c.calls; ++i) {
      stalledCalls.push_back(std::async(std::launch::async, [&] {
        return stalled.QueryData(stalledCtx, manyQueries("http://hung.example:8086",
                                                         c.queriesPerCall, "stall $from$to"));
      }));
    }
    // Every exchange the gate lets the stalled endpoint have is under way.
    ASSERT_TRUE(awaitPosts(*stalledEndpoint,
                           std::min(c.calls * c.queriesPerCall, kMaxExchangesPerEndpoint)));

    auto healthyEndpoint = std::make_shared<FakeEndpoint>(CannedAnswer{200, kOneRow});
    TarnvikDatasource healthy(std::make_shared<TestLogger>(), healthyEndpoint);
    CancelSource healthyCtx;
    auto answer = std::async(std::launch::async, [&] {
      return healthy.QueryData(healthyCtx, manyQueries("http://ok.example:8086", 1, "$from$to"));
    });
    // Generous: an answer of one row takes milliseconds; a query held by the stalled ones
    // never answers until they are cancelled.
    const bool answered = answer.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    // EXPECT, not ASSERT, so that a failure still goes on to the cancellation below.
    EXPECT_TRUE(answered) << "the healthy query waited on the stalled endpoint";
    // Must come before the get() calls: the stalled calls end only by being cancelled, and a
    // healthy query held up behind them could not finish either.
    stalledCtx.Cancel();
    auto got = answer.get();
    ASSERT_TRUE(got.has_value());
    const DataResponse& r = got->Responses["Q0"];
    EXPECT_FALSE(r.Error.has_value()) << r.Error->message;
    ASSERT_EQ(r.Frames.size(), 1u);
    for (auto& call : stalledCalls) {
      auto stalledGot = call.get();
      ASSERT_TRUE(stalledGot.has_value());
      ASSERT_EQ(stalledGot->Responses.size(), c.queriesPerCall);
      for (const auto& [refId, sr] : stalledGot->Responses) {
        ASSERT_TRUE(sr.Error.has_value()) << refId;
        EXPECT_EQ(sr.Error->message, testing::kFakeCanceled) << refId;
      }
    }
  }
}

// The canned endpoint, but every post of `slowSql` takes a while, and the number of those
// already posted is noted when another arrives.
class PacedEndpoint final : public Endpoint {
 public:
  PacedEndpoint(std::string slowSql, std::chrono::milliseconds pause)
      : slowSql_(std::move(slowSql)), pause_(pause) {}
  Result<EndpointResponse> Post(const Context& ctx, const EndpointRequest& request) override {
    // The body is the SQL after macro replacement, so slowSql_ has to be given in that form.
    if (request.body == slowSql_) {
      // Counted before the pause, so the number covers posts under way as well as finished ones;
      // the test uses it to tell when the large call has filled its share.
      ++slowPosts_;
      std::this_thread::sleep_for(pause_);
    } else {
      slowPostsBeforeOther_ = slowPosts_.load();
    }
    return inner_.Post(ctx, request);
  }
  int SlowPosts() const { return slowPosts_.load(); }
  int SlowPostsBeforeOther() const { return slowPostsBeforeOther_.load(); }

 private:
  FakeEndpoint inner_{CannedAnswer{200, kOneRow}};
  const std::string slowSql_;
  const std::chrono::milliseconds pause_;
  std::atomic<int> slowPosts_{0};
  // -1 means that no other query has been posted yet, which differs from one that arrived before
  // any slow post.
  std::atomic<int> slowPostsBeforeOther_{-1};
};

TEST(QueryData, ASmallCallIsServedWhileALargeOneToTheSameEndpointRuns) {
  // Two data sources on one endpoint: a call of 5,000 queries, then one of a single query.
  // The small one is served in its turn, not after the large one's queue.
  constexpr int kLarge = 5000;
  const std::string url = "http://shared.example:8086";
  // The large call's queries have the default time range, so "large $from $to" is posted as "large
  // 0 0".
  auto endpoint = std::make_shared<PacedEndpoint>("large 0 0", std::chrono::milliseconds(5));
  TarnvikDatasource first(std::make_shared<TestLogger>(), endpoint);
  TarnvikDatasource second(std::make_shared<TestLogger>(), endpoint);
  CancelSource ctx;
  auto large = std::async(std::launch::async, [&] {
    return first.QueryData(ctx, manyQueries(url, kLarge, "large $from $to"));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The small call starts only once the large one has used up the endpoint's exchanges and the
  // rest of its queries are queuing; started earlier, it could find a free place and prove
  // nothing.
  while (endpoint->SlowPosts() < static_cast<int>(kMaxExchangesPerEndpoint) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(endpoint->SlowPosts(), static_cast<int>(kMaxExchangesPerEndpoint));

  // Posted as "00", which is not the slow SQL, so it takes the branch that notes how many slow
  // posts came before it.
  auto small = second.QueryData(ctx, manyQueries(url, 1, "$from$to"));
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(small->Responses["Q0"].Error.has_value());
  // The large call needs about 5000 * 5 ms / 64 = 0.4 s at the least; starved, the small one
  // would have been posted after all of its queries.
  EXPECT_LT(endpoint->SlowPostsBeforeOther(), kLarge);
  // The lower bound confirms that the small query really arrived behind a full endpoint, and it
  // also fails if that query was never posted, as the count would still be -1.
  EXPECT_GE(endpoint->SlowPostsBeforeOther(), static_cast<int>(kMaxExchangesPerEndpoint));

  auto largeGot = large.get();
  ASSERT_TRUE(largeGot.has_value());
  // Letting the small call in must cost the large one nothing: each of its queries still gets an
  // answer with one frame.
  ASSERT_EQ(largeGot->Responses.size(), static_cast<std::size_t>(kLarge));
  for (const auto& [refId, r] : largeGot->Responses) {
    ASSERT_FALSE(r.Error.has_value()) << refId << ": " << r.Error->message;
    ASSERT_EQ(r.Frames.size(), 1u) << refId;
  }
}

}  // namespace
}  // namespace tarnvik::plugin
