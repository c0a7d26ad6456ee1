/*
 * Checks how offset text such as "1h" becomes milliseconds, and what GetData returns and logs for
 * each kind of endpoint answer. The GetData tests hand a canned answer to a shared fixture helper,
 * which builds a fresh logger and a fake endpoint, runs one query and passes the result back. The
 * tests then read the logger the helper left in the fixture, so the records belong to the latest
 * call. Failures come back as errors, while a 200 answer that breaks off midway still succeeds and
 * leaves a warning.
 */
#include "pkg/plugin/exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/records/test_logger.h"
#include "pkg/plugin/testing/fake_endpoint.h"

namespace tarnvik::plugin {
namespace {

TEST(ParseTimeOffset, Table) {
  const std::string legal = "Please enter a legal time offset like 1s/1m/1h/1d.";
  const std::string unit =
      "Unsupported time unit, please enter a legal time offset like 1s/1m/1h/1d.";
  struct Case {
    const char* text;
    // Milliseconds, signed: "-30m" is -30 * 60,000 = -1,800,000.
    std::int64_t want;
    std::string error;
  } cases[] = {
      {"", 0, ""},
      {"h", 0, ""},
      {"5", 0, ""},
      {"1h", 3'600'000, ""},
      {"-30m", -1'800'000, ""},
      {"+2d", 172'800'000, ""},
      {"30d", 2'592'000'000, ""},
      {"15s", 15'000, ""},
      {"5x", 0, unit},
      {"xh", 0, legal},
      {"1.5h", 0, legal},
      {"xx", 0, legal},  // the count is tested before the unit
      {"-h", 0, legal},
      {" 1h", 0, legal},
      {"9223372036854775807s", 0, legal},  // would not fit in 64 bits
      {"106751991167d", 106'751'991'167LL * 86'400'000, ""},
  };
  // Text shorter than two characters yields zero without an error, so "h" and "5" pass while "-h"
  // fails for want of a count. The last row is the largest whole number of days that fits:
  // 106,751,991,167 * 86,400,000 = 9,223,372,036,828,800,000, and one day more would pass the
  // 64-bit maximum.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTimeOffset(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// GetData against a canned endpoint: what it makes of each kind of answer, and what it logs.
class GetDataTest : public ::testing::Test {
 protected:
  static constexpr const char* kSql = "select 1";

  // Uses EXPECT throughout, because gtest's ASSERT macros need a function returning void. The
  // logger is a member so that its records outlive the call; the endpoint and the context end with
  // it.
  Result<std::vector<DataFrame>> get(testing::CannedAnswer answer, std::string_view format = "",
                                     std::string_view offset = "", std::string_view alias = "") {
    logger_ = std::make_unique<TestLogger>();
    testing::FakeEndpoint endpoint(std::move(answer));
    Config config;
    config.url = "http://h/api/v2/sql?chunked=true";
    CancelSource ctx;
    const QueryPlan plan{.refId = "R",
                         .sql = kSql,
                         .format = std::string(format),
                         .alias = std::string(alias),
                         .offset = std::string(offset)};
    auto got = GetData(ctx, *logger_, endpoint, plan, config);
    // The body is closed on every path, however far it was read.
    EXPECT_EQ(endpoint.OpenBodies(), 0);
    // Holds for failing queries too: a refused post is not retried, and a bad offset is found
    // after the request has gone out.
    EXPECT_EQ(endpoint.Requests().size(), 1u);
    return got;
  }

  // Null until the first get(), and replaced by each later one, so read the records before calling
  // get() again.
  std::unique_ptr<TestLogger> logger_;
};

// One whole chunk with two rows. Tests join copies or fragments of it, so their expected row
// counts are multiples of two.
const std::string kChunk = R"({"columns":["v"],"metadata":["DOUBLE"],"rows":[[1],[2]]})";

TEST_F(GetDataTest, PostFailuresAreLoggedByTheirKind) {
  struct Case {
    int kind;
    const char* wantLog;
  } cases[] = {{kCreateRequestFailed, "create request failed"},
               {kDoRequestFailed, "do request failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantLog);
    testing::CannedAnswer answer;
    answer.postFailure = Error(R"(Post "http://h": it broke)");
    answer.postFailure->kind = c.kind;
    auto got = get(answer);
    ASSERT_FALSE(got.has_value());
    // The endpoint's error reaches the caller unchanged; the kind decides just the log message.
    EXPECT_EQ(got.error().message, R"(Post "http://h": it broke)");
    const auto records = logger_->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::kError);
    EXPECT_EQ(records[0].message, c.wantLog);
    ASSERT_EQ(records[0].pairs.size(), 2u);
    EXPECT_EQ(records[0].Text("refId"), "R");
    EXPECT_EQ(records[0].Text("error"), R"(Post "http://h": it broke)");
  }
}

TEST_F(GetDataTest, AnswersOtherThan200FailWithTheirBody) {
  // The shift binds tighter than the |, and the bits do not overlap, so this is 1,048,576 + 100
  // bytes: 100 more than are kept.
  const std::string bigBody(std::size_t{1} << 20 | 100, 'x');
  struct Case {
    const char* name;
    testing::CannedAnswer answer;
    const char* offset;
    // Expected both as the returned error and as the logged text. When the body is cut off, the
    // part that arrived is reported and the read failure is not mentioned.
    std::string want;
  } cases[] = {
      {"server error", {500, "boom"}, "", "get status 500, boom"},
      {"success, but not 200", {201, "made"}, "", "get status 201, made"},
      {"empty body", {404, ""}, "", "get status 404, "},
      {"redirect left unfollowed", {302, "moved"}, "", "get status 302, moved"},
      // The status is judged before the offset is read.
      {"bad offset too", {500, "boom"}, "5x", "get status 500, boom"},
      {"body in one-byte pieces", {400, "no such table", 1}, "", "get status 400, no such table"},
      // Only the first MiB of an error body is kept.
      {"long body", {500, bigBody, 4096}, "", "get status 500, " + bigBody.substr(0, 1 << 20)},
      {"body cut off",
       {.status = 502, .body = "half", .readFailure = "unexpected EOF"},
       "",
       "get status 502, half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = get(c.answer, "table", c.offset);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
    const auto records = logger_->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::kError);
    EXPECT_EQ(records[0].message, "get failed");
    ASSERT_EQ(records[0].pairs.size(), 2u);
    EXPECT_EQ(records[0].Text("refId"), "R");
    EXPECT_EQ(records[0].Text("error"), c.want);
  }
}

TEST_F(GetDataTest, AnInvalidOffsetFailsUnlogged) {
  struct Case {
    const char* offset;
    const char* want;
  } cases[] = {
      {"5x", "Unsupported time unit, please enter a legal time offset like 1s/1m/1h/1d."},
      {"xh", "Please enter a legal time offset like 1s/1m/1h/1d."},
  };
  // A table does not apply the offset, yet a bad one fails it as well, so the offset must be
  // parsed whichever format is asked for.
  for (const char* format : {"table", ""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(format) + " " + c.offset);
      auto got = get({200, kChunk}, format, c.offset);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want);
      EXPECT_TRUE(logger_->Records().empty());
    }
  }
}

TEST_F(GetDataTest, FormatChoosesTableOrSeries) {
  const std::string body =
      R"({"columns":["host","time","value"],"metadata":["VARCHAR","TIMESTAMP","DOUBLE"],)"
      R"("rows":[["b",1000,1.5],["a",2000,2.5]]})";
  // The table keeps the rows as they are; the offset moves only a series' times.
  auto table = get({200, body, 5}, "table", "1h", "$tag_host");
  ASSERT_TRUE(table.has_value()) << table.error().message;
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ((*table)[0].name, "response");
  ASSERT_EQ((*table)[0].fields.size(), 3u);
  // Milliseconds in the answer become nanoseconds in the frame: 1000 * 1,000,000, without the hour
  // of offset.
  EXPECT_EQ((*table)[0].fields[1].values.int64s()[0], 1000 * 1'000'000LL);
  EXPECT_FALSE((*table)[0].fields[2].config.has_value());

  // Any other format is a series: one frame per tag, the alias naming the values.
  for (const char* format : {"", "time_series"}) {
    SCOPED_TRACE(format);
    auto series = get({200, body, 5}, format, "1h", "$tag_host");
    ASSERT_TRUE(series.has_value()) << series.error().message;
    ASSERT_EQ(series->size(), 2u);
    // Frames are ordered by tag, not by first appearance: the row for "b" comes first in the body.
    EXPECT_EQ((*series)[0].name, "host:a");
    EXPECT_EQ((*series)[1].name, "host:b");
    const DataFrame& a = (*series)[0];
    ASSERT_EQ(a.fields.size(), 2u);
    // Row time plus offset, then scaled: 2000 + 3,600,000 = 3,602,000 ms, or 3,602,000,000,000 ns.
    // The LL keeps the product from overflowing an int.
    EXPECT_EQ(a.fields[0].values.int64s()[0], (2000 + 3'600'000) * 1'000'000LL);
    ASSERT_TRUE(a.fields[1].config.has_value());
    EXPECT_EQ(a.fields[1].config->displayName, "a");
    EXPECT_TRUE(logger_->Records().empty());
  }
}

TEST_F(GetDataTest, HoweverTheAnswerEndsTheQueryKeepsWhatWasRead) {
  // Only an end other than the body's clean end leaves the warning, with the reader's error
  // and the rows read.
  struct Case {
    const char* name;
    // Cases that name no status rely on the default being 200, since any other would fail the
    // query.
    testing::CannedAnswer answer;
    const char* format;
    std::size_t frames;
    std::size_t rows;       // of the first frame's first field
    const char* wantCause;  // the warning's error; nullptr: no warning
  } cases[] = {
      {"empty table", {200, ""}, "table", 1, 0, nullptr},
      {"empty series", {200, ""}, "", 0, 0, nullptr},
      {"two chunks, one byte at a time",
       {200, kChunk + "\n" + kChunk + "\n", 1},
       "table",
       1,
       4,
       nullptr},
      {"cut off",
       {.body = kChunk + kChunk.substr(0, 20), .readFailure = "unexpected EOF"},
       "table",
       1,
       2,
       "chunk 2: unexpected EOF"},
      {"broken after a whole chunk",
       {.body = kChunk, .piece = 3, .readFailure = "invalid chunk length"},
       "",
       1,
       2,
       "chunk 2: invalid chunk length"},
      {"invalid second chunk", {200, kChunk + "{nope}"}, "table", 1, 2, "chunk 2: invalid JSON"},
      {"html page",
       {200, "<html><body>Login</body></html>"},
       "table",
       1,
       0,
       "chunk 1: invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = get(c.answer, c.format);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->size(), c.frames);
    if (c.frames > 0) {
      // With no rows read, a table is still one frame, but it has no fields at all, so there is no
      // first field to measure.
      if (c.rows == 0) {
        EXPECT_TRUE((*got)[0].fields.empty());
      } else {
        EXPECT_EQ((*got)[0].fields.at(0).values.size(), c.rows);
      }
    }
    const auto records = logger_->Records();
    if (c.wantCause == nullptr) {
      // The streamed part is evaluated only when the check fails, so records[0] is not touched
      // while the list is empty.
      EXPECT_TRUE(records.empty()) << records[0].message;
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    const LoggedRecord& w = records[0];
    EXPECT_EQ(w.level, LogLevel::kWarn);
    EXPECT_EQ(w.message, "answer ended early");
    ASSERT_EQ(w.pairs.size(), 3u);
    EXPECT_EQ(w.pairs[0].key, "refId");
    EXPECT_EQ(w.Text("refId"), "R");
    EXPECT_EQ(w.pairs[1].key, "error");
    // Compared as a prefix, which leaves room for detail after the cause. The chunk number is that
    // of the chunk being read, so "chunk 2" means one whole chunk was kept.
    EXPECT_TRUE(w.Text("error").starts_with(c.wantCause)) << w.Text("error");
    EXPECT_EQ(w.pairs[2].key, "rows");
    // std::get throws if the count was logged as another type, so this fixes the type along with
    // the value.
    EXPECT_EQ(std::get<std::int64_t>(w.pairs[2].value), static_cast<std::int64_t>(c.rows));
  }
}

}  // namespace
}  // namespace tarnvik::plugin
