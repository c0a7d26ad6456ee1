/*
 * Tests the chunk reader from outside: bodies held in memory are served in pieces of a chosen
 * size, and what the reader returns is turned into compact text and compared with the expected
 * text. Many tests run a table of cases at several piece sizes, so that tokens, escapes and UTF-8
 * sequences get cut between reads while the outcome must stay the same. A loop over the reader
 * runs until it returns a failure, because even a clean end of the body arrives as one; `EarlyEnd`
 * is what tells the two apart. The last tests hand the reader a sink that logs its calls, and the
 * order of that log is part of what they check.
 */
#include "pkg/plugin/json/chunked_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "pkg/plugin/json/testing/cells.h"

namespace tarnvik::plugin {
namespace {

// Serves `data` at most `piece` bytes per read; fails once `failAt` bytes have been served.
class PieceSource final : public ByteSource {
 public:
  // With the default `failAt` the source does not fail: the position stops at the size of the
  // data, which stays below `npos`.
  PieceSource(std::string data, std::size_t piece, std::size_t failAt = std::string::npos)
      : data_(std::move(data)), piece_(piece), failAt_(failAt) {}

  // At the end of the data this returns 0, which the reader takes as the end of the body. The
  // failure is tested first, so a `failAt` equal to the size of the data gives a failure instead
  // of a clean end.
  Result<std::size_t> Read(char* dst, std::size_t max) override {
    if (pos_ >= failAt_) return Fail("connection reset");
    // The last term shortens the final read so that exactly `failAt` bytes go out before the
    // failure: with a piece of 5 and `failAt` 8, the reads give 5, then 3, then fail. The check
    // above keeps `failAt_ - pos_` from wrapping around.
    const std::size_t n = std::min({max, piece_, data_.size() - pos_, failAt_ - pos_});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // How far the reader has pulled the body, which lets a test show that it does not read ahead of
  // the chunk it returns.
  std::size_t served() const { return pos_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t failAt_;
  std::size_t pos_ = 0;
};

// One row written out in a compact form: kinds as letters, texts after a colon.
std::string renderRow(std::span<const Cell> row) {
  // The semicolon after each cell keeps empty texts visible: a row holding one empty string gives
  // `[s:;]`, a row without cells gives `[]`. A nested array or object shows only as `O`, so these
  // comparisons don't cover its contents.
  std::string out = "[";
  for (const Cell& c : row) out += testing::CellText(c) + ";";
  return out + "]";
}

// A chunk in the same form.
std::string render(const Chunk& r) {
  // The comma follows each name, even an empty one, so the names `["a",null]` come out as
  // `cols=a,,` and the null still counts as a column.
  std::string out = "cols=";
  for (const auto& c : r.Columns) out += c + ",";
  out += " meta=";
  for (const auto& m : r.Metadata) out += m + ",";
  out += " rows=";
  // A chunk whose rows went to a sink has a `RowCount` of 0, so its text stops right after
  // `rows=`.
  for (std::size_t i = 0; i < r.RowCount(); ++i) out += renderRow(r.Row(i));
  return out;
}

// Holds text only, so it can be compared after the reader and its chunks are gone.
struct Stream {
  std::vector<std::string> chunks;  // rendered
  std::string end;                  // the failure that ended the stream
};

// Reads to the first failure and collects everything before it. The source has to end or fail at
// some point, since nothing else stops the loop.
Stream readAll(ByteSource& source) {
  ChunkedResponse reader(source);
  Stream s;
  for (;;) {
    auto r = reader.NextResponse();
    if (!r) {
      s.end = r.error().message;
      // Once failed, the reader stays failed.
      auto again = reader.NextResponse();
      EXPECT_FALSE(again.has_value());
      // `EXPECT_FALSE` does not leave the function, so the error is looked at only when there is
      // one.
      if (!again) {
        EXPECT_EQ(again.error().message, s.end);
      }
      return s;
    }
    s.chunks.push_back(render(*r));
  }
}

// Several tests rely on the row counts here: this chunk has two rows and `kChunk2` has one, so
// reading both gives 3 from `RowsRead`.
const std::string kChunk1 =
    R"({"columns":["time","host"],"metadata":["TIMESTAMP","VARCHAR"],"rows":[[1,"a"],[2,"b"]]})";
const std::string kChunk2 =
    R"({"columns":["time","host"],"metadata":["TIMESTAMP","VARCHAR"],"rows":[[3,"c"]]})";
const std::string kWant1 = "cols=time,host, meta=TIMESTAMP,VARCHAR, rows=[n:1;s:a;][n:2;s:b;]";
const std::string kWant2 = "cols=time,host, meta=TIMESTAMP,VARCHAR, rows=[n:3;s:c;]";
// The failure text of a clean end. It carries no chunk number, unlike the failures that name a
// chunk.
constexpr const char* kEnd = "end of stream";

// The expected end is a prefix because the wording after "invalid JSON: " is mostly left open.
// Several cases put `kChunk1` first to show that a bad second chunk does not take back the good
// one before it. A null row keeps its place: `[[1],null,[2]]` must give three rows, the middle one
// empty.
TEST(ChunkedResponse, ReadsChunkStreams) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
    std::string wantEnd;  // a prefix of the final failure
  } cases[] = {
      {"back to back", kChunk1 + kChunk2, {kWant1, kWant2}, kEnd},
      {"white space around and between",
       " \n" + kChunk1 + "\r\n\t " + kChunk2 + "\n\n",
       {kWant1, kWant2},
       kEnd},
      {"empty body", "", {}, kEnd},
      {"white space only", " \n\t", {}, kEnd},
      {"empty object", "{}", {"cols= meta= rows="}, kEnd},
      {"empty rows and rows", R"({"rows":[[],[null]]})", {"cols= meta= rows=[][N;]"}, kEnd},
      {"second chunk invalid",
       kChunk1 + R"({"columns":["a"],"rows":[[1,,2]]})",
       {kWant1},
       "chunk 2: invalid JSON: "},
      {"second chunk garbage", kChunk1 + "xyz", {kWant1}, "chunk 2: invalid JSON: "},
      {"cut off chunk",
       kChunk1 + R"({"columns":["a"],"ro)",
       {kWant1},
       "chunk 2: invalid JSON: the chunk is cut off at the end of the body"},
      {"cut off inside a string",
       kChunk1 + R"({"columns":["a}]}"])",
       {kWant1},
       "chunk 2: invalid JSON: "},
      {"array chunk", "[1,2]", {}, "chunk 1: cannot decode array into a chunk of type object"},
      {"number after a chunk",
       kChunk1 + " 42",
       {kWant1},
       "chunk 2: cannot decode number into a chunk of type object"},
      {"null chunk", "null", {}, "chunk 1: cannot decode null into a chunk of type object"},
      {"brackets and escapes inside strings",
       R"({"columns":["a{[\"]}\\"],"rows":[["}\\\"]{",  "\\"]]})",
       {R"(cols=a{["]}\, meta= rows=[s:}\"]{;s:\;])"},
       kEnd},
      {"escapes and unicode",
       R"({"rows":[["tab\there","q\"b\\s\/","caf\u00e9","\ud83d\ude00","日本",""]]})",
       {"cols= meta= rows=[s:tab\there;s:q\"b\\s/;s:café;s:😀;s:日本;s:;]"},
       kEnd},
      {"numbers keep their exact text",
       R"({"rows":[[1.50, -0 ,1E2,1e400,123456789012345678901234567890,0,-1.5e-7 ]]})",
       {"cols= meta= "
        "rows=[n:1.50;n:-0;n:1E2;n:1e400;n:123456789012345678901234567890;n:0;n:-1.5e-7;]"},
       kEnd},
      {"literals and nested values",
       R"({"rows":[[true,false,null,[1,[2,{"a":[]}]],{"b":{"c":null}},"x"]]})",
       {"cols= meta= rows=[T;F;N;O;O;s:x;]"},
       kEnd},
      // Keys: exact or case-insensitive, the last one wins, null leaves the member alone,
      // unknown keys are skipped but must still be valid.
      {"key rules",
       R"({"Columns":["a"],"COLUMNS":["b"],"metadata":["M"],"Metadata":null,"rows":[[1]],"other":{"x":[1,{"y":"z"}]}})",
       {"cols=b, meta=M, rows=[n:1;]"},
       kEnd},
      {"null names and rows hold nothing",
       R"({"columns":["a",null],"rows":[[1],null,[2]]})",
       {"cols=a,, meta= rows=[n:1;][][n:2;]"},
       kEnd},
      {"rows repeated", R"({"rows":[[1],[2]],"ROWS":[[3]]})", {"cols= meta= rows=[n:3;]"}, kEnd},
      {"rows before columns",
       R"({"rows":[["v"]],"columns":["c"]})",
       {"cols=c, meta= rows=[s:v;]"},
       kEnd},
      // Nothing on-demand skipped goes unchecked.
      {"leading zero in a cell", R"({"rows":[[01]]})", {}, "chunk 1: invalid JSON: "},
      {"bare minus in a cell", R"({"rows":[[-]]})", {}, "chunk 1: invalid JSON: "},
      {"dangling point in a cell", R"({"rows":[[1.]]})", {}, "chunk 1: invalid JSON: "},
      {"dangling exponent in a cell", R"({"rows":[[1e]]})", {}, "chunk 1: invalid JSON: "},
      {"bad literal in a cell", R"({"rows":[[tru]]})", {}, "chunk 1: invalid JSON: "},
      {"bad escape in a cell", R"({"rows":[["\q"]]})", {}, "chunk 1: invalid JSON: "},
      {"bad number in an ignored key", R"({"x":[01],"rows":[[1]]})", {}, "chunk 1: invalid JSON: "},
      {"bad literal in an ignored key",
       R"({"rows":[[1]],"x":{"y":nul}})",
       {},
       "chunk 1: invalid JSON: "},
      {"bad escape in an ignored key", R"({"rows":[[1]],"x":"\x"})", {}, "chunk 1: invalid JSON: "},
      {"bad number nested in a cell", R"({"rows":[[[1,01]]]})", {}, "chunk 1: invalid JSON: "},
      {"bad escape in a key", R"({"r\ows":[[1]]})", {}, "chunk 1: invalid JSON: "},
      {"invalid UTF-8 outside a string", "{\"rows\":[[1\xff]]}", {}, "chunk 1: invalid JSON: "},
      {"invalid UTF-8 before a chunk", "\xff" + kChunk1, {}, "chunk 1: invalid JSON: "},
      {"lone surrogate and a bad escape",
       R"({"rows":[["\ud800\q"]]})",
       {},
       "chunk 1: invalid JSON: "},
      {"control byte in a string", "{\"rows\":[[\"a\nb\"]]}", {}, "chunk 1: invalid JSON: "},
      {"mismatched brackets", R"({"rows":[[1}]})", {}, "chunk 1: invalid JSON: "},
      // A value of the wrong kind fails the chunk.
      {"non-string column name",
       kChunk1 + R"({"columns":["a",1],"rows":[]})",
       {kWant1},
       R"(chunk 2: cannot decode number into member "columns" of type array of strings)"},
      {"metadata not an array",
       R"({"metadata":"VARCHAR"})",
       {},
       R"(chunk 1: cannot decode string into member "metadata" of type array of strings)"},
      {"row not an array",
       R"({"rows":[[1],{"a":1}]})",
       {},
       R"(chunk 1: cannot decode object into member "rows" of type array of arrays)"},
      {"rows not an array",
       R"({"rows":5})",
       {},
       R"(chunk 1: cannot decode number into member "rows" of type array of arrays)"},
      {"syntax error wins over an earlier mismatch",
       R"({"columns":[1],"rows":[[01]]})",
       {},
       "chunk 1: invalid JSON: "},
  };
  for (const auto& c : cases) {
    // A piece of 1 puts a read border between any two bytes, 7 puts borders at uneven places, and
    // 65536 is larger than any body in the table.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
      // A source remembers its position, so every run needs a new one.
      PieceSource source(c.body, piece);
      const Stream got = readAll(source);
      EXPECT_EQ(got.chunks, c.want);
      EXPECT_TRUE(got.end.starts_with(c.wantEnd)) << got.end;
    }
  }
}

// The three cases fail before the first byte, one byte short of the first chunk's closing brace,
// and three bytes into the second chunk. Only the last may return a chunk, since a chunk missing
// its final byte is not whole.
TEST(ChunkedResponse, ReadFailureEndsTheStreamAfterWholeChunks) {
  const std::string body = kChunk1 + kChunk2;
  struct Case {
    std::size_t failAt;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}},
      {kChunk1.size() - 1, {}},
      {kChunk1.size() + 3, {kWant1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    PieceSource source(body, 5, c.failAt);
    const Stream got = readAll(source);
    EXPECT_EQ(got.chunks, c.want);
    // The failure names the chunk being read at the time, one past those returned: with one chunk
    // returned it is "chunk 2: connection reset".
    EXPECT_EQ(got.end, "chunk " + std::to_string(c.want.size() + 1) + ": connection reset");
  }
}

// Rows of a benchmark-like shape, enough to span many read pieces.
std::string bigChunk(int rows, int seed) {
  // `seed` only shifts the host names, so chunks of different seeds differ in content while
  // keeping the same shape.
  std::string s =
      R"({"columns":["time","host","cpu","ok"],"metadata":["TIMESTAMP","VARCHAR","DOUBLE","BOOLEAN"],"rows":[)";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) s += ",";
    // With `seed` 7, row 3 comes out as `[1700000000003,"host-10",3.35,true]`. The first cell
    // grows by one per row, which lets a test recognise the last row by its value.
    s += "[" + std::to_string(1700000000000LL + i) + ",\"host-" + std::to_string((i + seed) % 100) +
         "\"," + std::to_string(i % 97) + "." + std::to_string(i % 10) + "5," +
         (i % 2 ? "true" : "false") + "]";
  }
  return s + "]}";
}

TEST(ChunkedResponse, ChunksLargerThanAReadPiece) {
  const std::string a = bigChunk(20000, 0), b = bigChunk(3, 7), c = bigChunk(15000, 3);
  // Guards the test itself: if the first chunk shrank below four pieces of 65536 bytes, the case
  // of a chunk spread over many reads would no longer be covered.
  ASSERT_GT(a.size(), 4 * 65536u);
  // A line feed follows the first chunk and nothing follows the second, so both kinds of border
  // are crossed by large chunks.
  const std::string body = a + "\n" + b + c;
  for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    PieceSource source(body, piece);
    ChunkedResponse reader(source);
    // `wantRows` and `texts` run in step: entry `k` of both belongs to the chunk read in round
    // `k`.
    const int wantRows[] = {20000, 3, 15000};
    const std::string* texts[] = {&a, &b, &c};
    for (int k = 0; k < 3; ++k) {
      auto r = reader.NextResponse();
      ASSERT_TRUE(r.has_value()) << r.error().message;
      ASSERT_EQ(r->RowCount(), static_cast<std::size_t>(wantRows[k]));
      // The last row shows that nothing was lost or repeated on the way. For 20000 rows its first
      // cell must be 1700000019999, and since 19999 is odd its last cell must be true.
      const auto last = r->Row(r->RowCount() - 1);
      ASSERT_EQ(last.size(), 4u);
      EXPECT_EQ(last[0].text, std::to_string(1700000000000LL + wantRows[k] - 1));
      EXPECT_EQ(last[3].kind, (wantRows[k] - 1) % 2 ? CellKind::kTrue : CellKind::kFalse);
      // Bytes are pulled as needed: never more than this chunk's end plus one read piece.
      std::size_t through = 0;
      // Adds up where chunk `k` ends in the body. The extra 1 is the line feed after the first
      // chunk, counted once, in the round where `j` is 0.
      for (int j = 0; j <= k; ++j) through += texts[j]->size() + (j == 0 ? 1 : 0);
      EXPECT_LE(source.served(), through + 65536);
    }
    // Equality, not a bound: the white space between chunks must not be counted as part of a
    // chunk.
    EXPECT_EQ(reader.LargestChunk(), a.size());
    EXPECT_FALSE(reader.NextResponse().has_value());
  }
}

// Memory follows the largest chunk, not the body: the buffer is compacted and reused.
TEST(ChunkedResponse, BufferStaysNearOneChunkPlusOnePiece) {
  const std::string chunk = bigChunk(2000, 1);
  std::string body;
  for (int i = 0; i < 60; ++i) body += chunk;
  PieceSource source(body, 65536);
  ChunkedResponse reader(source);
  int n = 0;
  while (reader.NextResponse()) ++n;
  EXPECT_EQ(n, 60);
  // The allowance is twice one chunk plus one piece plus 64 bytes, roughly 280,000 bytes here,
  // while a tenth of the body is roughly 450,000. A buffer that kept the chunks already read would
  // pass both bounds. The peak is used because the stream has ended by now and the current size is
  // zero.
  EXPECT_LE(reader.PeakBufferBytes(), 2 * (chunk.size() + 65536 + 64));
  EXPECT_LT(reader.PeakBufferBytes(), body.size() / 10);
  EXPECT_EQ(reader.BufferBytes(), 0u);  // the ended stream holds nothing
}

// Nesting is walked recursively; a hostile depth must fail the chunk, not the stack.
TEST(ChunkedResponse, DeepNestingFailsCleanly) {
  // The brackets balance and the text is well-formed JSON, so depth is the only reason to refuse
  // it. At about 200,000 bytes it also stays far below the default chunk limit, which would
  // otherwise end the stream with another message.
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"in a cell", R"({"rows":[[)" + deep + "]]}"},
      {"in an ignored key", R"({"x":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good chunk in front must still be delivered, and the failure must name chunk 2.
    PieceSource source(kChunk1 + c.body, 65536);
    const Stream got = readAll(source);
    EXPECT_EQ(got.chunks, std::vector<std::string>{kWant1});
    EXPECT_TRUE(got.end.starts_with("chunk 2: invalid JSON: ")) << got.end;
  }
}

// Cells view the chunk's own arena, so they outlive the reader and survive moves.
TEST(ChunkedResponse, ChunksOwnTheirTexts) {
  PieceSource source(kChunk1 + kChunk2, 3);
  std::vector<Chunk> kept;
  {
    // The inner scope destroys the reader, and its buffer with it, before any kept chunk is
    // rendered. A cell still pointing into that buffer would then be read after its memory was
    // freed.
    ChunkedResponse reader(source);
    // Chunks are moved twice here: out of the result into the vector, and possibly again when the
    // vector grows for the second one.
    for (auto r = reader.NextResponse(); r; r = reader.NextResponse())
      kept.push_back(std::move(*r));
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(render(kept[0]), kWant1);
  EXPECT_EQ(render(kept[1]), kWant2);
}

}  // namespace
}  // namespace tarnvik::plugin

namespace tarnvik::plugin {
namespace {

// Strings are read as a lenient decoder reads them: every byte that is not valid UTF-8, and
// every escaped lone surrogate, becomes U+FFFD, and every row still comes through.
TEST(ChunkedResponse, InvalidUtf8InStringsBecomesReplacementCharacters) {
  // One of these is expected per broken byte, not per broken sequence: `E2 82` cut short by an `x`
  // gives two, the encoded surrogate `ED A0 80` gives three and `F4 90 80 80` gives four.
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"byte 0xff",
       "{\"rows\":[[\"a\xff"
       "b\",1],[\"ok\",2]]}",
       {"cols= meta= rows=[s:a" + r + "b;n:1;][s:ok;n:2;]"}},
      {"Latin-1 e-acute", "{\"rows\":[[\"caf\xe9\"]]}", {"cols= meta= rows=[s:caf" + r + ";]"}},
      {"lone high surrogate escape",
       R"({"rows":[["x\ud800y"]]})",
       {"cols= meta= rows=[s:x" + r + "y;]"}},
      {"lone low surrogate escape",
       R"({"rows":[["\uDC00"]]})",
       {"cols= meta= rows=[s:" + r + ";]"}},
      {"high surrogate before a letter escape",
       R"({"rows":[["\ud800\u0041"]]})",
       {"cols= meta= rows=[s:" + r + "A;]"}},
      {"two highs then a pair",
       R"({"rows":[["\ud800\ud83d\ude00"]]})",
       {"cols= meta= rows=[s:" + r + "\xF0\x9F\x98\x80;]"}},
      {"cut sequence", "{\"rows\":[[\"\xe2\x82x\"]]}", {"cols= meta= rows=[s:" + r + r + "x;]"}},
      {"encoded surrogate",
       "{\"rows\":[[\"\xed\xa0\x80\"]]}",
       {"cols= meta= rows=[s:" + r + r + r + ";]"}},
      {"overlong slash", "{\"rows\":[[\"\xc0\xaf\"]]}", {"cols= meta= rows=[s:" + r + r + ";]"}},
      {"past U+10FFFF",
       "{\"rows\":[[\"\xf4\x90\x80\x80\"]]}",
       {"cols= meta= rows=[s:" + r + r + r + r + ";]"}},
      {"valid text beside it stays",
       "{\"rows\":[[\"caf\xc3\xa9 \xff \\u00e9\\\"\"]]}",
       {"cols= meta= rows=[s:caf\xc3\xa9 " + r + " \xc3\xa9\";]"}},
      {"names, types and keys",
       "{\"columns\":[\"h\xffst\"],\"metadata\":[\"VARCHAR\"],\"x\xff\":\"\\udfff\",\"rows\":[["
       "\"v\"]]}",
       {"cols=h" + r + "st, meta=VARCHAR, rows=[s:v;]"}},
      {"only the broken chunk is read again",
       kChunk1 + "{\"rows\":[[\"\xff\"],[\"b\"]]}" + kChunk2,
       {kWant1, "cols= meta= rows=[s:" + r + ";][s:b;]", kWant2}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{3}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
      PieceSource source(c.body, piece);
      const Stream got = readAll(source);
      EXPECT_EQ(got.chunks, c.want);
      // The whole text is compared here, since a repaired chunk must not end the stream: reading
      // goes on to a clean end.
      EXPECT_EQ(got.end, kEnd);
    }
  }
}

// Past the limits the stream ends as with any failure, without reading on, and the reader
// lets go of its buffer; the early end and the rows read before it are reported.
TEST(ChunkedResponse, ChunkAndCellLimitsEndTheStream) {
  // This chunk is 18 bytes long and holds two rows. It comes first in each case, so there is a
  // successful read to count before the limit is met.
  const std::string small = R"({"rows":[[1],[2]]})";
  struct Case {
    const char* name;
    ReaderLimits limits;
    std::string body;
    std::size_t chunks;  // read before the end
    std::string wantEnd;
    // The default is the two rows of `small`. The two cases that stay within the limits set their
    // own count: 2 + 1 = 3 and 2 + 2 = 4.
    std::size_t rows = 2;
  } cases[] = {
      {"chunk over the limit",
       {1000, 1000},
       small + R"({"rows":[[")" + std::string(2000, 'a') + R"("]]})",
       1,
       "chunk 2: the chunk is larger than 1000 bytes"},
      {"unterminated string",
       {1000, 1000},
       small + R"({"rows":[[")" + std::string(100000, 'a'),
       1,
       "chunk 2: the chunk is larger than 1000 bytes"},
      {"string cell over the limit",
       {1000, 10},
       small + R"({"rows":[["0123456789x"]]})",
       1,
       "chunk 2: a cell holds more than 10 bytes"},
      {"escaped string cell over the limit",
       {1000, 10},
       small + R"({"rows":[["012345678\t"]]})",
       1,
       "chunk 2: a cell holds more than 10 bytes"},
      {"number cell over the limit",
       {1000, 10},
       small + R"({"rows":[[12345678901]]})",
       1,
       "chunk 2: a cell holds more than 10 bytes"},
      {"cells at the limit",
       {1000, 10},
       small + R"({"rows":[["0123456789",1234567890]]})",
       2,
       kEnd,
       3},
      {"chunk at the limit", {small.size(), 1000}, small + small, 2, kEnd, 4},
  };
  // A limit is the largest size still allowed: ten-byte cells pass a limit of 10 and eleven-byte
  // ones fail, and a chunk of exactly `small.size()` bytes passes a limit of that size. The cell
  // `012345678\t` is expected to fail as well; it takes eleven bytes as written in the body.
  for (const auto& c : cases) {
    // The small piece is what gives the bound on `served` its force: for the unterminated string
    // it allows 18 + 1000 + 14 = 1032 of over 100,000 bytes. With the large piece the bound is
    // beyond the end of the body.
    for (std::size_t piece : {std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
      PieceSource source(c.body, piece);
      ChunkedResponse reader(source, c.limits);
      std::size_t chunks = 0;
      // Declared outside the loop because the failure that stops it is examined afterwards.
      Result<Chunk> next = reader.NextResponse();
      for (; next; next = reader.NextResponse()) ++chunks;
      EXPECT_EQ(chunks, c.chunks);
      EXPECT_EQ(next.error().message, c.wantEnd);
      EXPECT_EQ(reader.RowsRead(), c.rows);
      // Checked for clean ends too, as the buffer must be freed whatever ended the stream.
      EXPECT_EQ(reader.BufferBytes(), 0u);
      if (c.wantEnd == kEnd) {
        EXPECT_FALSE(reader.EarlyEnd().has_value());
      } else {
        // An assertion, not an expectation, because the next check dereferences the optional.
        ASSERT_TRUE(reader.EarlyEnd().has_value());
        EXPECT_EQ(reader.EarlyEnd()->message, c.wantEnd);
        // Reading stopped about where the limit was passed.
        EXPECT_LE(source.served(), small.size() + c.limits.chunkBytes + 2 * piece);
      }
    }
  }
}

// The loop in each case also checks that no early end is reported while chunks still come. Rows
// read before a failure stay counted: the read failure and the cut-off chunk both leave the 2 rows
// of `kChunk1`.
TEST(ChunkedResponse, EarlyEndAndRowsRead) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t failAt;
    std::size_t rows;
    const char* wantEarly;  // nullptr: a clean end
  } cases[] = {
      {"clean end", kChunk1 + kChunk2 + "\n", std::string::npos, 3, nullptr},
      {"read failure", kChunk1 + kChunk2, kChunk1.size() + 3, 2, "chunk 2: connection reset"},
      {"cut off", kChunk1 + "{\"rows\"", std::string::npos, 2,
       "chunk 2: invalid JSON: the chunk is cut off at the end of the body"},
      {"not JSON", "<html></html>", std::string::npos, 0,
       "chunk 1: invalid JSON: unexpected byte at the start of a chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource source(c.body, 5, c.failAt);
    ChunkedResponse reader(source);
    while (reader.NextResponse()) EXPECT_FALSE(reader.EarlyEnd().has_value());
    EXPECT_EQ(reader.RowsRead(), c.rows);
    if (c.wantEarly == nullptr) {
      EXPECT_FALSE(reader.EarlyEnd().has_value());
    } else {
      ASSERT_TRUE(reader.EarlyEnd().has_value());
      EXPECT_EQ(reader.EarlyEnd()->message, c.wantEarly);
    }
  }
  // A reader of the chunks may give up on the stream itself.
  PieceSource source(kChunk1 + kChunk2, 5);
  ChunkedResponse reader(source);
  // One chunk is taken first, so that a valid second chunk is still waiting when the stream is
  // abandoned.
  ASSERT_TRUE(reader.NextResponse().has_value());
  reader.Abandon("unusable");
  // The reason is reported as given, without a "chunk N: " in front.
  EXPECT_EQ(reader.EarlyEnd()->message, "unusable");
  EXPECT_EQ(reader.NextResponse().error().message, "unusable");
  // Abandoning does not take back the rows already returned.
  EXPECT_EQ(reader.RowsRead(), 2u);
}

// How an invalid chunk is reported must follow from its bytes alone: what the buffer holds after
// the chunk (the next bytes of the answer, or nothing yet when a read stopped right there) does
// not change the text. Each chunk here is cut out by the splitter (a backslash escapes a
// brace) but refused by simdjson, and followed by bytes that once swayed its report.
TEST(ChunkedResponse, EarlyEndTextDoesNotDependOnReadSizes) {
  // In `{1\{"rows":[[1,2,3]]}` the second brace follows a backslash and is not counted, so the
  // last brace closes the chunk. Were it counted, the `}` placed after the chunk would be needed
  // to balance it. The third chunk has as many closing brackets as opening ones but in the wrong
  // order, and the last case has a valid chunk follow.
  const struct {
    std::string chunk, after;
  } cases[] = {
      {R"({1\{"rows":[[1,2,3]]})", "}"},
      {R"({\[ \{"rows":[[1,2,3]]})", "}}}}}}}}"},
      {R"({"a":[1}])", "}"},
      {R"({1\{"rows":[[1,2,3]]})", "\n{\"rows\":[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk + c.after);
    // Takes the text of the first piece size, which the other sizes must then match exactly. The
    // tests thus fix that the text is stable without fixing its wording.
    std::string first;
    // Whole, stopping right after the chunk, and in small pieces.
    for (const std::size_t piece :
         {std::size_t{1} << 20, c.chunk.size(), std::size_t{1}, std::size_t{7}}) {
      // The piece as long as the chunk ends the first read on its last byte, so the bytes after it
      // need not be in the buffer when it is judged.
      SCOPED_TRACE(piece);
      PieceSource source(c.chunk + c.after, piece);
      ChunkedResponse reader(source);
      while (reader.NextResponse()) {
      }
      ASSERT_TRUE(reader.EarlyEnd().has_value());
      const std::string& text = reader.EarlyEnd()->message;
      EXPECT_TRUE(text.starts_with("chunk 1: invalid JSON: ")) << text;
      if (first.empty()) first = text;
      EXPECT_EQ(text, first);
    }
  }
}

// Records what the reader gives it; declines chunks or rows as told.
class RecordingSink final : public RowSink {
 public:
  // The answer `Begin` gives. The call is logged either way, so a declined chunk still leaves its
  // begin in the log.
  bool accept = true;
  // Counted from 0 within a chunk. The default is the largest `std::size_t`, a row number no test
  // reaches.
  std::size_t refuseRow = static_cast<std::size_t>(-1);  // Row returns false at this row
  std::vector<std::string> log;

  bool Begin(const std::vector<std::string>& columns,
             const std::vector<std::string>& metadata) override {
    std::string entry = "begin cols=";
    for (const auto& c : columns) entry += c + ",";
    entry += " meta=";
    for (const auto& m : metadata) entry += m + ",";
    log.push_back(entry);
    // Starts the count again for every chunk begun, so `refuseRow` refers to the current chunk and
    // not to the rows of the whole stream.
    rows_ = 0;
    return accept;
  }
  bool Row(std::span<const Cell> cells) override {
    // Compares first and counts afterwards: with `refuseRow` 1 the first row is logged and the
    // second is refused. The refused row is logged as a word, without its cells.
    if (rows_++ == refuseRow) {
      log.push_back("refused");
      return false;
    }
    log.push_back(renderRow(cells));
    return true;
  }
  void Rollback() override { log.push_back("rollback"); }

 private:
  std::size_t rows_ = 0;
};

// Each case compares both sides of the exchange: the calls the sink saw, and the chunk the caller
// got back. After a refusal the log must end in a rollback and the returned chunk must hold all
// three rows, including the one the sink had already taken.
TEST(ChunkedResponse, RowsGoToASinkOneByOne) {
  const std::string plain =
      R"({"columns":["t","s","x"],"metadata":["TIMESTAMP","VARCHAR","JSON"],"rows":[)"
      R"([1 , "a\"\u00e9", [1,{"k":2}]], [-2.5e3,"",true],[false,null,"é"]]})";
  const std::string rowsFirst = R"({"rows":[[1]],"columns":["a"]})";
  // The rows are well-formed and the fault comes after them, in `tru`. A reader that passed rows
  // on before checking the whole chunk would leave entries in the log, which must stay empty.
  const std::string broken = R"({"columns":["a"],"rows":[[1],[2]],"x":tru})";
  struct Case {
    const char* name;
    std::string body;
    bool accept;
    std::size_t refuseRow;
    std::vector<std::string> log;
    bool streamed;      // the chunk came back without cells
    std::string whole;  // else: the chunk as returned, or the failure
  } cases[] = {
      {"taken",
       plain,
       true,
       99,
       {"begin cols=t,s,x, meta=TIMESTAMP,VARCHAR,JSON,", "[n:1;s:a\"é;O;]", "[n:-2.5e3;s:;T;]",
        "[F;N;s:é;]"},
       true,
       "cols=t,s,x, meta=TIMESTAMP,VARCHAR,JSON, rows="},
      {"declined",
       plain,
       false,
       99,
       {"begin cols=t,s,x, meta=TIMESTAMP,VARCHAR,JSON,"},
       false,
       "cols=t,s,x, meta=TIMESTAMP,VARCHAR,JSON, rows=[n:1;s:a\"é;O;][n:-2.5e3;s:;T;][F;N;s:é;]"},
      {"row refused",
       plain,
       true,
       1,
       {"begin cols=t,s,x, meta=TIMESTAMP,VARCHAR,JSON,", "[n:1;s:a\"é;O;]", "refused", "rollback"},
       false,
       "cols=t,s,x, meta=TIMESTAMP,VARCHAR,JSON, rows=[n:1;s:a\"é;O;][n:-2.5e3;s:;T;][F;N;s:é;]"},
      // The whole read knows the layout before the sink sees any row.
      {"layout after the rows",
       rowsFirst,
       true,
       99,
       {"begin cols=a, meta=", "[n:1;]"},
       true,
       "cols=a, meta= rows="},
      // Nothing reaches the sink of a chunk that does not decode.
      {"failure after the rows", broken, true, 99, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource source(c.body, 5);
    // The whole read's own calls; the quick pass over usual chunks has its own tests.
    ChunkedResponse reader(source, {}, ReaderWays{.quickPass = false});
    RecordingSink sink;
    sink.accept = c.accept;
    sink.refuseRow = c.refuseRow;
    auto r = reader.NextResponse(sink);
    EXPECT_EQ(sink.log, c.log);
    if (!r) {
      // The expected failure is taken from a second reader without a sink, over a new source of
      // the same bytes, so offering rows must not change how a failure is worded. The `whole` of
      // such a case is not used.
      PieceSource again(c.body, 5);
      ChunkedResponse plainReader(again);
      auto want = plainReader.NextResponse();
      ASSERT_FALSE(want.has_value());
      EXPECT_EQ(r.error().message, want.error().message);
      continue;
    }
    EXPECT_EQ(r->streamed, c.streamed);
    if (c.streamed) {
      EXPECT_EQ(r->RowCount(), 0u);
      // In the taken case the log has four entries, one begin and three rows, so `streamedRows`
      // must be 3.
      EXPECT_EQ(r->streamedRows, c.log.size() - 1);  // every entry after the begin is a row
    }
    EXPECT_EQ(render(*r), c.whole);
    // Rows count the same whether they went to the sink or came back in the chunk. The two numbers
    // are kept apart because a streamed chunk has a `RowCount` of 0.
    EXPECT_EQ(reader.RowsRead(), r->streamed ? r->streamedRows : r->RowCount());
  }
  // Switched off, the reader never offers rows.
  PieceSource source(plain, 5);
  // The sink would accept everything, so an empty log shows that not even `Begin` was called.
  ChunkedResponse reader(source, {}, ReaderWays{.rowsToSink = false});
  RecordingSink sink;
  auto r = reader.NextResponse(sink);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->streamed);
  EXPECT_TRUE(sink.log.empty());
}

// A sink's no holds for the layout it was shown. The quick pass shows the layout read before
// the rows; when keys after them change it, the chunk is begun again with its whole layout,
// and only then.
TEST(ChunkedResponse, ADeclinedChunkIsBegunAgainOnlyForAnotherLayout) {
  // Declines a chunk as long as it shows no columns, so its answer depends on the layout alone and
  // changes once the columns become known.
  class ColumnsFirst final : public RowSink {
   public:
    std::vector<std::string> log;
    // Logs the number of columns, which tells a begin with the layout known so far from one with
    // the full layout. The metadata plays no part in the answer.
    bool Begin(const std::vector<std::string>& columns, const std::vector<std::string>&) override {
      log.push_back("begin " + std::to_string(columns.size()));
      return !columns.empty();
    }
    bool Row(std::span<const Cell> cells) override {
      log.push_back(renderRow(cells));
      return true;
    }
    void Rollback() override { log.push_back("rollback"); }
  };
  // With the columns after the rows, the first begin shows 0 columns and is declined, and the
  // second shows 1 and is accepted. The key `x` after the rows leaves the layout as it was, so
  // asking again would only get the same no, and a single begin is expected.
  const struct {
    const char* name;
    std::string chunk;
    std::vector<std::string> log;
    bool streamed;
  } cases[] = {
      {"columns after the rows",
       R"({"rows":[[1]],"columns":["a"]})",
       {"begin 0", "begin 1", "[n:1;]"},
       true},
      {"no columns at all", R"({"rows":[[1]]})", {"begin 0"}, false},
      {"no columns, a key after the rows", R"({"rows":[[1]],"x":2})", {"begin 0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource source(c.chunk, 5);
    // Uses the default ways, unlike the test before it, because the early begin with an incomplete
    // layout comes from the quick pass.
    ChunkedResponse reader(source);
    ColumnsFirst sink;
    auto r = reader.NextResponse(sink);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(sink.log, c.log);
    EXPECT_EQ(r->streamed, c.streamed);
    // Every chunk in the table has one row, and it counts whether the sink took it or it came back
    // whole.
    EXPECT_EQ(reader.RowsRead(), 1u);
  }
}

}  // namespace
}  // namespace tarnvik::plugin
