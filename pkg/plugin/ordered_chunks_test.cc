// Long answers read with their chunks converted on the pool give exactly what reading every
// chunk in turn gives: the same frames byte for byte, the same fault, the same early end and
// rows read, however many pieces are in flight when a chunk has to be read in turn (a change
// of layout, a chunk the quick pass hands back, a failure, a cut-off body).
#include "pkg/plugin/ordered_chunks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/frames/frames.h"
#include "pkg/plugin/builders.h"
#include "pkg/plugin/seams/byte_source.h"
#include "pkg/plugin/testing/read_outcome.h"
#include "pkg/plugin/worker_fault.h"

namespace tarnvik::plugin {
namespace {

using Outcome = ReadOutcome;

using Build = std::function<std::vector<DataFrame>(ChunkedResponse&, const OrderedOptions&)>;

Outcome read(const std::string& body, const Build& build, const OrderedOptions& options) {
  StringByteSource source(body, 4096);
  ChunkedResponse reader(source, ReaderLimits{.cellBytes = 64});
  return ReadToTheEnd(reader, [&] { return build(reader, options); });
}

const Build kTable = [](ChunkedResponse& reader, const OrderedOptions& options) {
  return std::vector<DataFrame>{BuildTable(reader, options)};
};
const Build kSeries = [](ChunkedResponse& reader, const OrderedOptions& options) {
  return BuildTimeSeries(reader, "$tag_host $field_name", 60'000, options);
};

// Read in turn, then on pools of one and four threads with one, three and eight pieces in
// flight: every outcome must be the first. Returns the pool reads' outcome.
Outcome expectSameOnThePool(const std::string& body, const Build& build) {
  const Outcome inTurn = read(body, build, {.parallel = false});
  Outcome last;
  for (const unsigned threads : {1u, 4u}) {
    DecodePool pool(threads);
    for (const std::size_t inFlight : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(inFlight) +
                   " in flight");
      last = read(body, build, {.pool = &pool, .largeBytes = 0, .maxInFlight = inFlight});
      EXPECT_EQ(last.fault, inTurn.fault);
      EXPECT_EQ(last.early, inTurn.early);
      EXPECT_EQ(last.rows, inTurn.rows);
      EXPECT_EQ(last.streamedChunks, inTurn.streamedChunks);
      EXPECT_TRUE(last.files == inTurn.files) << "frames differ";
    }
  }
  return last;
}

constexpr const char* kColumns = R"(["host","time","v","n","dc","ok","note"])";
constexpr const char* kMetadata =
    R"(["VARCHAR","TIMESTAMP","DOUBLE","BIGINT","VARCHAR","BOOLEAN","VARCHAR"])";

std::string chunk(std::string_view columns, std::string_view metadata, const std::string& rows) {
  return std::string(R"({"columns":)") + std::string(columns) + R"(,"metadata":)" +
         std::string(metadata) + R"(,"rows":[)" + rows + "]}\n";
}

// Rows `from` to `to` of a steady answer: hosts come and go (a few new ones late in the
// answer), some cells null, texts of varied length.
std::string rows(int from, int to, std::string_view note = "") {
  std::string out;
  for (int r = from; r < to; ++r) {
    const int host = (r * 7) % (r < 300 ? 5 : 9);
    if (!out.empty()) out += ",";
    out += "[\"h" + std::to_string(host) + "\"," + std::to_string(1'700'000'000'000 + 1500 * r) +
           "," + (r % 11 == 0 ? "null" : std::to_string(r) + ".25") + "," +
           std::to_string(r * 3 - 40) + "," +
           (r % 4 == 0 ? "null" : "\"dc" + std::to_string(r % 3) + "\"") + "," +
           (r % 2 ? "true" : "false") + ",\"" + std::string(static_cast<std::size_t>(r % 13), 'x') +
           std::string(note) + "\"]";
  }
  return out;
}

// `count` chunks of `per` rows, chunk `k` given by `odd(k)` when it returns one.
std::string answer(int count, int per, const std::function<std::string(int)>& odd = {}) {
  std::string body;
  for (int k = 0; k < count; ++k) {
    std::string c = odd ? odd(k) : "";
    body += c.empty() ? chunk(kColumns, kMetadata, rows(k * per, (k + 1) * per)) : c;
  }
  return body;
}

TEST(OrderedChunks, SteadyAnswerIsTheSameOnThePool) {
  const std::string body = answer(40, 17);
  for (const Build* build : {&kTable, &kSeries}) {
    const Outcome out = expectSameOnThePool(body, *build);
    EXPECT_EQ(out.rows, 40u * 17u);
    EXPECT_EQ(out.early, "");
  }
}

TEST(OrderedChunks, ChunksReadInTurnAmongPiecesAreTheSameOnThePool) {
  const std::string other = R"(["host","time","v"])";
  const std::string otherTypes = R"(["VARCHAR","TIMESTAMP","BIGINT"])";
  const struct {
    const char* name;
    std::function<std::string(int)> odd;
  } cases[] = {
      // Escaped texts: the quick pass hands these back, on the pool and in turn.
      {"escapes now and then",
       [](int k) {
         return k % 6 == 3 ? chunk(kColumns, kMetadata, rows(k * 17, k * 17 + 17, "\\u00e9")) : "";
       }},
      {"escapes in every later chunk",
       [](int k) {
         return k > 0 ? chunk(kColumns, kMetadata, rows(k * 17, k * 17 + 17, "\\n")) : "";
       }},
      // A change of layout and back while pieces of the first layout are in flight.
      {"layout changes and back",
       [&](int k) {
         return k == 9 || k == 10 || k == 20
                    ? chunk(other, otherTypes, R"(["h1",1,2],["h9",3,4],["new",5,6])")
                    : "";
       }},
      {"columns renamed",
       [](int k) {
         return k == 12 ? chunk(R"(["a","b","c","d","e","f","g"])", kMetadata, rows(0, 5)) : "";
       }},
      {"nested cells",
       [](int k) {
         return k == 7 ? chunk(kColumns, kMetadata, R"(["h1",1,{"a":[1]},2,"x",true,[]])") : "";
       }},
      {"empty chunks", [](int k) { return k % 5 == 4 ? chunk(kColumns, kMetadata, "") : ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = answer(30, 17, c.odd);
    for (const Build* build : {&kTable, &kSeries}) expectSameOnThePool(body, *build);
  }
}

TEST(OrderedChunks, FailuresAmongPiecesEndTheAnswerWhereTheyWouldInTurn) {
  const std::string steady = answer(30, 17);
  const std::string fewer =
      chunk(R"(["host","time"])", R"(["VARCHAR","TIMESTAMP"])", R"(["h1",1])");
  const struct {
    const char* name;
    std::string body;
    std::string early;  // what reading in turn reports (checked to make sure the case fails)
    std::string fault;
  } cases[] = {
      {"syntax error in a later chunk",
       answer(30, 17, [](int k) { return k == 14 ? std::string(R"({"columns":[,]})") : ""; }),
       "chunk 15: invalid JSON", ""},
      {"cell over the limit",
       answer(30, 17,
              [](int k) {
                return k == 11 ? chunk(kColumns, kMetadata,
                                       "[\"" + std::string(65, 'y') + "\",1,2,3,\"x\",true,\"\"]")
                               : "";
              }),
       "chunk 12: a cell holds more than 64 bytes", ""},
      {"body cut off", steady.substr(0, steady.size() * 2 / 3),
       "invalid JSON: the chunk is cut off", ""},
      // The table gives up at the short chunk, before the body's cut end is reached in turn.
      {"fewer columns, then the body cut off",
       answer(12, 17, [&](int k) { return k == 6 ? fewer : ""; }) + R"({"columns":["h)", "", ""},
      {"row too short for a text column",
       answer(30, 17,
              [](int k) { return k == 16 ? chunk(kColumns, kMetadata, R"(["h1",1,2,3])") : ""; }),
       "", "index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Build* build : {&kTable, &kSeries}) {
      const Outcome out = expectSameOnThePool(c.body, *build);
      if (!c.early.empty()) {
        EXPECT_NE(out.early.find(c.early), std::string::npos) << out.early;
      }
      if (!c.fault.empty()) {
        EXPECT_NE(out.fault.find(c.fault), std::string::npos) << out.fault;
      }
    }
  }
  // In turn, the table stops at the short chunk and says so, whatever lies beyond it.
  const Outcome table = read(cases[3].body, kTable, {.parallel = false});
  EXPECT_EQ(table.early, "a later chunk has 2 columns, fewer than the first chunk's fields need");
}

// A later chunk of the steady layout, which the pool takes, whose rows decide something only
// once the whole chunk is read: the piece goes back to the query's thread and the chunk is
// decoded there in its turn, so the fault (or the chunk's failure) is the one reading in
// turn gives, the pieces before it appended and those after it dropped.
TEST(OrderedChunks, ChunksWhoseRowsFaultAreDecodedInTurn) {
  const std::string shortMetadata = R"(["VARCHAR","TIMESTAMP"])";
  const struct {
    const char* name;
    std::string later;  // chunk 13 of 30
    const char* tableFault;
    const char* seriesFault;
    const char* early;
    // Rows read (table, series): the chunks before it and, when it faults, its own rows, as
    // it is returned before its fault; every row when nothing faults.
    std::size_t tableRows;
    std::size_t seriesRows;
  } cases[] = {
      {"short row amid good ones",
       chunk(kColumns, kMetadata, rows(204, 210) + R"(,["h1",1],)" + rows(210, 221)),
       "index out of range [2] with length 2", "index out of range [4] with length 2", "",
       12 * 17 + 18, 12 * 17 + 18},
      {"short row last", chunk(kColumns, kMetadata, rows(204, 220) + R"(,["h1",1,2,3,"x",true])"),
       "index out of range [6] with length 6", "index out of range [6] with length 6", "",
       12 * 17 + 17, 12 * 17 + 17},
      // The chunk proves malformed after its short row: that, not the fault, ends the answer.
      {"short row, then a bad number",
       chunk(kColumns, kMetadata, rows(204, 210) + R"(,["h1",1],["h1",01])"), "", "",
       "chunk 13: invalid JSON: Problem while parsing a number", 12 * 17, 12 * 17},
      {"short metadata", chunk(kColumns, shortMetadata, rows(204, 221)),
       "index out of range [2] with length 2", "index out of range [2] with length 2", "",
       12 * 17 + 17, 12 * 17 + 17},
      // Without rows the series form takes nothing of the chunk, the table still faults.
      {"short metadata, no rows", chunk(kColumns, shortMetadata, ""),
       "index out of range [2] with length 2", "", "", 12 * 17, 29 * 17},
      {"short metadata, then a bad number",
       chunk(kColumns, shortMetadata, rows(204, 210) + R"(,["h1",-])"), "", "",
       "chunk 13: invalid JSON: Problem while parsing a number", 12 * 17, 12 * 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = answer(30, 17, [&](int k) { return k == 12 ? c.later : ""; });
    for (const Build* build : {&kTable, &kSeries}) {
      SCOPED_TRACE(build == &kTable ? "table" : "series");
      const Outcome out = expectSameOnThePool(body, *build);
      EXPECT_EQ(out.fault, build == &kTable ? c.tableFault : c.seriesFault);
      EXPECT_EQ(out.early, c.early);
      EXPECT_EQ(out.rows, build == &kTable ? c.tableRows : c.seriesRows);
    }
  }
}

TEST(OrderedChunks, OnlyLargeAnswersGoToThePool) {
  DecodePool pool(2);
  const auto posted = [&](const std::string& body, std::size_t largeBytes) {
    const std::size_t before = pool.Posted();
    (void)read(body, kTable, {.pool = &pool, .largeBytes = largeBytes});
    return pool.Posted() - before;
  };
  const std::string one = answer(1, 10);
  const std::string many = answer(20, 17);
  EXPECT_EQ(posted(one, 0), 0u);  // the first chunk is always read in turn
  EXPECT_EQ(posted(many, many.size()), 0u);
  // Past the threshold, every chunk goes.
  EXPECT_EQ(posted(many, 0), 19u);
  // After a few chunks the pool cannot convert, the rest are read in turn.
  const std::string escaped = answer(20, 17, [](int k) {
    return k > 0 ? chunk(kColumns, kMetadata, rows(k * 17, k * 17 + 17, "\\t")) : "";
  });
  EXPECT_LT(posted(escaped, 0), 19u);
}

}  // namespace
}  // namespace tarnvik::plugin
