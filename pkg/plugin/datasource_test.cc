#include "pkg/plugin/datasource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "host/records/test_logger.h"
#include "pkg/plugin/config.h"

namespace tarnvik::plugin {
namespace {

QueryDataRequest requestWith(std::string jsonData, std::vector<DataQuery> queries = {}) {
  QueryDataRequest r;
  DataSourceInstanceSettings s;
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
    s.BasicAuthUser = "u";
    s.DecryptedSecureJSONData = {{"basicAuthPassword", "p"}};
    r.Headers = {{"x-Custom", "1"}};
    auto config = ReadConfig(r);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->url, c.wantUrl);
    EXPECT_EQ(config->authEnabled, c.auth);
    EXPECT_EQ(config->username, c.wantUser);
    EXPECT_EQ(config->password, c.wantPassword);
    EXPECT_EQ(config->headers, r.Headers);
  }
}

TEST(QueryData, UnreadableSettingsFailTheWholeRequest) {
  for (const char* jsonData :
       {"", "{", R"({"database":"m","n":1})", R"({"b":true})", "[]", R"({"o":{}})"}) {
    SCOPED_TRACE(jsonData);
    auto logger = std::make_shared<TestLogger>();
    TarnvikDatasource ds(logger);
    CancelSource ctx;
    auto got = ds.QueryData(ctx, requestWith(jsonData, {queryOf("A", "{}")}));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("error reading settings: ")) << got.error().message;
    EXPECT_GT(got.error().message.size(), std::string("error reading settings: ").size());
    EXPECT_TRUE(logger->Records().empty());
  }
}

TEST(QueryData, NoQueriesGiveAnEmptyResponse) {
  TarnvikDatasource ds(std::make_shared<TestLogger>());
  CancelSource ctx;
  auto got = ds.QueryData(ctx, requestWith("{}"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Responses.empty());
}

// Queries that fail before the endpoint is reached: each error stays with its own refId and
// with its own log record.
TEST(QueryData, PerQueryErrorsBeforeTheExchange) {
  auto logger = std::make_shared<TestLogger>();
  TarnvikDatasource ds(logger);
  CancelSource ctx;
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
  EXPECT_EQ(r["macros"].Error->message,
            "sql must contains $from and $to: select 1 where t > $from");
  EXPECT_EQ(r["raw"].Error->message, "sql must contains $from and $to: select $to");
  ASSERT_TRUE(r["kind"].Error.has_value());
  EXPECT_NE(r["kind"].Error->message.find("isRawQuery"), std::string::npos);
  ASSERT_TRUE(r["null"].Error.has_value());
  EXPECT_FALSE(r["null"].Error->message.empty());
  ASSERT_TRUE(r["bad"].Error.has_value());
  for (auto& [refId, response] : r) EXPECT_TRUE(response.Frames.empty()) << refId;

  int unmarshal = 0, recover = 0;
  for (const auto& rec : logger->Records()) {
    EXPECT_EQ(rec.level, LogLevel::kError);
    if (rec.message == "Unmarshal queryInfo") {
      ++unmarshal;
      EXPECT_TRUE(rec.Text("refId") == "kind" || rec.Text("refId") == "bad");
    } else if (rec.message == "QueryLogs recover") {
      ++recover;
      EXPECT_EQ(rec.Text("refId"), "null");
      EXPECT_EQ(rec.Text("error"), r["null"].Error->message);
      EXPECT_FALSE(rec.Text("stack").empty());
      EXPECT_LE(rec.Text("stack").size(), 4096u);
    } else {
      ADD_FAILURE() << "unexpected record " << rec.message;
    }
  }
  EXPECT_EQ(unmarshal, 2);
  EXPECT_EQ(recover, 1);
}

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
  TarnvikDatasource ds(logger);
  CancelSource ctx;
  const auto faultTwice = [&] {
    auto got = ds.QueryData(ctx, requestWith("{}", {queryOf("A", "null"), queryOf("B", "null")}));
    ASSERT_TRUE(got.has_value());
    for (const char* refId : {"A", "B"}) {
      ASSERT_TRUE(got->Responses[refId].Error.has_value()) << refId;
    }
  };
  for (int i = 0; i < 5; ++i) faultTwice();
  const std::size_t before = residentBytes();
  for (int i = 0; i < 40; ++i) faultTwice();
  const std::size_t after = residentBytes();
  std::printf("resident before %zu KiB, after 80 more faults %zu KiB\n", before >> 10, after >> 10);
  EXPECT_LT(after, before + (std::size_t{48} << 20))
      << "grew by " << ((after - before) >> 20) << " MiB";

  // The trace keeps its shape: numbered frames, one per line, named where symbols allow.
  const auto records = logger->Records();
  ASSERT_EQ(records.size(), 90u);
  const std::string stack = records.back().Text("stack");
  EXPECT_TRUE(stack.starts_with(" 0# ")) << stack;
  EXPECT_TRUE(stack.ends_with("\n")) << stack;
  EXPECT_NE(stack.find("\n 1# "), std::string::npos) << stack;
  EXPECT_NE(stack.find("WorkerFault"), std::string::npos) << stack;
  EXPECT_LE(stack.size(), 4096u);
}

TEST(QueryData, OneRefIdTwiceKeepsOneEntryFromTheLastReporter) {
  TarnvikDatasource ds(std::make_shared<TestLogger>());
  CancelSource ctx;
  auto got = ds.QueryData(ctx, requestWith("{}", {queryOf("A", R"({"formatQuery":"one"})"),
                                                  queryOf("A", R"({"formatQuery":"two"})")}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Responses.size(), 1u);
  const std::string& message = got->Responses["A"].Error->message;
  EXPECT_TRUE(message == "sql must contains $from and $to: one" ||
              message == "sql must contains $from and $to: two")
      << message;
}

}  // namespace
}  // namespace tarnvik::plugin
