// The builders take every chunk's rows one by one, through the same calls whichever way the
// reader went. Those rows come either from the quick pass over the usual chunk's bytes or,
// when it hands a chunk back, from simdjson's whole read, or from a chunk the reader returned
// whole; or, for a large answer, from the quick pass on the decode pool, whose pieces are
// appended in chunk order (a chunk whose rows decided anything as a whole is sent back and
// decoded in turn). All four ways (whole chunks, simdjson only, quick pass first, the pool)
// must give the same frames, byte for byte, the same fault, the same early end and the same
// count of rows read: each case below is read every way and the outcomes compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/frames/frames.h"
#include "pkg/plugin/builders.h"
#include "pkg/plugin/decode_pool.h"
#include "pkg/plugin/json/testing/cells.h"
#include "pkg/plugin/seams/byte_source.h"
#include "pkg/plugin/testing/read_outcome.h"
#include "pkg/plugin/worker_fault.h"

namespace tarnvik::plugin {
namespace {

using Outcome = ReadOutcome;

enum class Way { kWhole, kSimdjsonOnly, kQuickPassFirst, kPool };

// Every chunk after the first goes to the pool, at most two at a time, so that a chunk read in
// turn has another in flight behind it.
OrderedOptions optionsFor(Way way) {
  static DecodePool pool(3);
  if (way != Way::kPool) return {.parallel = false};
  return {.pool = &pool, .largeBytes = 0, .maxInFlight = 2};
}

template <class Build>
Outcome read(const std::string& body, Way way, Build build) {
  // Small read pieces, so chunks straddle reads; a small cell limit for the oversized case.
  StringByteSource source(body, 7);
  ChunkedResponse reader(
      source, ReaderLimits{.cellBytes = 64},
      ReaderWays{.rowsToSink = way != Way::kWhole, .quickPass = way >= Way::kQuickPassFirst});
  return ReadToTheEnd(reader, [&] { return build(reader, optionsFor(way)); });
}

// Returns the number of chunks read one row at a time.
template <class Build>
std::size_t expectSameEveryWay(const std::string& body, Build build) {
  const Outcome whole = read(body, Way::kWhole, build);
  const Outcome simdjson = read(body, Way::kSimdjsonOnly, build);
  const Outcome quick = read(body, Way::kQuickPassFirst, build);
  const Outcome pool = read(body, Way::kPool, build);
  EXPECT_EQ(whole.streamedChunks, 0u);
  for (const Outcome* streamed : {&simdjson, &quick, &pool}) {
    SCOPED_TRACE(streamed == &quick  ? "quick pass first"
                 : streamed == &pool ? "pool"
                                     : "simdjson only");
    EXPECT_EQ(streamed->fault, whole.fault);
    EXPECT_EQ(streamed->early, whole.early);
    EXPECT_EQ(streamed->rows, whole.rows);
    EXPECT_EQ(streamed->files, whole.files);
  }
  // What the quick pass hands back, the whole read gives to the sink or not exactly as it
  // would alone.
  EXPECT_EQ(quick.streamedChunks, simdjson.streamedChunks);
  EXPECT_EQ(pool.streamedChunks, quick.streamedChunks);
  return quick.streamedChunks;
}

struct Case {
  const char* name;
  std::string chunk;     // read between a first chunk and a plain last one
  bool streams = false;  // its rows go one by one to either builder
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
      // What a chunk's rows decide waits until the whole chunk has proved sound.
      {"fewer columns, then a bad number",
       chunk(R"(["a"])", R"(["VARCHAR"])", R"("rows":[["x"],[01]])")},
      {"metadata shorter than columns, then a bad number",
       chunk(columns, R"(["VARCHAR"])", R"("rows":[)" + row + ",[01]]")},
      {"metadata shorter than columns, no rows", chunk(columns, R"(["VARCHAR"])", R"("rows":[])")},
      {"no rows key", with(R"("extra":1)")},
  };
}

// The chunk again with white space of every kind before and after every structural byte
// outside strings, and around the whole object.
std::string spaced(std::string_view json) {
  static constexpr std::string_view kBlanks[] = {" ", "\r\n", "\t", "\n \t\r"};
  std::string out = "\r\n\t ";
  std::size_t k = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : json) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    inString = c == '"';
    if (std::string_view("{}[],:").find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    out.append(kBlanks[k % 4]).append(1, c).append(kBlanks[(k + 1) % 4]);
    k += 2;
  }
  return out + " \t\r\n";
}

// `rows` as the value of "rows".
std::string rowsOf(std::initializer_list<std::string> rows) {
  std::string out = R"("rows":[)";
  for (const std::string& r : rows) out.append(out.back() == '[' ? "" : ",").append(r);
  return out + "]";
}

// A row of the six columns that both layouts have, every cell `cell`.
std::string every(std::string_view cell) {
  std::string out = "[";
  for (int i = 0; i < 6; ++i) out.append(i == 0 ? "" : ",").append(cell);
  return out + "]";
}

// `names` with `insert` put at the start of the first name.
std::string intoFirstName(std::string_view names, std::string_view insert) {
  return std::string(names.substr(0, 2)).append(insert).append(names.substr(2));
}

// `names` with each name's first character written as a \u escape: the same names decoded.
std::string escapeFirstCharacters(std::string_view names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += names[i];
    if (names[i] == '"' && i + 1 < names.size() && (names[i - 1] == '[' || names[i - 1] == ',')) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(names[++i]));
      out += hex;
    }
  }
  return out;
}

// Chunks at every edge of what the quick pass over a chunk's bytes takes: each must come out
// exactly as simdjson and the whole read make it, whether the quick pass reads it or hands it
// back.
std::vector<Case> edgeCases(std::string_view columns, std::string_view metadata) {
  const auto with = [&](std::string_view rest) { return chunk(columns, metadata, rest); };
  const std::string plain = rowsOf({every("1"), every("\"a\""), every("true")});
  std::vector<Case> cases = {
      {"white space everywhere", spaced(with(rowsOf({every("1.5"), every("\"a b\""), every("-2e3"),
                                                     every("null"), every("false"), "[]"})))},
      {"form feed between cells", with(R"("rows":[[1,)"
                                       "\f"
                                       "2,3,4,5,6]]")},
      {"vertical tab between rows", with(R"("rows":[)" + every("1") + ",\v" + every("2") + "]")},
      {"white space before the next chunk", with(plain) + " \t\r\n\r\n\t ", true},
      {"no rows, spaced", with(R"("rows": [ ])"), true},
      {"empty row, spaced", with(rowsOf({every("1"), "[ \t\r\n]"}))},
      {"empty row only", with(rowsOf({"[]"}))},
      {"unknown key before rows", with(R"("extra":[1,{"a":"b"}],)" + plain), true},
      {"unknown key first",
       R"({"extra":"x","columns":)" + std::string(columns) + R"(,"metadata":)" +
           std::string(metadata) + "," + plain + "}",
       true},
      {"columns null",
       R"({"columns":null,"metadata":)" + std::string(metadata) + "," + plain + "}"},
      {"metadata null",
       R"({"columns":)" + std::string(columns) + R"(,"metadata":null,)" + plain + "}"},
      {"columns twice",
       R"({"columns":["z"],"columns":)" + std::string(columns) + R"(,"metadata":)" +
           std::string(metadata) + "," + plain + "}",
       true},
      {"a null column name",
       chunk("[null" + std::string(columns.substr(columns.find(','))), metadata, plain)},
      {"escaped column names", chunk(escapeFirstCharacters(columns), metadata, plain), true},
      {"escaped types", chunk(columns, escapeFirstCharacters(metadata), plain), true},
      {"escape in a column name", chunk(intoFirstName(columns, "\\n"), metadata, plain)},
      {"invalid UTF-8 in a column name", chunk(intoFirstName(columns, "\xff"), metadata, plain)},
      {"control byte in a column name", chunk(intoFirstName(columns, "\x01"), metadata, plain)},
      {"escaped key \"columns\"",
       R"({"col\u0075mns":)" + std::string(columns) + R"(,"metadata":)" + std::string(metadata) +
           "," + plain + "}",
       true},
      {"escaped key \"metadata\"",
       R"({"columns":)" + std::string(columns) + R"(,"metad\u0061ta":)" + std::string(metadata) +
           "," + plain + "}",
       true},
      {"escaped key \"rows\"", with(R"("r\u006fws":[)" + every("1") + "]"), true},
      {"nested cells",
       with(rowsOf({every("1"), every(R"([1,[2,{}]])"), every(R"({"a":{"b":[]}})"), every("[]"),
                    every("{}")})),
       true},
      {"rows an object", with(R"("rows":{})")},
      {"rows a string", with(R"("rows":"x")")},
      {"comma after the last row", with(R"("rows":[)" + every("1") + ",]")},
      {"comma after the last cell", with(R"("rows":[[1,2,3,4,5,6,]])")},
      {"comma missing between cells", with(R"("rows":[[1 2,3,4,5,6]])")},
      {"comma missing between rows", with(R"("rows":[)" + every("1") + every("2") + "]")},
      {"comma after the names", chunk(R"(["t","d","b","n","s","x",])", metadata, plain)},
      {"colon missing", with(R"("rows"[)" + every("1") + "]")},
      {"two commas between keys", R"({"columns":)" + std::string(columns) + ",," + plain + "}"},
      {"number at the cell limit", with(rowsOf({every("1"), every("1" + std::string(63, '0'))})),
       true},
      {"number over the cell limit", with(rowsOf({every("1"), every("1" + std::string(64, '0'))}))},
      {"string at the cell limit",
       with(rowsOf({every("1"), every("\"" + std::string(64, 'y') + "\"")})), true},
      {"multi-byte string over the cell limit",
       with(rowsOf({every("1"), every("\"" + std::string(31, 'y') + "\xc3\xa9\xf0\x9f\x98\x80" +
                                      std::string(28, 'y') + "\"")}))},
  };

  // Valid UTF-8 of every length, at its limits, and across the 16-byte steps strings are
  // searched in.
  std::vector<std::string> texts = {
      "\"\xc3\xa9\xc3\xbc\"",                                  // é ü
      "\"\xc2\x80\xdf\xbf\"",                                  // U+0080, U+07FF
      "\"\xe2\x82\xac\xe6\x97\xa5\"",                          // € 日
      "\"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\"",  // U+0800 U+D7FF U+E000 U+FFFF
      "\"\xf0\x9f\x98\x80\xf0\x9d\x84\x9e\"",                  // 😀 𝄞
      "\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"",                  // U+10000 U+10FFFF
      "\"\x7f\"",
  };
  for (std::size_t pad = 11; pad <= 17; ++pad) {
    texts.push_back("\"" + std::string(pad, 'a') + "\xe2\x82\xac" + "b\"");
    texts.push_back("\"" + std::string(pad, 'a') + "\xf0\x9f\x98\x80\"");
  }
  std::string rows = R"("rows":[)" + every("1");
  for (const std::string& t : texts) rows += "," + every(t);
  cases.push_back({"valid UTF-8 in cells", with(rows + "]"), true});

  // Contents of a string cell that the quick pass must hand back (or read exactly right).
  struct Text {
    const char* name;
    std::string_view content;
    bool streams = false;
  };
  static constexpr Text kStrings[] = {
      {"overlong C0", "\xc0\xaf"},
      {"overlong C1", "\xc1\xbf"},
      {"overlong E0 80", "\xe0\x80\xaf"},
      {"overlong F0 80", "\xf0\x80\x80\x80"},
      {"surrogate ED A0 80", "\xed\xa0\x80"},
      {"past U+10FFFF: F4 90", "\xf4\x90\x80\x80"},
      {"F5", "\xf5\x80\x80\x80"},
      {"FF", "\xff"},
      {"lone continuation", "\x80"},
      {"two-byte sequence cut by the quote", "a\xc3"},
      {"three-byte sequence cut by the quote", "\xe2\x82"},
      {"four-byte sequence cut by the quote", "\xf0\x9f\x98"},
      {"lead byte before ASCII", "\xc3("},
      {"invalid UTF-8 after 16 bytes", "0123456789abcdef\xe2("},
      {"control byte 01", "a\x01"},
      {"control byte 1F", "\x1f"},
      {"raw tab", "a\tb"},
      {"raw line feed", "a\nb"},
      {"NUL byte", std::string_view("a\0b", 3)},
      {"escaped quote", R"(a\"b)", true},
      {"escaped backslash before the quote", R"(x\\)", true},
      {"simple escapes", R"(\/\b\f\n\r\t)", true},
      {"unicode escapes", R"(\u0041\u00e9\u20ac\ud83d\ude00)", true},
      {"lone low surrogate", R"(\udc00)"},
      {"unknown escape", R"(\x)"},
      {"short unicode escape", R"(\u12)"},
  };
  for (const Text& t : kStrings) {
    const std::string cell = "\"" + std::string(t.content) + "\"";
    cases.push_back({t.name, with(rowsOf({every("1"), every(cell), every("2")})), t.streams});
  }

  // Cells cut or followed by more than their grammar allows.
  static constexpr const char* kBadCells[] = {
      "-",    "-0-",   "01",   "-01",   "00",        "1.",       ".5",        "-.5",
      "1e",   "1e+",   "1E-",  "1.e5",  "+1",        "--1",      "1..2",      "1.2.3",
      "0x10", "1e5.5", "1ee5", "0-",    "1f",        "Infinity", "-Infinity", "NaN",
      "tru",  "truex", "nul",  "nulll", "fal",       "falsey",   "True",      "truE",
      "nulL", "falsE", "t",    "true1", "null\"x\"", "'a'",      "\"a\"b",
  };
  for (const char* bad : kBadCells) {
    cases.push_back({bad, with(rowsOf({every("1"), every(bad), every("2")}))});
  }

  // Valid numbers, converted by the quick pass itself or left to the parse functions.
  std::string numbers = R"("rows":[)" + every("1");
  for (const std::string_view n : testing::EdgeNumbers()) numbers += "," + every(n);
  numbers += "]";
  cases.push_back({"numbers at the edges of the grammar", with(numbers), true});
  cases.push_back({"numbers at the edges of the grammar, spaced", spaced(with(numbers)), true});
  return cases;
}

// Reads each case after a plain first chunk and before `rest` (`restChunks` chunks), then as
// the first chunk itself. In the first place the plain chunk, the case (when it is one that
// streams) and the chunks after it go row by row: the first chunk makes the table's fields, or
// takes the series' layout, as its rows begin. In the second, whatever the case's rows began to
// make must be undone when it is read whole after all.
template <class Build>
void expectEveryCaseEveryWay(const std::vector<Case>& cases, const std::string& plainFirst,
                             const std::string& rest, std::size_t restChunks, Build build) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t streamed =
        expectSameEveryWay(plainFirst + "\n" + c.chunk + "\n" + rest, build);
    if (c.name == std::string("plain") || c.streams) {
      EXPECT_EQ(streamed, 2 + restChunks);
    }
    SCOPED_TRACE("as the first chunk");
    expectSameEveryWay(c.chunk + "\n" + plainFirst + "\n" + rest, build);
  }
}

TEST(RowStream, TableFramesAreTheSameEveryWay) {
  const std::string columns = R"(["t","d","b","n","s","x"])";
  const std::string metadata = R"(["TIMESTAMP","DOUBLE","BOOLEAN","BIGINT","VARCHAR","JSON"])";
  const std::string row = R"([1704067200123,1.25,true,42,"a\"b\u00e9\ud83d\ude00",{"k":[1]}])";
  const std::string other = R"(["7",-0,false,-7.9,"plain",null])";
  std::vector<Case> cases = commonCases(columns, metadata, row, other);
  for (Case& c : edgeCases(columns, metadata)) cases.push_back(std::move(c));
  // Odd cells in every typed column, in a later chunk.
  cases.push_back(
      {"odd cells", chunk(columns, metadata,
                          R"("rows":[[-1500,1e400,null,12345678901234567890,null,1],)"
                          R"([9223372036854775808,1.5e-400,"true",9.99e18,12,[1]],)"
                          R"([1.5,-1E+2,{},"9",true,"x"],[null,4.9e-324,1,-9.3e18,"",""],)"
                          R"([0.1e1,123456789012345678901234567890,0,1e19,"\u0000\n",2]])")});
  cases.push_back({"short row", chunk(columns, metadata, R"("rows":[)" + row + ",[1,2,true]]")});
  cases.push_back({"short row, then a bad number",
                   chunk(columns, metadata, R"("rows":[)" + row + ",[1,2,true],[01]]")});
  // The quick pass takes the short row, then hands the chunk back at the escapes.
  cases.push_back(
      {"short row, then escapes", chunk(columns, metadata, R"("rows":[[1,2,true],)" + row + "]")});
  const std::string plainFirst = chunk(columns, metadata, R"("rows":[)" + row + "]");
  const std::string plainLast = chunk(columns, metadata, R"("rows":[)" + other + "," + row + "]");
  expectEveryCaseEveryWay(cases, plainFirst, plainLast, 1,
                          [](ChunkedResponse& reader, const OrderedOptions& options) {
                            return std::vector<DataFrame>{BuildTable(reader, options)};
                          });
}

TEST(RowStream, SeriesFramesAreTheSameEveryWay) {
  const std::string columns = R"(["host","time","v","n","dc","ok"])";
  const std::string metadata = R"(["VARCHAR","TIMESTAMP","DOUBLE","BIGINT","VARCHAR","BOOLEAN"])";
  const std::string row = R"(["a",1704067201500,1.5,7,"x",true])";
  const std::string other = R"(["b",1704067202500,2.5,-8.5,null,false])";
  std::vector<Case> cases = commonCases(columns, metadata, row, other);
  for (Case& c : edgeCases(columns, metadata)) cases.push_back(std::move(c));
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
  // Another layout: fewer columns, one value column of another kind, one text column less.
  const auto relaid = [](std::string_view rows) {
    return chunk(R"(["host","time","v"])", R"(["VARCHAR","TIMESTAMP","BIGINT"])", rows);
  };
  cases.push_back({"layout change", relaid(R"("rows":[["a",1,2],["z",3,4]])")});
  // Taken up at the first row, then taken back: later chunks find the layout and the series
  // as they were.
  cases.push_back(
      {"layout change, then a bad number", relaid(R"("rows":[["a",1,2],["z",3,4],[01]])")});
  cases.push_back(
      {"layout change, then escapes", relaid(R"("rows":[["a",1,2],["z",3,4],["\u0061",5,6]])")});
  cases.push_back({"layout change, then a lone surrogate",
                   relaid(R"("rows":[["a",1,2],["z",3,4],["\ud800",5,6]])")});
  cases.push_back({"layout change, then a short row", relaid(R"("rows":[["a",1,2],[]])")});
  // A chunk without rows leaves the layout as it was.
  cases.push_back({"layout change without rows", relaid(R"("rows":[])")});
  cases.push_back({"text column missing from a row, then a bad number",
                   chunk(columns, metadata, R"("rows":[["a",1,2,3,"x"],["a",1,2,3],[01]])")});
  const std::string plainFirst = chunk(columns, metadata, R"("rows":[)" + row + "]");
  const std::string rest =
      chunk(columns, metadata,
            R"("rows":[)" + other + "," + row + R"(,["c",9,9,9,"y"],["d",9,9,9,"y"]])") +
      // Text columns at new places: series are found by their names again, not their cells.
      chunk(R"(["j","host","time","v","n","dc"])",
            R"(["JSON","VARCHAR","TIMESTAMP","DOUBLE","BIGINT","VARCHAR"])",
            R"("rows":[[0,"a",1,2,3,"x"],[0,"c",1,2,3,"y"],[0,"e",1,2,3,null]])");
  const auto build = [](ChunkedResponse& reader, const OrderedOptions& options) {
    return BuildTimeSeries(reader, "$tag_host $field_name", 3'600'000, options);
  };
  expectEveryCaseEveryWay(cases, plainFirst, rest, 2, build);
}

// A table whose first chunk makes no field takes any later chunk, even one that names no
// columns before its rows: only the layout that follows them can then fault the answer.
TEST(RowStream, TableWithoutFieldsIsTheSameEveryWay) {
  const std::string first = R"({"columns":["x"],"metadata":["JSON"],"rows":[[1]]})";
  const Case cases[] = {
      {"plain", R"({"columns":["x"],"metadata":["JSON"],"rows":[[1],[2]]})", true},
      {"no layout", R"({"rows":[[1],[2]]})", true},
      {"layout after the rows", R"({"rows":[[1]],"columns":["x"],"metadata":["JSON"]})"},
      {"columns after the rows, no types", R"({"rows":[[1]],"columns":["x"]})"},
      {"types after the rows", R"({"rows":[[1]],"metadata":["JSON"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t streamed = expectSameEveryWay(
        first + c.chunk + first, [](ChunkedResponse& reader, const OrderedOptions& options) {
          return std::vector<DataFrame>{BuildTable(reader, options)};
        });
    if (c.streams) {
      EXPECT_EQ(streamed, 3u);
    }
  }
}

// Names beyond ASCII: the quick pass compares them, as the builders do, only after simdjson
// would have decoded them, so raw and escaped spellings of one name must lead to one result.
TEST(RowStream, NamesBeyondAsciiAreTheSameEveryWay) {
  // hôst, 時間, v😀, n, dc
  const std::string columns =
      "[\"h\xc3\xb4st\",\"\xe6\x99\x82\xe9\x96\x93\",\"v\xf0\x9f\x98\x80\","
      "\"n\",\"dc\"]";
  const std::string escaped = R"(["h\u00f4st","\u6642\u9593","v\ud83d\ude00","\u006e","dc"])";
  const std::string metadata = R"(["VARCHAR","TIMESTAMP","DOUBLE","BIGINT","VARCHAR"])";
  const std::string rows =
      "\"rows\":[[\"\xc3\xa9\",1704067201500,1.5,7,\"\xf0\x9f\x98\x80\"],"
      "[\"b\",1704067202500,-2.5e3,8,\"\xe2\x82\xac\"]]";
  const Case cases[] = {
      {"raw names", chunk(columns, metadata, rows)},
      {"escaped names", chunk(escaped, metadata, rows)},
      {"names spaced", spaced(chunk(columns, metadata, rows))},
      {"one name cut inside its sequence",
       chunk("[\"h\xc3\",\"\xe6\x99\x82\xe9\x96\x93\",\"v\xf0\x9f\x98\x80\",\"n\",\"dc\"]",
             metadata, rows)},
      {"one name with a surrogate",
       chunk("[\"h\xed\xa0\x80\",\"\xe6\x99\x82\xe9\x96\x93\",\"v\xf0\x9f\x98\x80\",\"n\",\"dc\"]",
             metadata, rows)},
      {"type with a replacement",
       chunk(columns, "[\"VARCHAR\",\"TIMESTAMP\",\"DOUBLE\xff\",\"BIGINT\",\"VARCHAR\"]", rows)},
  };
  const auto table = [](ChunkedResponse& reader, const OrderedOptions& options) {
    return std::vector<DataFrame>{BuildTable(reader, options)};
  };
  const auto series = [](ChunkedResponse& reader, const OrderedOptions& options) {
    return BuildTimeSeries(reader, "$tag_dc $field_name", 0, options);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& first :
         {chunk(columns, metadata, rows), chunk(escaped, metadata, rows)}) {
      const std::string body = first + "\n" + c.chunk + "\n" + chunk(columns, metadata, rows);
      const std::size_t inTable = expectSameEveryWay(body, table);
      const std::size_t inSeries = expectSameEveryWay(body, series);
      // Both spellings of the names are one layout: every chunk goes row by row.
      if (std::string_view(c.name).find("names") != std::string_view::npos) {
        EXPECT_EQ(inTable, 3u);
        EXPECT_EQ(inSeries, 3u);
      }
    }
  }
}

}  // namespace
}  // namespace tarnvik::plugin
