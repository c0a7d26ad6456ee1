/*
 * Drives `ScanChunk` over hand-written and generated chunks and checks its outcome, the calls it
 * makes on the sink and the numbers it converts. `RecordingSink` turns the calls into one line of
 * text, so a single string comparison covers their order, the cells given and any rollback.
 * `scanIn` copies a chunk into a buffer, adds padding bytes of the caller's choice and tells the
 * pass the length without them. The kept cells point into that buffer, so it has to stay alive and
 * unchanged while they are read.
 */
#include "pkg/plugin/json/quick_pass.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/plugin/json/internal/byte_scan.h"
#include "pkg/plugin/json/numbers.h"
#include "pkg/plugin/json/testing/cells.h"

namespace tarnvik::plugin::json_internal {
namespace {

// What the pass may read past a chunk's end, and no more.
constexpr std::size_t kPadding = kReadPastEnd;

// Writes down every call the pass makes, numbers converted as asked included; declines the
// chunk or one of its rows as told.
class RecordingSink final : public RowSink {
 public:
  // The answer of `Begin`. When false, the pass has to stop there without calling `Rollback`, so
  // the log ends with the `B(...)` entry.
  bool accept = true;
  // Zero-based index of the row that `Row` refuses. The default is the largest `size_t`, an index
  // no chunk here reaches, so nothing is refused.
  std::size_t refuseRow = static_cast<std::size_t>(-1);
  std::vector<NumberAs> plan;  // what `Conversions` answers once `Begin` has taken the chunk
  bool writeRows = true;       // off: rows are only kept, not written into `log`
  std::string log;
  std::vector<std::vector<Cell>> rows;  // copies; their texts point into the chunk

  // Each name is followed by a comma, so an empty list and a list holding one empty name differ:
  // `B(|)` against `B(,|)`. Columns a, b with metadata X, Y give `B(a,b,|X,Y,)`.
  bool Begin(const std::vector<std::string>& columns,
             const std::vector<std::string>& metadata) override {
    log += "B(";
    for (const auto& c : columns) log += c + ",";
    log += "|";
    for (const auto& m : metadata) log += m + ",";
    log += ")";
    rowsSeen_ = 0;
    // The plan becomes active only for an accepted chunk. The pass asks for `Conversions` after
    // `Begin` has returned true, so it sees the plan of the chunk it is about to read.
    if (accept) active_ = plan;
    return accept;
  }

  bool Row(std::span<const Cell> cells) override {
    // The comparison uses the count before the increment, so 0 refuses the very first row.
    if (rowsSeen_++ == refuseRow) {
      log += " refused";
      // Returns before the row is kept. The ` K` that follows ` refused` in the expected logs
      // comes from the pass, which has to call `Rollback` itself after a refusal.
      return false;
    }
    // The cells must be copied: the span covers the pass's scratch row, which the next row
    // overwrites.
    rows.emplace_back(cells.begin(), cells.end());
    if (!writeRows) return true;
    log += " [";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const Cell& c = cells[i];
      if (i > 0) log += " ";
      log += testing::CellText(c);
      // The pass fills `number` only for number cells whose column has a conversion planned. In
      // other cells it may still hold what an earlier row left in the scratch row, so it is not
      // read.
      if (c.kind != CellKind::kNumber || i >= active_.size()) continue;
      // The converted value too, bit for bit.
      char bits[24];
      if (active_[i] == NumberAs::kInt64) {
        std::snprintf(
            bits, sizeof bits, "=i%016llx",
            static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(c.number.int64)));
        log += bits;
      } else if (active_[i] == NumberAs::kFloat64) {
        std::snprintf(
            bits, sizeof bits, "=f%016llx",
            static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(c.number.float64)));
        log += bits;
      }
    }
    log += "]";
    return true;
  }

  // The log keeps what happened before the rollback while `rows` drops it: the log is the history,
  // `rows` is what the sink still holds. A missing or repeated rollback therefore changes the log.
  void Rollback() override {
    log += " K";
    rows.clear();
  }

  // The span views `active_`, which the next accepted `Begin` overwrites.
  [[nodiscard]] std::span<const NumberAs> Conversions() const override { return active_; }

 private:
  std::vector<NumberAs> active_;
  std::size_t rowsSeen_ = 0;
};

struct Scan {
  ScanOutcome outcome;
  std::string log;
  Chunk out;
};

// Comparing names instead of enum values makes a failed check print a readable word.
std::string_view name(ScanOutcome o) {
  switch (o) {
    case ScanOutcome::kStreamed:
      return "streamed";
    case ScanOutcome::kSinkDeclined:
      return "declined";
    case ScanOutcome::kHandedBack:
      return "handed back";
  }
  // Reached only by a value outside the enum. With no `default` above, a compiler's switch warning
  // can point out an enumerator that is added but not named here.
  return "?";
}

// Runs the pass over `chunk` in a buffer whose padding holds `fill`. `buffer` must outlive the
// sink's rows.
ScanOutcome scanIn(std::string& buffer, std::string_view chunk, char fill, std::size_t maxCell,
                   RecordingSink& sink, Chunk& out) {
  buffer.assign(chunk);
  // The padding has to be in place before `data()` is taken, because appending may move the
  // buffer.
  buffer.append(kPadding, fill);
  // Starting with an empty scratch row makes the pass grow it itself, to 8 cells, then 24, then
  // 56. The ten-cell row in the first table therefore crosses a growth step in the middle of a
  // row.
  std::vector<Cell> row;
  // The length passed is the chunk's own, so the padding is readable memory but not part of the
  // document.
  return ScanChunk(buffer.data(), chunk.size(), maxCell, sink, out, row);
}

// Small enough to keep the limit cases short. `0123456789abcdef` (16 bytes) is taken, one letter
// more is handed back. A minus sign counts too: `-123456789012345` is exactly 16. The limit holds
// for cells only, so a longer column name is still taken.
constexpr std::size_t kMaxCell = 16;

TEST(QuickPass, TakesDeclinesOrHandsBackChunks) {
  struct Case {
    const char* name;
    std::string chunk;
    ScanOutcome outcome;
    std::string log;  // every call to the sink, as RecordingSink writes them
    // This and the next member come last and have the sink's own defaults, so only the cases about
    // refusals spell them out.
    bool accept = true;
    std::size_t refuseRow = static_cast<std::size_t>(-1);
  };
  constexpr auto kTaken = ScanOutcome::kStreamed;
  constexpr auto kDeclined = ScanOutcome::kSinkDeclined;
  constexpr auto kBack = ScanOutcome::kHandedBack;
  // Shared with the white space case, which must give the same log: spacing between tokens leaves
  // no trace in what the sink sees.
  const std::string plain =
      R"({"columns":["a","b"],"metadata":["X","Y"],"rows":[[1,"x"],[true,false,null]]})";
  const std::string plainLog = "B(a,b,|X,Y,) [n:1 s:x] [T F N]";
  // How far the pass gets decides the log. Names are read before `Begin`, and the opening bracket
  // of the rows is checked before it too, so `{"rows":null}` logs nothing. From `Begin` on,
  // handing back adds one ` K`. A refusal ends the pass at once, so a chunk with a broken number
  // later on is still declined, not handed back. The NUL case passes its length of 15 because the
  // literal would otherwise end at the NUL.
  const Case cases[] = {
      // Taken.
      {"plain", plain, kTaken, plainLog},
      {"white space of every kind",
       "{ \r\n\t\"columns\" \t:\r\n[ \"a\" ,\t\"b\"\n] , \"metadata\"\r:\t[\"X\" , \"Y\" ]\n,\n"
       "\"rows\" : [ [ 1 ,\t\"x\"\r] ,\n[ true , false\t,null ] \r\n] \t\r\n}",
       kTaken, plainLog},
      {"rows only", R"({"rows":[[-0.5e+3]]})", kTaken, "B(|) [n:-0.5e+3]"},
      {"no rows", R"({"columns":["a"],"rows":[]})", kTaken, "B(a,|)"},
      {"no rows, spaced", "{\"rows\":[ \r\n\t]}", kTaken, "B(|)"},
      {"empty rows", R"({"rows":[[],[ ],[1]]})", kTaken, "B(|) [] [] [n:1]"},
      {"empty names", R"({"columns":[],"metadata":[ ],"rows":[[""]]})", kTaken, "B(|) [s:]"},
      {"metadata first", R"({"metadata":["X"],"columns":["a"],"rows":[[0]]})", kTaken,
       "B(a,|X,) [n:0]"},
      {"UTF-8 of every length",
       "{\"columns\":[\"\xc3\xa9\",\"\xe2\x82\xac\",\"\xf0\x9f\x98\x80\"],\"rows\":[[\"\xc2\x80"
       "\xdf\xbf\",\"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\",\"\xf0\x90\x80\x80\xf4"
       "\x8f\xbf\xbf\",\"\x7f\"]]}",
       kTaken,
       "B(\xc3\xa9,\xe2\x82\xac,\xf0\x9f\x98\x80,|) [s:\xc2\x80\xdf\xbf s:\xe0\xa0\x80\xed\x9f"
       "\xbf\xee\x80\x80\xef\xbf\xbf s:\xf0\x90\x80\x80\xf4\x8f\xbf\xbf s:\x7f]"},
      {"sequence across 16 bytes",
       "{\"rows\":[[\"aaaaaaaaaaaaa\xe2\x82\xac\",\"aaaaaaaaaaaa\xf0\x9f\x98\x80\"]]}", kTaken,
       "B(|) [s:aaaaaaaaaaaaa\xe2\x82\xac s:aaaaaaaaaaaa\xf0\x9f\x98\x80]"},
      {"cells at the limit", R"({"rows":[["0123456789abcdef",-123456789012345]]})", kTaken,
       "B(|) [s:0123456789abcdef n:-123456789012345]"},
      {"long names", R"({"columns":["a name longer than the cell limit"],"rows":[]})", kTaken,
       "B(a name longer than the cell limit,|)"},
      {"numbers of every form", R"({"rows":[[0,-0,0.0,-0.0,1E5,1e-5,2.5E+3,0e0,10,-9]]})", kTaken,
       "B(|) [n:0 n:-0 n:0.0 n:-0.0 n:1E5 n:1e-5 n:2.5E+3 n:0e0 n:10 n:-9]"},

      // Declined by the sink: nothing of the chunk is left with it.
      {"Begin false", plain, kDeclined, "B(a,b,|X,Y,)", false},
      {"Begin false on a broken chunk", R"({"rows":[[01]]})", kDeclined, "B(|)", false},
      {"first row refused", plain, kDeclined, "B(a,b,|X,Y,) refused K", true, 0},
      {"second row refused", plain, kDeclined, "B(a,b,|X,Y,) [n:1 s:x] refused K", true, 1},
      {"row refused before a fault", R"({"rows":[[1],[2],[01]]})", kDeclined,
       "B(|) [n:1] refused K", true, 1},

      // Handed back before the sink saw anything.
      {"empty object", "{}", kBack, ""},
      {"no rows key", R"({"columns":["a"]})", kBack, ""},
      {"columns null", R"({"columns":null,"rows":[[1]]})", kBack, ""},
      {"metadata an object", R"({"metadata":{},"rows":[[1]]})", kBack, ""},
      {"a null name", R"({"columns":[null],"rows":[[1]]})", kBack, ""},
      {"a number as a name", R"({"columns":[1],"rows":[[1]]})", kBack, ""},
      {"escape in a name", R"({"columns":["a\n"],"rows":[[1]]})", kBack, ""},
      {"escaped name", R"({"columns":["\u0061"],"rows":[[1]]})", kBack, ""},
      {"invalid UTF-8 in a name", "{\"columns\":[\"a\xff\"],\"rows\":[[1]]}", kBack, ""},
      {"control byte in a name", "{\"metadata\":[\"a\x1f\"],\"rows\":[[1]]}", kBack, ""},
      {"escaped key", R"({"r\u006fws":[[1]]})", kBack, ""},
      {"unknown key before rows", R"({"extra":1,"rows":[[1]]})", kBack, ""},
      {"key a prefix of rows", R"({"row":[[1]]})", kBack, ""},
      {"key longer than rows", R"({"rowss":[[1]]})", kBack, ""},
      {"columns twice", R"({"columns":[],"columns":[],"rows":[[1]]})", kBack, ""},
      {"rows null", R"({"rows":null})", kBack, ""},
      {"rows an object", R"({"rows":{}})", kBack, ""},
      {"colon missing", R"({"rows"[[1]]})", kBack, ""},
      {"comma after the names", R"({"columns":["a",],"rows":[[1]]})", kBack, ""},
      {"two commas", R"({"columns":[],,"rows":[[1]]})", kBack, ""},
      {"comma first", R"({,"rows":[[1]]})", kBack, ""},

      // Handed back after Begin: every row given is taken back, once.
      {"row not an array", R"({"rows":[[1],2]})", kBack, "B(|) [n:1] K"},
      {"null row", R"({"rows":[null]})", kBack, "B(|) K"},
      {"nested array", R"({"rows":[[1],[[2]]]})", kBack, "B(|) [n:1] K"},
      {"nested object", R"({"rows":[[{}]]})", kBack, "B(|) K"},
      {"escaped quote", R"({"rows":[[1],["a\"b"]]})", kBack, "B(|) [n:1] K"},
      {"escaped backslash", R"({"rows":[["\\"]]})", kBack, "B(|) K"},
      {"unicode escape", R"({"rows":[["\u00e9"]]})", kBack, "B(|) K"},
      {"string over the limit", R"({"rows":[[1],["0123456789abcdefg"]]})", kBack, "B(|) [n:1] K"},
      {"number over the limit", R"({"rows":[[-1234567890123456]]})", kBack, "B(|) K"},
      {"comma after the last row", R"({"rows":[[1],]})", kBack, "B(|) [n:1] K"},
      {"comma after the last cell", R"({"rows":[[1,]]})", kBack, "B(|) K"},
      {"comma first in a row", R"({"rows":[[,1]]})", kBack, "B(|) K"},
      {"comma missing between cells", R"({"rows":[[1 2]]})", kBack, "B(|) K"},
      {"comma missing between rows", R"({"rows":[[1][2]]})", kBack, "B(|) [n:1] K"},
      {"unknown key after rows", R"({"rows":[[1]],"x":1})", kBack, "B(|) [n:1] K"},
      {"columns after rows", R"({"rows":[[1]],"columns":["a"]})", kBack, "B(|) [n:1] K"},
      {"rows twice", R"({"rows":[[1]],"rows":[[2]]})", kBack, "B(|) [n:1] K"},
      {"a brace too many", R"({"rows":[[1]]}})", kBack, "B(|) [n:1] K"},
      {"a single quote", R"({"rows":[['a']]})", kBack, "B(|) K"},
      {"form feed as white space", "{\"rows\":[[1,\f2]]}", kBack, "B(|) K"},
      {"vertical tab as white space", "{\"rows\":[[1],\v[2]]}", kBack, "B(|) [n:1] K"},
      {"NUL as white space", std::string("{\"rows\":[[1]]\0}", 15), kBack, "B(|) [n:1] K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    sink.accept = c.accept;
    sink.refuseRow = c.refuseRow;
    std::string buffer;
    Chunk out;
    const ScanOutcome got = scanIn(buffer, c.chunk, '\0', kMaxCell, sink, out);
    EXPECT_EQ(name(got), name(c.outcome));
    EXPECT_EQ(sink.log, c.log);
    // The pass sets `streamed` only after it has checked that the closing brace is the chunk's
    // last byte, so the flag must stay false for both other outcomes.
    EXPECT_EQ(out.streamed, got == ScanOutcome::kStreamed);
    if (got == ScanOutcome::kStreamed) {
      // Rows without cells count as well: `[[],[ ],[1]]` makes three.
      EXPECT_EQ(out.streamedRows, sink.rows.size());
    }
  }
}

// Cells at every edge of their grammar, each alone in a row after a plain one: what the pass
// takes it reads exactly, the rest it hands back with the plain row taken back.
TEST(QuickPass, CellsAtTheEdgesOfTheirGrammar) {
  struct Case {
    std::string cell;
    // Empty can stand for handed back because even an empty string cell is written as `s:`.
    std::string read;  // as RecordingSink writes it; empty: handed back
  };
  // A literal is matched by its own letters only, and what follows is judged afterwards: `truex`
  // reads as `true` and then fails because `x` is neither a comma nor a closing bracket. In
  // strings, bytes below 0x20 are refused while 0x7f is taken. The cell with a NUL gives its
  // length, 5, so that the bytes after the NUL are kept.
  const Case cases[] = {
      {"true", "T"},
      {"false", "F"},
      {"null", "N"},
      {"tru", ""},
      {"truex", ""},
      {"nul", ""},
      {"nulll", ""},
      {"fals", ""},
      {"falsey", ""},
      {"True", ""},
      {"truE", ""},
      {"nulL", ""},
      {"falsE", ""},
      {"t", ""},
      {"true1", ""},
      {"null\"x\"", ""},
      {"-", ""},
      {"-0", "n:-0"},
      {"0", "n:0"},
      {"01", ""},
      {"-01", ""},
      {"00", ""},
      {"1.", ""},
      {"-1.", ""},
      {".5", ""},
      {"-.5", ""},
      {"1e", ""},
      {"1e+", ""},
      {"1E-", ""},
      {"1.e5", ""},
      {"+1", ""},
      {"--1", ""},
      {"1..2", ""},
      {"1.2.3", ""},
      {"0x10", ""},
      {"1e5.5", ""},
      {"1ee5", ""},
      {"0-", ""},
      {"1f", ""},
      {"NaN", ""},
      {"Infinity", ""},
      {"1E5", "n:1E5"},
      {"1e+5", "n:1e+5"},
      {"1E-05", "n:1E-05"},
      {"-0.0", "n:-0.0"},
      {"0.5e1", "n:0.5e1"},
      {"\"\"", "s:"},
      {"\"a\x01\"", ""},
      {"\"a\tb\"", ""},
      {"\"\x7f\"", "s:\x7f"},
      {std::string("\"a\0b\"", 5), ""},
      // Invalid UTF-8 of every kind.
      {"\"\xc0\xaf\"", ""},          // overlong, C0
      {"\"\xc1\xbf\"", ""},          // overlong, C1
      {"\"\xe0\x80\xaf\"", ""},      // overlong, E0 80
      {"\"\xe0\x9f\xbf\"", ""},      // overlong, E0 9F
      {"\"\xf0\x80\x80\x80\"", ""},  // overlong, F0 80
      {"\"\xf0\x8f\xbf\xbf\"", ""},  // overlong, F0 8F
      {"\"\xed\xa0\x80\"", ""},      // surrogate
      {"\"\xed\xbf\xbf\"", ""},      // surrogate
      {"\"\xf4\x90\x80\x80\"", ""},  // past U+10FFFF
      {"\"\xf5\x80\x80\x80\"", ""},
      {"\"\xf8\x88\x80\x80\x80\"", ""},
      {"\"\xff\"", ""},
      {"\"\x80\"", ""},  // lone continuation
      {"\"\xbf\"", ""},
      {"\"a\xc3\"", ""},  // cut by the closing quote
      {"\"\xe2\x82\"", ""},
      {"\"\xf0\x9f\x98\"", ""},
      {"\"\xc3(\"", ""},  // a lead byte before ASCII
      {"\"\xe2(\xa1\"", ""},
      {"\"\xf0\x9f(\x80\"", ""},
      {"\"\xc3\xa9\xc3\"", ""},
      {"\"0123456789abcd\xe2(\"", ""},  // at the 16-byte step
      // Valid at their limits.
      {"\"\xc2\x80\"", "s:\xc2\x80"},
      {"\"\xdf\xbf\"", "s:\xdf\xbf"},
      {"\"\xe0\xa0\x80\"", "s:\xe0\xa0\x80"},
      {"\"\xed\x9f\xbf\"", "s:\xed\x9f\xbf"},
      {"\"\xee\x80\x80\"", "s:\xee\x80\x80"},
      {"\"\xf0\x90\x80\x80\"", "s:\xf0\x90\x80\x80"},
      {"\"\xf4\x8f\xbf\xbf\"", "s:\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    RecordingSink sink;
    std::string buffer;
    Chunk out;
    // The plain row ahead of the cell has already gone to the sink when a bad cell is met, so each
    // handed-back case also checks that the earlier row is taken back.
    const std::string chunk = R"({"rows":[["plain"],[)" + c.cell + "]]}";
    const ScanOutcome got = scanIn(buffer, chunk, '\0', kMaxCell, sink, out);
    if (c.read.empty()) {
      EXPECT_EQ(name(got), name(ScanOutcome::kHandedBack));
      EXPECT_EQ(sink.log, "B(|) [s:plain] K");
    } else {
      EXPECT_EQ(name(got), name(ScanOutcome::kStreamed));
      EXPECT_EQ(sink.log, "B(|) [s:plain] [" + c.read + "]");
    }
  }
}

// One column converted as int64, one as float64, one kept as text; every number must come
// out as the parse functions make it from the text, bit for bit.
void expectConvertedAsParsed(const std::vector<std::string>& numbers) {
  // Each number is written three times in its row: `1` and `-2` give `[1,1,1],[-2,-2,-2]`. One
  // scan of the chunk thus covers both conversions and the unconverted text.
  std::string chunk = R"({"columns":["i","f","t"],"rows":[)";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string& n = numbers[i];
    chunk.append(i == 0 ? "[" : ",[").append(n).append(",").append(n).append(",").append(n);
    chunk += "]";
  }
  chunk += "]}";
  RecordingSink sink;
  // Two entries for three columns: a cell beyond the plan's end is read as `kText`, so the third
  // column is left unconverted.
  sink.plan = {NumberAs::kInt64, NumberAs::kFloat64};
  // The values are compared through `rows`, so the text log would only cost time on large batches.
  sink.writeRows = false;
  std::string buffer;
  Chunk out;
  // The generated numbers can be far longer than the 16 bytes of `kMaxCell`, and a single one over
  // the limit would hand the whole batch back. Hence the larger limit here.
  const ScanOutcome got = scanIn(buffer, chunk, '\0', kMaxCellBytes, sink, out);
  ASSERT_EQ(name(got), name(ScanOutcome::kStreamed));
  // Has to be fatal: the loop below indexes `sink.rows` by the position in `numbers`.
  ASSERT_EQ(sink.rows.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string& n = numbers[i];
    const std::vector<Cell>& row = sink.rows[i];
    ASSERT_EQ(row.size(), 3u) << n;
    for (const Cell& c : row) {
      ASSERT_EQ(c.kind, CellKind::kNumber) << n;
      ASSERT_EQ(c.text, n);
    }
    // The pass converts whole numbers of up to 18 digits directly and sends other texts to
    // `ParseInt64`. Both ways must agree, also where the text is no integer: `1.5` gives 0.
    ASSERT_EQ(row[0].number.int64, ParseInt64(n)) << n;
    // Bits are compared because `==` treats 0.0 and -0.0 as equal, which would hide a lost sign on
    // `-0`. The pass takes its own shortcut for plain decimals of up to 15 digits, and this holds
    // it to the result of `ParseFloat64`.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(row[1].number.float64),
              std::bit_cast<std::uint64_t>(ParseFloat64(n)))
        << n << ": " << row[1].number.float64 << " vs " << ParseFloat64(n);
  }
}

TEST(QuickPass, ConvertsNumbersAsTheParseFunctions) {
  // The two ends come from separate calls, so `EdgeNumbers` must give the same underlying range
  // each time.
  const std::vector<std::string> edges(testing::EdgeNumbers().begin(),
                                       testing::EdgeNumbers().end());
  expectConvertedAsParsed(edges);

  // Generated texts of every shape the grammar allows: digit runs of 1 to 25 digits, a
  // leading "0.", fractions of any length, signs and exponents. Fixed seed: any failure
  // names its text and repeats.
  std::mt19937_64 random(20261216);
  // Gives 0 to n - 1, so n must not be 0.
  const auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  // `leadingNonZero` is for integer parts, since JSON allows no zero in front of further digits.
  // Fractions and exponents may start with one.
  const auto digitsOf = [&](unsigned count, bool leadingNonZero) {
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
      out += static_cast<char>('0' + (i == 0 && leadingNonZero ? 1 + below(9) : below(10)));
    }
    return out;
  };
  std::vector<std::string> batch;
  for (int i = 0; i < 300'000; ++i) {
    std::string n = below(2) == 0 ? "-" : "";
    if (below(4) == 0) {
      n += "0";
      // Up to 17 zeros and then 1 to 8 digits. With the integer's own zero that makes 2 to 26
      // digits in all, on both sides of the 15-digit limit of the plain-decimal shortcut. One in
      // four of these numbers skips this and stays a bare `0`.
      if (below(4) != 0) n += "." + std::string(below(18), '0') + digitsOf(1 + below(8), false);
    } else {
      // 1 to 25 digits go past both the 18-digit shortcut for integers and the signed 64-bit
      // range, so saturated results are compared too.
      n += digitsOf(1 + below(25), true);
      if (below(2) == 0) n += "." + digitsOf(1 + below(25), false);
    }
    if (below(5) == 0) {
      n += below(2) == 0 ? "e" : "E";
      // 0 leaves the exponent without a sign.
      const unsigned sign = below(3);
      if (sign == 1) n += "+";
      if (sign == 2) n += "-";
      // Exponents reach 999, beyond the range of a double in both directions, so infinities and
      // results of zero occur as well.
      n += digitsOf(1 + below(3), false);
    }
    batch.push_back(std::move(n));
    // The total has to be a multiple of the batch size: 300,000 numbers make exactly 60 batches. A
    // remainder would stay in `batch` unchecked when the loop ends.
    if (batch.size() == 5'000) {
      expectConvertedAsParsed(batch);
      // A failed `ASSERT` leaves only the helper function, not this test. Without this check the
      // remaining batches would run on after the first failure.
      if (::testing::Test::HasFatalFailure()) return;
      batch.clear();
    }
  }
}

// The pass reads nothing past the chunk's end: bytes after it that would close a string, end
// a number or complete the chunk if read change nothing.
TEST(QuickPass, ReadsNothingPastTheChunk) {
  // Even the cut-off chunks end with a closing brace, because `ScanChunk` expects that as the last
  // byte of any chunk it is given.
  std::vector<std::string> chunks = {
      R"({"columns":["a"],"rows":[[1,"x"]]})",
      R"({"rows":[[1,"ab"})",  // the closing quote is the last byte before the brace
      R"({"rows":[[12})",      // and the last digit
      R"({"rows":[[1.})",
      R"({"rows":[[1e})",
      R"({"rows":[[-})",
      R"({"rows":[[tru})",
      R"({"rows":[[nul})",
      R"({"rows":[[fals})",
      R"({"rows":[["ab})",
      R"({"rows":[[1,"ab\"})",
      R"({"rows"})",
      R"({"rows})",
      R"({"columns":["a})",
      R"({"columns":["a"})",
      R"({"rows":[[1]]})",
      R"({"rows":[[1]})",
      R"({"rows":[[1]],})",
      R"({"rows":[})",
      R"({"rows":[[})",
      "{\"rows\":[[\"\xe2\x82}",
      "{\"rows\":[[\"\xf0\x9f\x98}",
      "{\"rows\":[[\"\xe2\x82\xac}",
      "{ \r\n\t}",
      "{}",
  };
  // Strings that end at every place around the 16-byte steps, closed or not.
  for (std::size_t n = 0; n <= 40; ++n) {
    // For each length: a closed string, an open string, an open column name, digits cut off by the
    // brace, and a closed number.
    chunks.push_back(R"({"rows":[[")" + std::string(n, 'a') + "\"]]}");
    chunks.push_back(R"({"rows":[[")" + std::string(n, 'a') + "}");
    chunks.push_back(R"({"columns":[")" + std::string(n, 'a') + "}");
    chunks.push_back(R"({"rows":[[)" + std::string(n, '7') + "}");
    // A number needs at least one digit, so this run is one longer than n: n = 0 gives `7`.
    chunks.push_back(R"({"rows":[[)" + std::string(n + 1, '7') + "]]}");
  }
  for (const std::string& chunk : chunks) {
    SCOPED_TRACE(chunk);
    RecordingSink plainSink;
    std::string plainBuffer;
    Chunk plainOut;
    // The result with NUL padding is the reference. The cell limit is the large one, so that no
    // length tried here is handed back for its size.
    const ScanOutcome plain = scanIn(plainBuffer, chunk, '\0', kMaxCellBytes, plainSink, plainOut);
    // The casts keep all elements of type `char`. A bare 0x80 is an `int`, and the type of the
    // list could then not be deduced.
    for (const char fill : {'"', '0', '9', ']', '}', 'e', '.', ',', ' ', 'a', '\\',
                            static_cast<char>(0x80), static_cast<char>(0xbf)}) {
      SCOPED_TRACE(std::string("padding ") + fill);
      RecordingSink sink;
      std::string buffer;
      Chunk out;
      const ScanOutcome got = scanIn(buffer, chunk, fill, kMaxCellBytes, sink, out);
      EXPECT_EQ(name(got), name(plain));
      EXPECT_EQ(sink.log, plainSink.log);
      // The log cannot show everything: for `{"columns":["a}` it stays empty either way. Had the
      // pass read a quote from the padding, it would have stored the name `a}` before handing
      // back, and that shows up here.
      EXPECT_EQ(out.Columns, plainOut.Columns);
    }
  }
  // The chunks that are whole are taken, so the comparison above is of rows read.
  for (std::size_t n = 0; n <= 40; ++n) {
    RecordingSink sink;
    std::string buffer;
    Chunk out;
    // For n = 2 the row is `["aa",777]`, logged as `[s:aa n:777]`. String and number grow
    // together, so the number also starts at a different offset each time.
    const std::string chunk =
        R"({"rows":[[")" + std::string(n, 'a') + "\"," + std::string(n + 1, '7') + "]]}";
    // The padding is a quote, the byte that ends a string, so these chunks must be read correctly
    // with a misleading byte right behind them.
    EXPECT_EQ(name(scanIn(buffer, chunk, '"', kMaxCellBytes, sink, out)),
              name(ScanOutcome::kStreamed));
    EXPECT_EQ(sink.log, "B(|) [s:" + std::string(n, 'a') + " n:" + std::string(n + 1, '7') + "]");
  }
}

}  // namespace
}  // namespace tarnvik::plugin::json_internal
