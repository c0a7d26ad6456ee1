// The builders take later chunks' rows one by one as the reader decodes them, and fall back to
// whole chunks for anything unusual. Both ways must give the same frames, byte for byte, or
// the same fault: each case below is read both ways and the outcomes compared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/frames/frames.h"
#include "pkg/plugin/builders.h"
#include "pkg/plugin/byte_source.h"
#include "pkg/plugin/worker_fault.h"

namespace tarnvik::plugin {
namespace {

// The frames as Arrow files, or the fault's message.
struct Outcome {
  std::vector<std::string> files;
  std::string fault;
  std::size_t rows = 0;
  std::size_t streamedChunks = 0;
};

template <class Build>
Outcome read(const std::string& body, bool stream, Build build) {
  // Small read pieces, so chunks straddle reads; a small cell limit for the oversized case.
  StringByteSource source(body, 7);
  ChunkedResponse reader(source, ReaderLimits{.cellBytes = 64, .streamRows = stream});
  Outcome out;
  try {
    const std::vector<DataFrame> frames = build(reader);
    auto files = frames::EncodeFrames(frames);
    EXPECT_TRUE(files.has_value());
    if (files) out.files = std::move(*files);
  } catch (const WorkerFault& f) {
    out.fault = f.what();
  }
  out.rows = reader.RowsRead();
  out.streamedChunks = reader.StreamedChunks();
  return out;
}

// Returns the number of chunks read one row at a time.
template <class Build>
std::size_t expectSameBothWays(const std::string& body, Build build) {
  const Outcome whole = read(body, false, build);
  const Outcome streamed = read(body, true, build);
  EXPECT_EQ(whole.streamedChunks, 0u);
  EXPECT_EQ(streamed.fault, whole.fault);
  EXPECT_EQ(streamed.rows, whole.rows);
  EXPECT_EQ(streamed.files, whole.files);
  return streamed.streamedChunks;
}

struct Case {
  const char* name;
  std::string chunk;  // read between a first chunk and a plain last one
};

std::string chunk(std::string_view columns, std::string_view metadata, std::string_view rest) {
  return std::string(R"({"columns":)")
      .append(columns)
      .append(R"(,"metadata":)")
      .append(metadata)
      .append(",")
      .append(rest)
      .append("}");
}

// Cases that any layout shares; `row` is a plain row of the layout, `other` another one.
std::vector<Case> commonCases(std::string_view columns, std::string_view metadata,
                              const std::string& row, const std::string& other) {
  const auto with = [&](std::string_view rest) { return chunk(columns, metadata, rest); };
  const std::string rows = "[" + row + "," + other + "]";
  return {
      {"plain", with(R"("rows":)" + rows)},
      {"no rows", with(R"("rows":[])")},
      {"rows null", with(R"("rows":null)")},
      {"rows not an array", with(R"("rows":5)")},
      {"rows before the layout", std::string(R"({"rows":)") + rows + R"(,"columns":)" +
                                     std::string(columns) + R"(,"metadata":)" +
                                     std::string(metadata) + "}"},
      {"rows twice", with(R"("rows":)" + rows + R"(,"rows":[)" + other + "]")},
      {"columns again after rows",
       with(R"("rows":)" + rows + R"(,"columns":)" + std::string(columns))},
      {"unknown key after rows", with(R"("rows":)" + rows + R"(,"extra":{"a":[1,"\u00e9"]})")},
      {"null row", with(R"("rows":[)" + row + ",null," + other + "]")},
      {"row not an array", with(R"("rows":[)" + row + ",7," + other + "]")},
      {"empty row", with(R"("rows":[)" + row + ",[]]")},
      {"syntax error after rows", with(R"("rows":)" + rows + R"(,"x":tru)")},
      {"bad number in the last row", with(R"("rows":[)" + row + ",[01]]")},
      {"lone surrogate in the last row", with(R"("rows":[)" + row + R"(,["\ud800",1,2,3,4]])")},
      {"invalid UTF-8 in the last row",
       with(R"("rows":[)" + row + ",[\"a\xff\",\"b\xc3\",1,2,3]]")},
      {"cell over the limit", with(R"("rows":[)" + row + ",[\"" + std::string(65, 'x') + "\"]]")},
      {"mismatch before rows", std::string(R"({"columns":5,"metadata":)") + std::string(metadata) +
                                   R"(,"rows":)" + rows + "}"},
      {"columns renamed", chunk(R"(["p","q","r","s","t","u"])", metadata, R"("rows":)" + rows)},
      {"fewer columns", chunk(R"(["a"])", R"(["VARCHAR"])", R"("rows":[["x"]])")},
      {"metadata shorter than columns", chunk(columns, R"(["VARCHAR"])", R"("rows":)" + rows)},
      {"no rows key", with(R"("extra":1)")},
  };
}

TEST(RowStream, TableFramesAreTheSameEitherWay) {
  const std::string columns = R"(["t","d","b","n","s","x"])";
  const std::string metadata = R"(["TIMESTAMP","DOUBLE","BOOLEAN","BIGINT","VARCHAR","JSON"])";
  const std::string row = R"([1704067200123,1.25,true,42,"a\"b\u00e9\ud83d\ude00",{"k":[1]}])";
  const std::string other = R"(["7",-0,false,-7.9,"plain",null])";
  std::vector<Case> cases = commonCases(columns, metadata, row, other);
  // Odd cells in every typed column, in a later chunk.
  cases.push_back(
      {"odd cells", chunk(columns, metadata,
                          R"("rows":[[-1500,1e400,null,12345678901234567890,null,1],)"
                          R"([9223372036854775808,1.5e-400,"true",9.99e18,12,[1]],)"
                          R"([1.5,-1E+2,{},"9",true,"x"],[null,4.9e-324,1,-9.3e18,"",""],)"
                          R"([0.1e1,123456789012345678901234567890,0,1e19,"\u0000\n",2]])")});
  cases.push_back({"short row", chunk(columns, metadata, R"("rows":[)" + row + ",[1,2,true]]")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = chunk(columns, metadata, R"("rows":[)" + row + "]") + "\n" + c.chunk +
                             "\n" +
                             chunk(columns, metadata, R"("rows":[)" + other + "," + row + "]");
    const std::size_t streamed = expectSameBothWays(
        body, [](ChunkedResponse& reader) { return std::vector<DataFrame>{BuildTable(reader)}; });
    // The first chunk makes the fields; the plain later ones go row by row.
    if (c.name == std::string("plain")) {
      EXPECT_EQ(streamed, 2u);
    }
  }
}

TEST(RowStream, SeriesFramesAreTheSameEitherWay) {
  const std::string columns = R"(["host","time","v","n","dc","ok"])";
  const std::string metadata = R"(["VARCHAR","TIMESTAMP","DOUBLE","BIGINT","VARCHAR","BOOLEAN"])";
  const std::string row = R"(["a",1704067201500,1.5,7,"x",true])";
  const std::string other = R"(["b",1704067202500,2.5,-8.5,null,false])";
  std::vector<Case> cases = commonCases(columns, metadata, row, other);
  // New series made early in a chunk that is then read again whole: the last chunk must still
  // find every series where the whole read put it.
  for (const char* tail : {R"(["\ud800",1,2,3,"y"])", R"(["c",1,2,3,"y"],tru)",
                           R"(["c",1,2,3,"y"],null)", R"(["d"])"}) {
    cases.push_back({tail, chunk(columns, metadata,
                                 R"("rows":[["c",1,2,3,"y"],["a",5,6,7,"x"],["e",1,2,3,null],)" +
                                     std::string(tail) + "]")});
  }
  cases.push_back({"value column missing from a row",
                   chunk(columns, metadata, R"("rows":[["a",1,2,3,"x"],["a",1]])")});
  cases.push_back({"text column missing from a row",
                   chunk(columns, metadata, R"("rows":[["a",1,2,3,"x"],["a",1,2,3]])")});
  cases.push_back({"odd cells", chunk(columns, metadata,
                                      R"("rows":[["a",-1500,1e400,9.99e18,"x"],)"
                                      R"([null,9223372036854775807,"1",1e19,null],)"
                                      R"(["a\u0000",1.5,-0,-1e400,"x"],["",null,{},[],"x"]])")});
  cases.push_back(
      {"layout change", chunk(R"(["host","time","v"])", R"(["VARCHAR","TIMESTAMP","BIGINT"])",
                              R"("rows":[["a",1,2],["z",3,4]])")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        chunk(columns, metadata, R"("rows":[)" + row + "]") + "\n" + c.chunk + "\n" +
        chunk(columns, metadata,
              R"("rows":[)" + other + "," + row + R"(,["c",9,9,9,"y"],["d",9,9,9,"y"]])") +
        // Text columns at new places: series are found by their names again, not their cells.
        chunk(R"(["j","host","time","v","n","dc"])",
              R"(["JSON","VARCHAR","TIMESTAMP","DOUBLE","BIGINT","VARCHAR"])",
              R"("rows":[[0,"a",1,2,3,"x"],[0,"c",1,2,3,"y"],[0,"e",1,2,3,null]])");
    const std::size_t streamed = expectSameBothWays(body, [](ChunkedResponse& reader) {
      return BuildTimeSeries(reader, "$tag_host $field_name", 3'600'000);
    });
    if (c.name == std::string("plain")) {
      EXPECT_EQ(streamed, 2u);
    }
  }
}

}  // namespace
}  // namespace tarnvik::plugin
