// The sample endpoint as its users see it: the SQL mode's answers, the synthetic answer and
// the launcher. The scripted answers are exercised by the HTTP client's tests.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/plugin/http/client.h"
#include "tools/sample_endpoint/test_server.h"

namespace tarnvik::sample {
namespace {

using plugin::EndpointRequest;
using plugin::PostEndpoint;

// Nothing in this file cancels it, so each request runs until the server has answered or the
// transport fails.
const CancelSource kBackground;

// The status stays 0 when no response arrived, a value no test expects, so the caller's own status
// check fails too.
struct Answer {
  int status = 0;
  std::string body;
};

// Sends one query and reads the whole body before returning. An HTTP error status counts as an
// ordinary answer here; only a failed request or a failed read marks the test as failed. That
// failure is non-fatal, so the caller goes on with an empty answer, or with the part of the body
// read so far.
Answer post(const std::string& url, const std::string& sql,
            std::optional<plugin::BasicAuth> auth = std::nullopt) {
  auto response = PostEndpoint(kBackground, EndpointRequest{url, sql, std::move(auth), {}});
  if (!response) {
    ADD_FAILURE() << response.error().message;
    return {};
  }
  Answer answer{response->status, ""};
  char buf[65536];
  for (;;) {
    // An error and the end of the body are distinct results: a failed read holds no value, while a
    // count of 0 means the body is complete. Only the first n bytes of the buffer are valid after
    // a read.
    auto n = response->body->Read(buf, sizeof buf);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      break;
    }
    if (*n == 0) break;
    answer.body.append(buf, *n);
  }
  return answer;
}

// The chunks of an answer body, as compact JSON texts of their parts.
struct Chunk {
  // An empty firstRow means the chunk had no rows; a row of one null would give "[null]" instead.
  std::string columns, metadata, firstRow;
  std::size_t rows = 0;
};
// Splits a body of concatenated JSON documents into one Chunk each. Parts are kept as minified
// strings because the parser reuses its memory for the next document, and so that tests can
// compare them whole, whatever the server's spacing. On malformed input it records a failure and
// returns the chunks read before it.
std::vector<Chunk> chunksOf(const std::string& body) {
  std::vector<Chunk> chunks;
  simdjson::dom::parser parser;
  simdjson::dom::document_stream stream;
  if (parser.parse_many(body).get(stream) != simdjson::SUCCESS) {
    ADD_FAILURE() << "not a JSON stream: " << body;
    return chunks;
  }
  for (auto doc : stream) {
    simdjson::dom::element chunk;
    simdjson::dom::array rows;
    // Both calls yield an error code that is nonzero on failure. The order matters: chunk may only
    // be indexed once the document itself has parsed.
    if (doc.get(chunk) || chunk["rows"].get(rows)) {
      ADD_FAILURE() << "malformed chunk in " << body;
      return chunks;
    }
    Chunk c;
    c.columns = simdjson::minify(chunk["columns"]);
    c.metadata = simdjson::minify(chunk["metadata"]);
    c.rows = rows.size();
    if (c.rows > 0) c.firstRow = simdjson::minify(rows.at(0));
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// Runs its tests against one server process, started before the first and stopped after the last,
// so options that must differ per test need a process of their own.
class SampleEndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::SampleEndpointProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Checked here rather than at suite start, so that each test reports the launch error and skips
  // its body instead of querying port 0.
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

  static testing::SampleEndpointProcess* server_;
};
testing::SampleEndpointProcess* SampleEndpointTest::server_ = nullptr;

// Expected values follow from the data set: 3 hosts times 1440 minutes give 4320 rows, and one
// hour holds 3 times 60, or 180. 1704067200000 is midnight UTC on 2024-01-01. The comparison busy
// comes back as the BIGINT 1, since SQLite has no boolean result type, while the declared column
// ok gives true or false.
TEST_F(SampleEndpointTest, SqlAnswersAreTypedAndChunked) {
  // The script argument sets the rows per chunk, so a LIMIT of 5 arrives as chunks of 2, 2 and 1.
  const std::string chunkedBy2 = server_->ScriptUrl("chunk", {"2"}) + "/api/v2/sql?chunked=true";
  struct Case {
    std::string name, url, sql;
    std::string wantColumns, wantMetadata, wantFirstRow;
    std::vector<std::size_t> wantRowsPerChunk;
  } cases[] = {
      {"declared types, split into chunks",
       chunkedBy2,
       "SELECT time, host, region, dc, cpu, mem, ok FROM cpu WHERE host = 'web-1' ORDER BY time "
       "LIMIT 5",
       R"(["time","host","region","dc","cpu","mem","ok"])",
       R"(["TIMESTAMP","VARCHAR","VARCHAR","VARCHAR","DOUBLE","BIGINT","BOOLEAN"])",
       R"([1704067200000,"web-1","eu-north","sto-1",35,4000000000,true])",
       {2, 2, 1}},
      {"expressions typed by their values",
       server_->SqlUrl() + "&db=sample",
       "SELECT time / 3600000 * 3600000 AS time, count(*) AS n, avg(cpu) > 0 AS busy, "
       "1.5 * count(*) / count(*) AS ratio, 'all' AS host FROM cpu GROUP BY 1 ORDER BY 1 LIMIT 1",
       R"(["time","n","busy","ratio","host"])",
       R"(["TIMESTAMP","BIGINT","BIGINT","DOUBLE","VARCHAR"])",
       R"([1704067200000,180,1,1.5,"all"])",
       {1}},
      {"a whole day of three hosts",
       server_->SqlUrl(),
       "SELECT count(*) AS n FROM cpu",
       R"(["n"])",
       R"(["BIGINT"])",
       "[4320]",
       {1}},
      {"events, an end that is null",
       server_->SqlUrl(),
       "SELECT time, timeend, text, tags FROM events WHERE host = 'db-1'",
       R"(["time","timeend","text","tags"])",
       R"(["TIMESTAMP","TIMESTAMP","VARCHAR","VARCHAR"])",
       R"([1704101400000,null,"Restarted db-1 after the kernel update","restart,db"])",
       {1}},
      {"no rows still names the columns",
       server_->SqlUrl(),
       "SELECT host, cpu FROM cpu WHERE host = 'none'",
       R"(["host","cpu"])",
       R"(["VARCHAR","DOUBLE"])",
       "",
       {0}},
      {"null cell",
       server_->SqlUrl(),
       "SELECT NULL AS x",
       R"(["x"])",
       R"(["VARCHAR"])",
       "[null]",
       {1}},
      {"boolean column",
       server_->SqlUrl(),
       "SELECT ok FROM cpu WHERE host = 'db-1' AND time = 1704067200000",
       R"(["ok"])",
       R"(["BOOLEAN"])",
       "[false]",
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post(c.url, c.sql);
    // Fatal, so the first refused query also ends the remaining cases; its body, printed here,
    // holds the reason.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::vector<Chunk> chunks = chunksOf(answer.body);
    std::vector<std::size_t> rowsPerChunk;
    for (const Chunk& chunk : chunks) {
      // Column names and types are repeated in every chunk, not just the first.
      EXPECT_EQ(chunk.columns, c.wantColumns);
      EXPECT_EQ(chunk.metadata, c.wantMetadata);
      rowsPerChunk.push_back(chunk.rows);
    }
    // An empty result is expected as {0}, one chunk without rows, which differs from no chunk at
    // all.
    EXPECT_EQ(rowsPerChunk, c.wantRowsPerChunk);
    if (!chunks.empty()) {
      EXPECT_EQ(chunks[0].firstRow, c.wantFirstRow);
    }
  }
}

// Bodies are compared in full, so rewording an error message on the server breaks this test.
TEST_F(SampleEndpointTest, RefusedQueriesSayWhy) {
  struct Case {
    std::string name, url, sql;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"SQL error", server_->SqlUrl(), "SELECT nope FROM cpu", 400, "no such column: nope"},
      {"writes", server_->SqlUrl(), "DELETE FROM cpu", 400, "attempt to write a readonly database"},
      {"two statements", server_->SqlUrl(), "SELECT 1; SELECT 2", 400,
       "only one SQL statement per request"},
      {"no statement", server_->SqlUrl(), "", 400, "no SQL statement in the request body"},
      {"unknown database", server_->SqlUrl() + "&db=metrics", "SELECT 1", 404,
       "database not found: metrics"},
      {"unknown script", server_->ScriptUrl("nope") + "/api/v2/sql", "SELECT 1", 404,
       "unknown script: nope"},
      {"bad script argument", server_->ScriptUrl("status", {"abc"}) + "/api/v2/sql", "", 400,
       "bad arguments for script status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post(c.url, c.sql);
    EXPECT_EQ(answer.status, c.wantStatus);
    EXPECT_EQ(answer.body, c.wantBody);
  }
}

// Walks the documents itself instead of using chunksOf, which keeps only the first row, because
// the distinct hosts and regions must be counted over all rows.
TEST_F(SampleEndpointTest, SyntheticAnswerHasTheBenchmarkShape) {
  const Answer answer = post(server_->ScriptUrl("big", {"25001"}) + "/api/v2/sql", "");
  ASSERT_EQ(answer.status, 200);
  std::vector<std::size_t> rowsPerChunk;
  std::set<std::string> hosts, regions;
  simdjson::dom::parser parser;
  simdjson::dom::document_stream stream;
  ASSERT_EQ(parser.parse_many(answer.body).get(stream), simdjson::SUCCESS);
  for (auto doc : stream) {
    simdjson::dom::element chunk;
    simdjson::dom::array rows;
    ASSERT_FALSE(doc.get(chunk) || chunk["rows"].get(rows));
    EXPECT_EQ(simdjson::minify(chunk["metadata"]),
              R"(["TIMESTAMP","VARCHAR","VARCHAR","DOUBLE","BIGINT","BOOLEAN"])");
    rowsPerChunk.push_back(rows.size());
    for (simdjson::dom::element row : rows) {
      std::string_view host, region;
      ASSERT_FALSE(row.at(1).get(host) || row.at(2).get(region));
      // The views point into the parser's memory; the set stores its own copy, which outlives the
      // document.
      hosts.emplace(host);
      regions.emplace(region);
    }
  }
  // 25,001 rows fill two chunks of 10,000 and leave 5,001 for the last.
  EXPECT_EQ(rowsPerChunk, (std::vector<std::size_t>{10'000, 10'000, 5'001}));
  EXPECT_EQ(hosts.size(), 100u);
  EXPECT_EQ(regions.size(), 4u);
}

TEST(SampleEndpointLauncherTest, PassesOptionsAndStopsTheServer) {
  // Declared outside the block so that the address is still known once the server is gone.
  std::string url;
  {
    testing::SampleEndpointProcess server({"--rows-per-chunk", "1000"});
    ASSERT_TRUE(server.ok()) << server.error();
    url = server.SqlUrl();
    const Answer answer = post(url, "SELECT time FROM cpu");
    ASSERT_EQ(answer.status, 200);
    // Four full chunks of 1000 and one of 320.
    EXPECT_EQ(chunksOf(answer.body).size(), 5u);  // 4320 rows
  }
  // Calls PostEndpoint directly because post() would record the expected connection failure as a
  // test failure.
  auto response = PostEndpoint(kBackground, EndpointRequest{url, "SELECT 1", std::nullopt, {}});
  EXPECT_FALSE(response) << "the server still answers after the launcher was destroyed";
}

// The password contains a colon, the character that also separates user from password in Basic
// credentials. The server must split "reader:s3cret:x" at the first colon only, and must not
// accept the shortened "s3cret".
TEST(SampleEndpointLauncherTest, RequiresTheGivenUserAndPassword) {
  testing::SampleEndpointProcess server({"--user", "reader", "--password", "s3cret:x"});
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    const char* name;
    std::optional<plugin::BasicAuth> auth;
    int wantStatus;
  } cases[] = {
      {"none", std::nullopt, 401},
      {"wrong password", plugin::BasicAuth{"reader", "secret"}, 401},
      {"wrong user", plugin::BasicAuth{"Reader", "s3cret:x"}, 401},
      {"password cut at its colon", plugin::BasicAuth{"reader", "s3cret"}, 401},
      {"right", plugin::BasicAuth{"reader", "s3cret:x"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post(server.SqlUrl(), "SELECT count(*) FROM cpu", c.auth);
    EXPECT_EQ(answer.status, c.wantStatus);
    // The accepted case also checks the data, so a 200 without the query's result does not pass.
    if (c.wantStatus == 200) {
      const auto chunks = chunksOf(answer.body);
      ASSERT_FALSE(chunks.empty());
      EXPECT_EQ(chunks[0].firstRow, "[4320]");
    } else {
      EXPECT_EQ(answer.body, "wrong or missing user name and password");
    }
  }
  // Scripted answers are guarded too.
  EXPECT_EQ(post(server.ScriptUrl("echo") + "/api/v2/sql", "").status, 401);
}

}  // namespace
}  // namespace tarnvik::sample
