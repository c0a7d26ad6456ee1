/*
 * Feeds small JSON answers through the table and time series builders and compares the frames,
 * faults and stream endings that come out. The helpers wrap a body in a byte source and a chunk
 * reader, run one builder to the end of the stream and hand back only its frames. A test that also
 * asks the reader how the stream ended, or how many rows it returned, has to keep its own stream.
 * Bodies hold one or more JSON chunks back to back, so most cases differ in what a later chunk
 * does to fields or series begun by an earlier one.
 */
#include "pkg/plugin/builders.h"

#include <gtest/gtest.h>

#include "pkg/plugin/seams/byte_source.h"
#include "pkg/plugin/worker_fault.h"

namespace tarnvik::plugin {
namespace {

constexpr std::int64_t kMs = 1'000'000;  // nanoseconds per millisecond

// Reads `body` in small pieces, so chunks straddle read boundaries.
struct Stream {
  explicit Stream(std::string body) : source(std::move(body), 7), reader(source) {}
  // Has to stay declared before `reader`: members are built in declaration order, and `reader` is
  // constructed from this source.
  StringByteSource source;
  ChunkedResponse reader;
};

// The stream is gone when this returns, so only the frame can be checked afterwards, not the
// reader's early end or row count.
DataFrame table(std::string body) {
  Stream s(std::move(body));
  return BuildTable(s.reader);
}

// By default the display name is the plain column name and time stamps are not shifted.
std::vector<DataFrame> series(std::string body, std::string_view alias = "",
                              std::int64_t offset = 0) {
  Stream s(std::move(body));
  return BuildTimeSeries(s.reader, alias, offset);
}

TEST(TableForm, EmptyAnswerGivesOneFrameWithoutFields) {
  // Even with no chunk at all the table form gives its named frame; the time series form gives no
  // frames for the same body.
  DataFrame f = table("");
  EXPECT_EQ(f.name, "response");
  ASSERT_TRUE(f.meta.has_value());
  EXPECT_EQ(f.meta->preferredVisualisation, "table");
  EXPECT_TRUE(f.fields.empty());
  EXPECT_TRUE(f.refId.empty());
}

TEST(TableForm, ConvertsCellsAndSkipsUnknownTypesAcrossChunks) {
  const std::string body =
      R"({"columns":["t","d","x","b","n","s"],)"
      R"("metadata":["TIMESTAMP","DOUBLE","JSON","BOOLEAN","BIGINT","VARCHAR"],)"
      R"("rows":[[1704067200123,1.25,{"a":1},null,42,"a"],["str","1.25",[1],true,-7.9,null]]})"
      "\n"
      R"({"columns":["t","d","x","b","n","s"],)"
      R"("metadata":["TIMESTAMP","DOUBLE","JSON","BOOLEAN","BIGINT","VARCHAR"],)"
      R"("rows":[[-1500,2,3,false,1e3,"é"],[0,-0.5,"y",true,"9",""]]})";
  DataFrame f = table(body);
  // Six columns give five fields: the JSON column "x" gets none, and the fields after it close up,
  // so "b" is field 2 although it is column 3.
  ASSERT_EQ(f.fields.size(), 5u);
  const char* names[] = {"t", "d", "b", "n", "s"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(f.fields[i].name, names[i]);
    EXPECT_FALSE(f.fields[i].labels.has_value());
    EXPECT_FALSE(f.fields[i].config.has_value());
    EXPECT_EQ(f.fields[i].values.size(), 4u);
  }
  EXPECT_EQ(f.fields[0].values.type(), FieldValueType::kTime);
  // A text cell in a time column reads as 0, and the table form keeps the milliseconds (…123),
  // which the time series form cuts off.
  EXPECT_EQ(std::vector<std::int64_t>(f.fields[0].values.int64s().begin(),
                                      f.fields[0].values.int64s().end()),
            (std::vector<std::int64_t>{1704067200123 * kMs, 0, -1500 * kMs, 0}));
  auto d = f.fields[1].values.float64s();
  // Text is not parsed as a number: the cell "1.25" in the second row gives 0, not 1.25.
  EXPECT_EQ(std::vector<double>(d.begin(), d.end()), (std::vector<double>{1.25, 0, 2, -0.5}));
  auto b = f.fields[2].values.bools();
  // A null boolean reads as false.
  EXPECT_EQ(std::vector<int>(b.begin(), b.end()), (std::vector<int>{0, 1, 0, 1}));
  auto n = f.fields[3].values.int64s();
  // Fractions are cut toward zero (-7.9 gives -7), exponent notation counts as a number (1e3 gives
  // 1000), and the text "9" gives 0.
  EXPECT_EQ(std::vector<std::int64_t>(n.begin(), n.end()),
            (std::vector<std::int64_t>{42, -7, 1000, 0}));
  EXPECT_EQ(f.fields[4].values.StringAt(0), "a");
  // A null text cell reads as "", the same as the truly empty cell in the last row.
  EXPECT_EQ(f.fields[4].values.StringAt(1), "");
  EXPECT_EQ(f.fields[4].values.StringAt(2), "é");
  EXPECT_EQ(f.fields[4].values.StringAt(3), "");
}

TEST(TableForm, FirstChunkWithoutRowsMakesFieldsThatLaterChunksFill) {
  // The layout comes from the first chunk although it has no rows; the series form, in contrast,
  // takes up a layout only at a row.
  DataFrame f = table(
      R"({"columns":["v"],"metadata":["DOUBLE"],"rows":[]} {"columns":["v"],"metadata":["DOUBLE"],"rows":[[1],[2]]})");
  ASSERT_EQ(f.fields.size(), 1u);
  EXPECT_EQ(f.fields[0].values.size(), 2u);
}

TEST(TableForm, MalformedSecondChunkEndsTheStream) {
  // The tails are, in turn: a bad token, a chunk cut off inside a key, valid JSON that is not an
  // object, and "columns" of the wrong type. Each follows the good chunk without a separator.
  for (const char* tail : {R"({"columns":[oops]})", R"({"columns":["v"],"metadata":["DOUBLE"],"ro)",
                           R"([1,2])", R"({"columns":"v"})"}) {
    SCOPED_TRACE(tail);
    DataFrame f =
        table(std::string(R"({"columns":["v"],"metadata":["DOUBLE"],"rows":[[1],[2]]})") + tail);
    ASSERT_EQ(f.fields.size(), 1u);
    // Both rows of the good chunk survive; the failure costs only what comes after it.
    EXPECT_EQ(f.fields[0].values.size(), 2u);
  }
}

TEST(TableForm, LaterChunkMissingAFieldColumnEndsTheStream) {
  DataFrame f = table(R"({"columns":["a","b"],"metadata":["DOUBLE","DOUBLE"],"rows":[[1,2]]})"
                      R"({"columns":["a"],"metadata":["DOUBLE"],"rows":[[3]]})");
  ASSERT_EQ(f.fields.size(), 2u);
  // The second chunk has a value for "a" but none for "b". It is dropped whole, so the 3 is not
  // added and both fields keep equal lengths.
  EXPECT_EQ(f.fields[0].values.size(), 1u);
  EXPECT_EQ(f.fields[1].values.size(), 1u);
}

TEST(TableForm, UnindexableChunksAreFaults) {
  struct Case {
    const char* name;
    const char* body;
    const char* message;
  } cases[] = {
      {"metadata shorter than columns", R"({"columns":["a","b"],"metadata":["DOUBLE"],"rows":[]})",
       "index out of range [1] with length 1"},
      {"row shorter than a known column",
       R"({"columns":["a","b"],"metadata":["DOUBLE","BIGINT"],"rows":[[1,2],[3]]})",
       "index out of range [1] with length 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)table(c.body);
      // Without this a build that throws nothing would pass the case unnoticed.
      ADD_FAILURE() << "no fault";
    } catch (const WorkerFault& f) {
      EXPECT_STREQ(f.what(), c.message);
      EXPECT_FALSE(f.stack().empty());
      EXPECT_LE(f.stack().size(), 4096u);
    }
  }
  // A short row in a column of unknown type is never read.
  DataFrame f = table(R"({"columns":["a","b"],"metadata":["DOUBLE","JSON"],"rows":[[1]]})");
  // Column "b" has no cell in the row, but as a JSON column it has no field that would look for
  // one.
  EXPECT_EQ(f.fields.size(), 1u);
}

// What a chunk's rows decide as a whole (a fault, the end of the stream) holds only for a
// chunk that is sound to its end: a malformed one ends the stream as any failure does. Either
// way the rows of the chunks returned count as read, as the query's log record reports them.
TEST(Builders, ChunkOutcomesWaitForTheWholeChunk) {
  // One sound row comes before every case, so each expected row count starts at 1.
  const std::string first =
      R"({"columns":["h","v"],"metadata":["VARCHAR","DOUBLE"],"rows":[["a",1]]})";
  const char* const kBadNumber = "chunk 2: invalid JSON: Problem while parsing a number";
  // At most one of the two is set: a fault needs a chunk that was read soundly to its end, and an
  // early end means the chunk was given up without a fault.
  struct Outcome {
    const char* fault;  // empty: none
    const char* early;  // empty: the body ended cleanly
  };
  struct Case {
    const char* name;
    std::string later;
    Outcome table;
    Outcome series;
    // Shared by both forms. Rows of a sound chunk count even when it then faults (1 + 2 = 3 for
    // "row too short"); a malformed chunk adds none, so the count stays 1.
    std::size_t rowsRead;
  } cases[] = {
      {"row too short",
       R"({"columns":["h","v"],"metadata":["VARCHAR","DOUBLE"],"rows":[[],["b",2]]})",
       {"index out of range [0] with length 0", ""},
       {"index out of range [0] with length 0", ""},
       3},
      {"row too short, then a bad number",
       R"({"columns":["h","v"],"metadata":["VARCHAR","DOUBLE"],"rows":[[],[01]]})",
       {"", kBadNumber},
       {"", kBadNumber},
       1},
      {"metadata shorter than the columns",
       R"({"columns":["h","v"],"metadata":["VARCHAR"],"rows":[["b",2]]})",
       {"index out of range [1] with length 1", ""},
       {"index out of range [1] with length 1", ""},
       2},
      // The series form takes no layout from a chunk without rows.
      {"metadata shorter than the columns, no rows",
       R"({"columns":["h","v"],"metadata":["VARCHAR"],"rows":[]})",
       {"index out of range [1] with length 1", ""},
       {"", ""},
       1},
      {"metadata shorter than the columns, then a bad number",
       R"({"columns":["h","v"],"metadata":["VARCHAR"],"rows":[["b",2],[-]]})",
       {"", kBadNumber},
       {"", kBadNumber},
       1},
      // A new layout to the series form.
      {"fewer columns than the table's fields",
       R"({"columns":["h"],"metadata":["VARCHAR"],"rows":[["b"],["c"]]})",
       {"", "a later chunk has 1 columns, fewer than the first chunk's fields need"},
       {"", ""},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool inTable : {true, false}) {
      SCOPED_TRACE(inTable ? "table" : "series");
      const Outcome& want = inTable ? c.table : c.series;
      // Built afresh for each form, as a build uses up the stream, and outside the `try` so that
      // the reader can still be asked after a fault.
      Stream s(first + c.later);
      std::string fault;
      try {
        if (inTable) {
          (void)BuildTable(s.reader);
        } else {
          (void)BuildTimeSeries(s.reader, "", 0);
        }
      } catch (const WorkerFault& f) {
        fault = f.what();
      }
      EXPECT_EQ(fault, want.fault);
      // After a fault this is expected to be empty, since the reader itself found nothing wrong
      // with the chunk.
      const auto& early = s.reader.EarlyEnd();
      EXPECT_EQ(early ? early->message : "", want.early);
      EXPECT_EQ(s.reader.RowsRead(), c.rowsRead);
    }
  }
}

// The rows of "b" stand on both sides of the "a" row, so grouping has to gather rows that are not
// adjacent, and sorting has to reverse the order of first appearance.
const std::string kHostChunk =
    R"({"columns":["host","time","value"],"metadata":["VARCHAR","TIMESTAMP","DOUBLE"],)"
    R"("rows":[["b",1000,1.5],["a",2000,2.5],["b",3000,3.5]]})";

TEST(TimeSeries, GroupsByTextCellsInByteOrder) {
  auto frames = series(kHostChunk);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].name, "host:a");
  EXPECT_EQ(frames[1].name, "host:b");
  for (const auto& f : frames) {
    ASSERT_TRUE(f.meta.has_value());
    EXPECT_EQ(f.meta->preferredVisualisation, "graph");
    ASSERT_EQ(f.fields.size(), 2u);
    EXPECT_EQ(f.fields[0].name, "time");
    EXPECT_EQ(f.fields[0].values.type(), FieldValueType::kTime);
    EXPECT_FALSE(f.fields[0].config.has_value());
    EXPECT_EQ(f.fields[1].name, "value");
    ASSERT_TRUE(f.fields[1].config.has_value());
    EXPECT_EQ(f.fields[1].config->displayName, "value");
    // Every field of a series carries the tags, the time field included, while only the value
    // field has a display name.
    EXPECT_EQ(f.fields[0].labels, f.fields[1].labels);
  }
  EXPECT_EQ(frames[0].fields[1].labels, (FieldLabels{{"host", "a"}}));
  auto b = frames[1].fields[1].values.float64s();
  EXPECT_EQ(std::vector<double>(b.begin(), b.end()), (std::vector<double>{1.5, 3.5}));
}

TEST(TimeSeries, SeriesSpanChunksAndLateSeriesSortIn) {
  auto frames =
      series(kHostChunk +
             R"({"columns":["host","time","value"],"metadata":["VARCHAR","TIMESTAMP","DOUBLE"],)"
             R"("rows":[["b",4000,4.5],["", 5000, 5],["A",6000,6]]})");
  // Byte order puts capitals before small letters, so "A" comes before "a". An empty text cell
  // still makes a tag, hence "host:", whereas a null cell makes none.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].name, "host:");
  EXPECT_EQ(frames[1].name, "host:A");
  EXPECT_EQ(frames[2].name, "host:a");
  EXPECT_EQ(frames[3].name, "host:b");
  auto b = frames[3].fields[1].values.float64s();
  EXPECT_EQ(std::vector<double>(b.begin(), b.end()), (std::vector<double>{1.5, 3.5, 4.5}));
}

TEST(TimeSeries, TagsFromEveryTextColumnAndNullsFormTheirOwnSeries) {
  auto frames = series(
      R"({"columns":["host","dc","v","ok"],"metadata":["VARCHAR","VARCHAR","BIGINT","BOOLEAN"],)"
      R"("rows":[["x","y",1,true],[null,"y",2,false],[null,null,3,true]]})");
  ASSERT_EQ(frames.size(), 3u);
  // With both text cells null no tag is left, so the name is empty and sorts first.
  EXPECT_EQ(frames[0].name, "");
  EXPECT_EQ(frames[0].fields[0].labels, FieldLabels{});
  EXPECT_EQ(frames[1].name, "dc:y");
  // The name lists tags in column order, "host" before "dc", and leaves out null cells altogether.
  EXPECT_EQ(frames[2].name, "host:x, dc:y");
  EXPECT_EQ(frames[2].fields[0].labels, (FieldLabels{{"dc", "y"}, {"host", "x"}}));
  // Booleans never become fields in this form.
  EXPECT_EQ(frames[2].fields.size(), 1u);
  EXPECT_EQ(frames[2].fields[0].values.type(), FieldValueType::kInt64);
}

TEST(TimeSeries, SeriesAreIdentifiedByTheirNames) {
  // Different text cells that spell one name join one series, keeping the first row's tags;
  // equal cells under renamed columns spell another name, so they form another series.
  auto frames = series(R"({"columns":["a","b","v"],"metadata":["VARCHAR","VARCHAR","BIGINT"],)"
                       R"("rows":[["x, b:y",null,1],["x","y",2],["x, b:y",null,3]]})"
                       R"({"columns":["c","b","v"],"metadata":["VARCHAR","VARCHAR","BIGINT"],)"
                       R"("rows":[["x","y",4]]})"
                       R"({"columns":["a","b","v"],"metadata":["VARCHAR","VARCHAR","BIGINT"],)"
                       R"("rows":[["x","y",5]]})");
  // The first row's single cell "x, b:y" under "a" spells "a:x, b:y", just as the cells "x" and
  // "y" do together. Values 1, 2, 3 and 5 therefore share a series, and only 4, under column "c",
  // stands apart.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].name, "a:x, b:y");
  EXPECT_EQ(frames[0].fields[0].labels, (FieldLabels{{"a", "x, b:y"}}));
  auto v = frames[0].fields[0].values.int64s();
  EXPECT_EQ(std::vector<std::int64_t>(v.begin(), v.end()), (std::vector<std::int64_t>{1, 2, 3, 5}));
  EXPECT_EQ(frames[1].name, "c:x, b:y");
  EXPECT_EQ(frames[1].fields[0].values.int64s()[0], 4);
}

TEST(TimeSeries, TimeStampsCutToSecondsAndShiftedByTheOffset) {
  const std::int64_t hour = 3'600'000;
  auto frames = series(R"({"columns":["time","v"],"metadata":["TIMESTAMP","DOUBLE"],)"
                       R"("rows":[[1704067201500,1],["1704067201500",2],[-1500,3],[null,4]]})",
                       "", hour);
  ASSERT_EQ(frames.size(), 1u);
  auto t = frames[0].fields[0].values.int64s();
  // Stamps are cut toward zero to whole seconds before the shift: 1704067201500 becomes
  // 1704067201000 and -1500 becomes -1000, not -2000. Text and null cells give a plain 0 without
  // the offset.
  EXPECT_EQ(std::vector<std::int64_t>(t.begin(), t.end()),
            (std::vector<std::int64_t>{(1704067201000 + hour) * kMs, 0, (-1000 + hour) * kMs, 0}));
}

TEST(TimeSeries, NoRowsNoFramesAndTextOnlyColumnsNoFields) {
  // Series come from rows, so a layout alone makes no frame.
  EXPECT_TRUE(series(R"({"columns":["v"],"metadata":["DOUBLE"],"rows":[]})").empty());
  EXPECT_TRUE(series("").empty());
  auto frames = series(R"({"columns":["h"],"metadata":["VARCHAR"],"rows":[["a"],["b"]]})");
  // Each distinct text value still makes a frame, though there is no time or number column to give
  // it a field.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].fields.empty());
}

// A later layout is taken up at its chunk's first row: positions of the same kind keep their
// values, those of another kind read their earlier rows as non-number cells, and a chunk
// without rows changes nothing.
TEST(TimeSeries, LaterLayoutsTakeEffectAtTheirFirstRow) {
  const std::string doubles =
      R"({"columns":["h","t","v"],"metadata":["VARCHAR","TIMESTAMP","DOUBLE"],"rows":[["a",1000,1.5]]})";
  const std::string bigints =
      R"({"columns":["h","t","v"],"metadata":["VARCHAR","TIMESTAMP","BIGINT"],)";
  {
    // The BIGINT chunk has no rows. Had its layout been taken up, the value field would have
    // changed kind and the first 1.5 would be lost.
    auto frames = series(doubles + bigints + R"("rows":[]})" + doubles);
    ASSERT_EQ(frames.size(), 1u);
    auto v = frames[0].fields[1].values.float64s();
    EXPECT_EQ(std::vector<double>(v.begin(), v.end()), (std::vector<double>{1.5, 1.5}));
  }
  {
    auto frames = series(doubles + bigints + R"("rows":[["a",2000,7.9]]})");
    ASSERT_EQ(frames.size(), 1u);
    auto t = frames[0].fields[0].values.int64s();
    EXPECT_EQ(std::vector<std::int64_t>(t.begin(), t.end()),
              (std::vector<std::int64_t>{1000 * kMs, 2000 * kMs}));
    // The value position turns from DOUBLE to BIGINT, so the earlier 1.5 reads as 0 and 7.9 is cut
    // to 7. The time position keeps its kind and with it both stamps.
    ASSERT_EQ(frames[0].fields[1].values.type(), FieldValueType::kInt64);
    auto v = frames[0].fields[1].values.int64s();
    EXPECT_EQ(std::vector<std::int64_t>(v.begin(), v.end()), (std::vector<std::int64_t>{0, 7}));
  }
}

TEST(TimeSeries, UnindexableRowsAreFaults) {
  // The second body lacks only a text cell, which is a fault too because the series name needs it;
  // in the third the fault comes from a later row of the chunk.
  for (const char* body :
       {R"({"columns":["h","v"],"metadata":["VARCHAR"],"rows":[["a",1]]})",
        R"({"columns":["v","h"],"metadata":["DOUBLE","VARCHAR"],"rows":[[1]]})",
        R"({"columns":["h","v"],"metadata":["VARCHAR","DOUBLE"],"rows":[["a",1],["a"]]})"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW((void)series(body), WorkerFault);
  }
}

TEST(DisplayName, AliasPlaceholders) {
  // A longer tag name must win over its own prefix: replacing "$tag_host" first would turn
  // "$tag_hostname" into "aname". A placeholder for an unknown tag stays as written, and repeated
  // placeholders are all replaced.
  struct Case {
    const char* alias;
    FieldLabels tags;
    const char* want;
  } cases[] = {
      {"", {{"host", "a"}}, "value"},
      {"$tag_host $field_name", {{"host", "a"}}, "a value"},
      {"cpu", {{"host", "a"}}, "cpu"},
      {"$tag_hostname/$tag_host", {{"host", "a"}, {"hostname", "long"}}, "long/a"},
      {"$tag_missing", {{"host", "a"}}, "$tag_missing"},
      {"$field_name$field_name", {}, "valuevalue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    EXPECT_EQ(DisplayName(c.alias, c.tags, "value"), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::plugin
