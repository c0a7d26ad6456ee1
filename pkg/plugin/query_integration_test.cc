// QueryData end to end against the sample endpoint, started by the test on a free port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/records/test_logger.h"
#include "pkg/plugin/datasource.h"
#include "pkg/plugin/http/client.h"
#include "tools/sample_endpoint/test_server.h"

namespace tarnvik::plugin {
namespace {

constexpr std::int64_t kDay = 1'704'067'200'000;  // 2024-01-01T00:00:00Z in milliseconds
constexpr std::int64_t kMs = 1'000'000;

class QueryDataAgainstEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  QueryDataRequest request(std::string url, std::vector<DataQuery> queries,
                           std::string jsonData = "{}") {
    QueryDataRequest r;
    DataSourceInstanceSettings s;
    s.URL = std::move(url);
    s.JSONData = std::move(jsonData);
    r.PluginContext.DataSourceInstanceSettings = s;
    r.Queries = std::move(queries);
    return r;
  }

  static DataQuery query(std::string refId, std::string json, std::int64_t fromMs = kDay,
                         std::int64_t toMs = kDay + 3'600'000) {
    DataQuery q;
    q.RefID = std::move(refId);
    q.JSON = std::move(json);
    q.TimeRange.From = Instant(Duration(fromMs * kMs));
    q.TimeRange.To = Instant(Duration(toMs * kMs));
    return q;
  }

  Result<QueryDataResponse> run(const QueryDataRequest& r, const Context& ctx) {
    TarnvikDatasource ds(logger_, std::make_shared<HttpEndpoint>());
    return ds.QueryData(ctx, r);
  }
  Result<QueryDataResponse> run(const QueryDataRequest& r) {
    CancelSource ctx;
    return run(r, ctx);
  }

  bool logged(const std::string& message, const std::string& refId) {
    for (const auto& rec : logger_->Records()) {
      if (rec.message == message && rec.Text("refId") == refId) return true;
    }
    return false;
  }

  testing::SampleEndpointProcess server_{{"--rows-per-chunk", "7"}};
  std::shared_ptr<TestLogger> logger_ = std::make_shared<TestLogger>();
};

TEST_F(QueryDataAgainstEndpoint, TableAndTimeSeriesOverTheSampleData) {
  const std::string sql =
      "select time, host, cpu, mem, ok from cpu where time >= $from and time < $to "
      "and host in ('web-1','db-1') order by time, host";
  auto got = run(request(server_.BaseUrl(),
                         {query("T", R"({"formatQuery":")" + sql + R"(","format":"table"})"),
                          query("S", R"({"formatQuery":")" + sql +
                                         R"(","alias":"$tag_host $field_name","offset":"1h"})")},
                         R"({"database":"sample"})"));
  ASSERT_TRUE(got.has_value()) << got.error().message;

  const DataResponse& t = got->Responses["T"];
  ASSERT_FALSE(t.Error.has_value()) << t.Error->message;
  ASSERT_EQ(t.Frames.size(), 1u);
  const DataFrame& table = t.Frames[0];
  ASSERT_EQ(table.fields.size(), 5u);
  EXPECT_EQ(table.fields[0].values.size(), 120u);  // two hosts, sixty minutes, over 18 chunks
  EXPECT_EQ(table.fields[0].values.TimeAt(0), Instant(Duration(kDay * kMs)));
  EXPECT_EQ(table.fields[1].values.StringAt(0), "db-1");
  EXPECT_EQ(table.fields[1].values.StringAt(1), "web-1");
  EXPECT_EQ(table.fields[4].values.type(), FieldValueType::kBool);

  const DataResponse& s = got->Responses["S"];
  ASSERT_FALSE(s.Error.has_value()) << s.Error->message;
  ASSERT_EQ(s.Frames.size(), 2u);
  EXPECT_EQ(s.Frames[0].name, "host:db-1");
  EXPECT_EQ(s.Frames[1].name, "host:web-1");
  const DataFrame& web = s.Frames[1];
  ASSERT_EQ(web.fields.size(), 3u);  // time, cpu, mem; booleans are no series field
  EXPECT_EQ(web.fields[0].values.size(), 60u);
  EXPECT_EQ(web.fields[0].values.TimeAt(0), Instant(Duration((kDay + 3'600'000) * kMs)));
  EXPECT_EQ(web.fields[1].config->displayName, "web-1 cpu");
  EXPECT_EQ(web.fields[2].config->displayName, "web-1 mem");
  EXPECT_EQ(*web.fields[2].labels, (FieldLabels{{"host", "web-1"}}));
}

// What the client and the endpoint really say when a query fails; the data source's handling of
// each kind of failure is tested with a canned endpoint (datasource_test.cc, exchange_test.cc).
TEST_F(QueryDataAgainstEndpoint, PerQueryFailuresOfTheExchange) {
  struct Case {
    const char* refId;
    std::string url;
    const char* model;
    std::string wantError;  // prefix
    const char* wantLog;    // logged with the refId, besides the worker's own record
  } cases[] = {
      {"refused", "http://127.0.0.1:1", R"({"formatQuery":"$from$to"})",
       R"(Post "http://127.0.0.1:1/api/v2/sql?chunked=true": )", "do request failed"},
      {"password", "http://user:secret@127.0.0.1:1", R"({"formatQuery":"$from$to"})",
       R"(Post "http://user:***@127.0.0.1:1/api/v2/sql?chunked=true": )", "do request failed"},
      {"sql", server_.BaseUrl(), R"({"formatQuery":"select nope $from $to"})", "get status 400, ",
       "get failed"},
  };
  std::vector<DataQuery> queries;
  for (const auto& c : cases) queries.push_back(query(c.refId, c.model));
  // Every query of one request shares the settings URL, so each runs in its own request here;
  // one extra good query per request shows the others are unaffected.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.refId);
    auto got = run(request(c.url, {queries[i], query("ok", R"({"formatQuery":"$from $to"})")}));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const DataResponse& r = got->Responses[c.refId];
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_TRUE(r.Error->message.starts_with(c.wantError)) << r.Error->message;
    EXPECT_TRUE(r.Frames.empty());
    if (c.wantLog != nullptr) {
      EXPECT_TRUE(logged(c.wantLog, c.refId));
    }
    EXPECT_EQ(got->Responses.count("ok"), 1u);
  }
}

TEST_F(QueryDataAgainstEndpoint, AnswersBrokenInTransit) {
  // The transfer's own failures end the stream as any early end does: the query keeps what
  // was read and succeeds, and the warning names the reader's error and the rows. The other
  // ways an answer can end are tested with a canned endpoint (exchange_test.cc).
  const std::string chunk = R"({"columns":["v"],"metadata":["DOUBLE"],"rows":[[1],[2]]})";
  struct Case {
    const char* name;
    std::string url;
    const char* format;
    std::size_t frames;
    std::size_t rows;       // of the first frame's first field
    const char* wantCause;  // part of the warning's error; nullptr: no warning
  } cases[] = {
      {"cut off", server_.ScriptUrl("cut", {chunk + chunk.substr(0, 20)}), "table", 1, 2,
       "chunk 2: "},
      {"bad framing", server_.ScriptUrl("badframe", {chunk}), "table", 1, 2, "chunk 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_ = std::make_shared<TestLogger>();
    auto got = run(request(
        c.url,
        {query("A", std::string(R"({"formatQuery":"$from$to","format":")") + c.format + R"("})")}));
    ASSERT_TRUE(got.has_value());
    const DataResponse& r = got->Responses["A"];
    ASSERT_FALSE(r.Error.has_value()) << r.Error->message;
    ASSERT_EQ(r.Frames.size(), c.frames);
    if (c.frames > 0) {
      if (c.rows == 0) {
        EXPECT_TRUE(r.Frames[0].fields.empty());
      } else {
        EXPECT_EQ(r.Frames[0].fields.at(0).values.size(), c.rows);
      }
    }
    std::vector<LoggedRecord> warnings;
    for (const auto& rec : logger_->Records()) {
      if (rec.message == "answer ended early") warnings.push_back(rec);
    }
    if (c.wantCause == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings[0].Text("error");
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    const LoggedRecord& w = warnings[0];
    EXPECT_EQ(w.level, LogLevel::kWarn);
    EXPECT_EQ(w.Text("refId"), "A");
    EXPECT_NE(w.Text("error").find(c.wantCause), std::string::npos) << w.Text("error");
    ASSERT_EQ(w.pairs.size(), 3u);
    EXPECT_EQ(w.pairs[2].key, "rows");
    EXPECT_EQ(std::get<std::int64_t>(w.pairs[2].value), static_cast<std::int64_t>(c.rows));
  }
}

// Threads and open descriptors of this process right now.
std::pair<long, long> threadsAndDescriptors() {
  long threads = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) threads = std::stol(line.substr(8));
  }
  long fds = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  return {threads, fds};
}

TEST_F(QueryDataAgainstEndpoint, ManyQueriesInOneCallAreAllAnswered) {
  // Thousands of queries in one call take turns for the endpoint instead of each holding a
  // thread and a socket at once. Each answer takes 100 ms, so without that bound they would
  // all be in flight together. TARNVIK_MANY_QUERIES sets the count (default 2000).
  const char* env = std::getenv("TARNVIK_MANY_QUERIES");
  const int n = env != nullptr ? std::atoi(env) : 2000;
  const std::string chunk = R"({"columns":["q"],"metadata":["BIGINT"],"rows":[[7]]})";
  std::vector<DataQuery> queries;
  for (int i = 0; i < n; ++i) {
    queries.push_back(
        query("Q" + std::to_string(i), R"({"format":"table","formatQuery":"$from $to"})"));
  }
  const auto before = threadsAndDescriptors();
  std::atomic<bool> done{false};
  std::pair<long, long> peak = before;
  std::thread sampler([&] {
    while (!done.load()) {
      const auto now = threadsAndDescriptors();
      peak = {std::max(peak.first, now.first), std::max(peak.second, now.second)};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = run(request(server_.ScriptUrl("slow", {"100", "26", chunk}), std::move(queries)));
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  sampler.join();
  std::printf(
      "%d queries in one call: %.2f s, peak threads %ld (%ld before), peak fds %ld (%ld "
      "before)\n",
      n, std::chrono::duration<double>(took).count(), peak.first, before.first, peak.second,
      before.second);

  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->Responses.size(), static_cast<std::size_t>(n));
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    const DataResponse& r = got->Responses["Q" + std::to_string(i)];
    if (r.Error) {
      if (++failed <= 3) ADD_FAILURE() << "Q" << i << ": " << r.Error->message;
      continue;
    }
    ASSERT_EQ(r.Frames.size(), 1u);
    ASSERT_EQ(r.Frames[0].fields.size(), 1u);
    ASSERT_EQ(r.Frames[0].fields[0].values.size(), 1u);
    EXPECT_EQ(r.Frames[0].fields[0].values.int64s()[0], 7);
  }
  EXPECT_EQ(failed, 0);
  // Bounded by the exchanges allowed at once, not by the queries of the call.
  EXPECT_LT(peak.first - before.first, 400);
  EXPECT_LT(peak.second - before.second, 600);
}

}  // namespace
}  // namespace tarnvik::plugin
