// Answers with a content coding, read the whole way a query reads them: QueryData over the
// real HTTP client, the chunk reader and the table builder, from a raw local server that sends
// exactly the bytes given. What the client alone hands out for such bodies is tested in
// http/coding_test.cc; here the question is which rows reach the frame and what is logged.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/records/test_logger.h"
#include "pkg/plugin/datasource.h"
#include "pkg/plugin/http/client.h"
#include "pkg/plugin/http/testing/answers.h"
#include "pkg/plugin/http/testing/one_answer_server.h"

namespace tarnvik::plugin {
namespace {

using testing::chunkOf;
using testing::chunksOf;
using testing::gzipMember;
using testing::gzipOf;
using testing::Member;
using testing::OneAnswerServer;

constexpr const char* kGzipHead = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
constexpr std::int64_t kFirstTime = 1'700'000'000'000;  // the first row's time in chunkOf

// What one table query made of the server's answer.
struct TableRead {
  std::size_t rows = 0;
  std::optional<LoggedRecord> earlyEnd;  // the "answer ended early" warning, if logged
};

TableRead readTable(const OneAnswerServer& server) {
  TableRead out;
  if (!server.ok()) {
    ADD_FAILURE() << "the test server did not start";
    return out;
  }
  auto logger = std::make_shared<TestLogger>();
  QueryDataRequest request;
  DataSourceInstanceSettings settings;
  settings.URL = server.baseUrl();
  settings.JSONData = "{}";
  request.PluginContext.DataSourceInstanceSettings = settings;
  DataQuery query;
  query.RefID = "A";
  query.JSON = R"({"formatQuery":"select time, host, v from t where time >= $from and time < $to",)"
               R"("format":"table"})";
  request.Queries = {query};

  TarnvikDatasource ds(logger, std::make_shared<HttpEndpoint>());
  CancelSource ctx;
  auto got = ds.QueryData(ctx, request);
  if (!got) {
    ADD_FAILURE() << got.error().message;
    return out;
  }
  const DataResponse& r = got->Responses["A"];
  // However the answer ends, the query itself succeeds with what was read.
  EXPECT_FALSE(r.Error.has_value()) << r.Error->message;
  EXPECT_EQ(r.Frames.size(), 1u);
  if (r.Frames.size() == 1 && !r.Frames[0].fields.empty()) {
    const FieldValues& time = r.Frames[0].fields[0].values;
    out.rows = time.size();
    // The rows are the answer's first ones, in order: none lost, repeated or taken from a
    // chunk that never arrived whole.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < out.rows; ++i) {
      if (time.int64s()[i] != kFirstTime + static_cast<std::int64_t>(i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "rows out of place among " << out.rows;
  }
  for (const LoggedRecord& rec : logger->Records()) {
    if (rec.message != "answer ended early") continue;
    EXPECT_FALSE(out.earlyEnd.has_value()) << "logged twice";
    out.earlyEnd = rec;
  }
  return out;
}

// The warning names the query, the reader's error and the rows kept.
void expectEarlyEnd(const TableRead& read, std::size_t rows, const std::string& cause) {
  ASSERT_TRUE(read.earlyEnd.has_value()) << "no warning for a broken answer";
  const LoggedRecord& w = *read.earlyEnd;
  EXPECT_EQ(w.level, LogLevel::kWarn);
  EXPECT_EQ(w.Text("refId"), "A");
  EXPECT_NE(w.Text("error").find(cause), std::string::npos) << w.Text("error");
  ASSERT_EQ(w.pairs.size(), 3u);
  EXPECT_EQ(w.pairs[2].key, "rows");
  EXPECT_EQ(std::get<std::int64_t>(w.pairs[2].value), static_cast<std::int64_t>(rows));
}

// Pauses every `step` bytes of a body of `size` bytes.
std::vector<std::size_t> every(std::size_t step, std::size_t size) {
  std::vector<std::size_t> out;
  for (std::size_t at = step; at < size; at += step) out.push_back(at);
  return out;
}

TEST(CodedAnswerTest, EveryGzipMemberReachesTheTable) {
  // An endpoint that compresses each part as it flushes it sends one member per part; the
  // second case has several chunks in each member.
  const std::vector<std::string> big = chunksOf(8, 10'000);
  const std::vector<std::string> bigFirst(big.begin(), big.begin() + 4);
  const std::vector<std::string> bigSecond(big.begin() + 4, big.end());
  struct Case {
    const char* name;
    std::string body;
    std::size_t rows;
  } cases[] = {
      {"10 + 10 rows", gzipOf(chunkOf(0, 10)) + gzipOf(chunkOf(10, 10)), 20},
      {"2 x 40,000 rows in 4 chunks each", gzipMember(bigFirst).bytes + gzipMember(bigSecond).bytes,
       80'000},
  };
  for (const Case& c : cases) {
    for (const bool pieces : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pieces ? ", in 4 KiB pieces" : ", at once"));
      const OneAnswerServer server(
          kGzipHead, c.body, std::nullopt,
          pieces ? every(4096, c.body.size()) : std::vector<std::size_t>{});
      const TableRead read = readTable(server);
      EXPECT_EQ(read.rows, c.rows);
      EXPECT_FALSE(read.earlyEnd.has_value()) << read.earlyEnd->Text("error");
    }
  }
}

TEST(CodedAnswerTest, ABrokenGzipAnswerKeepsEveryChunkCompleteBeforeTheFault) {
  constexpr int kRows = 2000;  // per chunk
  for (const int chunks : {1, 2, 40}) {
    const std::vector<std::string> parts = chunksOf(chunks, kRows);
    const Member member = gzipMember(parts);
    const std::size_t size = member.bytes.size();
    std::string badCrc = member.bytes;
    badCrc[size - 8] ^= 0x5a;
    std::string badLength = member.bytes;
    badLength[size - 4] ^= 0x5a;
    // The cut falls in the middle of the compressed bytes of chunk `whole` + 1.
    const std::size_t whole = static_cast<std::size_t>(chunks) / 2;
    const std::size_t wholeEnd = whole == 0 ? 0 : member.partEnds[whole - 1];
    const std::size_t cutAt = (wholeEnd + member.partEnds[whole]) / 2;
    const std::string cut = member.bytes.substr(0, cutAt);
    // The same chunk compressed in two halves, the second half's block marked with the
    // reserved block type: the deflate data itself is broken there.
    std::vector<std::string> halved = parts;
    const std::string& split = parts[whole];
    halved[whole] = split.substr(0, split.size() / 2);
    halved.insert(halved.begin() + static_cast<std::ptrdiff_t>(whole) + 1,
                  split.substr(split.size() / 2));
    const Member halvedMember = gzipMember(halved);
    const std::size_t brokenAt = halvedMember.partEnds[whole];
    std::string broken = halvedMember.bytes;
    broken[brokenAt] = 0x06;  // not final, type 3

    struct Case {
      const char* name;
      const std::string& body;
      std::optional<std::size_t> length;  // announced; the body's size unless given
      std::size_t faultAt;                // where the bytes stop being sound
      std::size_t wholeChunks;
      const char* cause;
    } cases[] = {
        {"bad CRC-32", badCrc, std::nullopt, size - 8, parts.size(), "incorrect data check"},
        {"bad length", badLength, std::nullopt, size - 4, parts.size(), "incorrect length check"},
        {"cut, the connection closed early", cut, size, wholeEnd, whole, "transfer closed"},
        {"cut, the body ends inside the member", cut, std::nullopt, wholeEnd, whole,
         "the body ends inside its compressed stream"},
        {"broken inside a later chunk", broken, std::nullopt, brokenAt, whole,
         "invalid block type"},
    };
    for (const Case& c : cases) {
      // The failure in the same read as the last sound bytes, in a read of its own after them,
      // and after many small reads.
      struct Boundary {
        const char* name;
        std::vector<std::size_t> pauses;
      } boundaries[] = {
          {"at once", {}},
          {"paused before the fault", {c.faultAt}},
          {"in 4 KiB pieces", every(4096, c.body.size())},
      };
      for (const Boundary& b : boundaries) {
        SCOPED_TRACE(std::to_string(chunks) + " chunks, " + c.name + ", " + b.name);
        const OneAnswerServer server(kGzipHead, c.body, c.length, b.pauses);
        const TableRead read = readTable(server);
        const std::size_t rows = c.wholeChunks * kRows;
        EXPECT_EQ(read.rows, rows);
        expectEarlyEnd(read, rows, c.cause);
      }
    }
  }
}

TEST(CodedAnswerTest, OnlyGzipIsUndone) {
  // The request offers gzip alone, so a deflate body is read as it stands: it is no JSON.
  const std::string deflated = gzipMember({chunkOf(0, 50)}, 15).bytes;
  {
    SCOPED_TRACE("deflate");
    const OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n", deflated);
    const TableRead read = readTable(server);
    EXPECT_EQ(read.rows, 0u);
    expectEarlyEnd(read, 0, "chunk 1");
    if (read.earlyEnd) {
      EXPECT_EQ(read.earlyEnd->Text("error").find("unencoding"), std::string::npos)
          << read.earlyEnd->Text("error");
    }
  }
  {
    // No member at all is a clean end of an empty answer.
    SCOPED_TRACE("an empty gzip body");
    const OneAnswerServer server(kGzipHead, "");
    const TableRead read = readTable(server);
    EXPECT_EQ(read.rows, 0u);
    EXPECT_FALSE(read.earlyEnd.has_value()) << read.earlyEnd->Text("error");
  }
}

}  // namespace
}  // namespace tarnvik::plugin
