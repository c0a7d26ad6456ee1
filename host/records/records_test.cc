/*
 * Exercises the typed value columns that make up data fields, then the text helpers beside them:
 * integer parsing, number scanning and percent encoding. The field tests build a column, change it
 * by appending, truncating or joining, and read back both the values and the raw storage, so they
 * pin the storage layout as well as the visible result. The helper tests walk tables of input and
 * expected output. Tests share no state and can run in any order.
 */
#include "host/records/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/records/decimal.h"
#include "host/records/quote.h"

namespace tarnvik {
namespace {

TEST(NewDataField, CopiesValuesAndFixesType) {
  std::vector<std::int64_t> source = {1, 2, 3};
  DataField field = NewDataField("n", std::nullopt, FieldValues::Int64s(source));
  // Both changes come after the field was built. If the field only viewed the vector, the 99 would
  // show through, and push_back could reallocate and leave the view dangling.
  source[0] = 99;
  source.push_back(4);
  ASSERT_EQ(field.values.size(), 3u);
  EXPECT_EQ(field.values.int64s()[0], 1);
  EXPECT_EQ(field.values.type(), FieldValueType::kInt64);
  EXPECT_FALSE(field.config.has_value());
}

TEST(NewDataField, EmptyListKeepsTypeAndAcceptsAppends) {
  DataField field = NewDataField("s", FieldLabels{}, FieldValues(FieldValueType::kString));
  EXPECT_EQ(field.values.type(), FieldValueType::kString);
  EXPECT_TRUE(field.values.empty());
  // An empty string counts as a value: the size grows although no text bytes are added.
  ASSERT_TRUE(AppendFieldValue(field, std::string_view("")).has_value());
  ASSERT_TRUE(AppendFieldValue(field, std::string_view("héllo")).has_value());
  ASSERT_EQ(field.values.size(), 2u);
  EXPECT_EQ(field.values.StringAt(0), "");
  EXPECT_EQ(field.values.StringAt(1), "héllo");
}

TEST(NewDataField, AbsentAndEmptyLabelsDiffer) {
  DataField none = NewDataField("a", std::nullopt, FieldValues(FieldValueType::kBool));
  DataField empty = NewDataField("a", FieldLabels{}, FieldValues(FieldValueType::kBool));
  EXPECT_FALSE(none.labels.has_value());
  ASSERT_TRUE(empty.labels.has_value());
  EXPECT_TRUE(empty.labels->empty());
}

TEST(AppendFieldValue, EachTypeAndMismatch) {
  DataField t = NewDataField("t", std::nullopt, FieldValues::Times({}));
  ASSERT_TRUE(AppendFieldValue(t, Instant(Duration(-1'000'000))).has_value());
  // Times share the signed 64-bit storage of integers, so an instant before the clock's zero point
  // is kept as a negative count.
  EXPECT_EQ(t.values.int64s()[0], -1'000'000);
  EXPECT_EQ(t.values.TimeAt(0), Instant(Duration(-1'000'000)));

  DataField b = NewDataField("b", std::nullopt, FieldValues::Bools({true}));
  ASSERT_TRUE(AppendFieldValue(b, false).has_value());
  // Each bool takes a whole element holding 1 or 0, not a packed bit.
  EXPECT_EQ(b.values.bools()[0], 1);
  EXPECT_EQ(b.values.bools()[1], 0);

  DataField f = NewDataField("f", std::nullopt, FieldValues::Float64s({1.5}));
  // A double could hold 3 exactly, yet no conversion takes place: the append is refused and the
  // field keeps its single value.
  auto bad = AppendFieldValue(f, std::int64_t{3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "cannot append Int64 to a Float64 field");
  EXPECT_EQ(f.values.size(), 1u);
}

TEST(DataResponse, HoldsFramesAndErrorTogether) {
  DataResponse r;
  r.Frames.push_back(DataFrame{.name = "x", .fields = {}, .refId = "", .meta = std::nullopt});
  // Setting the error leaves the frames in place, unlike Result, which holds either a value or an
  // error.
  r.Error = Error("boom");
  EXPECT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(r.Error->message, "boom");
}

}  // namespace
}  // namespace tarnvik

namespace tarnvik {
namespace {

TEST(FieldValues, TruncateKeepsTheFirstValues) {
  FieldValues strings = FieldValues::Strings({"a", "bc", "", "def"});
  strings.Truncate(2);
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(strings.StringAt(1), "bc");
  // Truncation cuts the text bytes as well as the count: "a" and "bc" leave 3 bytes and "def" is
  // gone. The next append must start at byte 3, or "x" would read back wrongly.
  EXPECT_EQ(strings.stringBytes().size(), 3u);
  ASSERT_TRUE(strings.AppendString("x"));
  EXPECT_EQ(strings.StringAt(2), "x");

  FieldValues ints = FieldValues::Int64s({1, 2, 3});
  ints.Truncate(1);
  ints.AppendInt64(9);
  EXPECT_EQ(std::vector<std::int64_t>(ints.int64s().begin(), ints.int64s().end()),
            (std::vector<std::int64_t>{1, 9}));
  FieldValues bools = FieldValues::Bools({true, false, true});
  bools.Truncate(0);
  EXPECT_TRUE(bools.empty());
}

// A piece appended to a field reads back as if its values had been appended one by one: text
// offsets continue from the field's end, an empty piece or field changes nothing.
TEST(FieldValues, AppendTakesEveryValueOfAPiece) {
  FieldValues strings = FieldValues::Strings({"ab", ""});
  ASSERT_TRUE(strings.Append(FieldValues::Strings({"c", "", "def"})));
  ASSERT_TRUE(strings.Append(FieldValues(FieldValueType::kString)));
  ASSERT_EQ(strings.size(), 5u);
  const std::vector<std::string> want = {"ab", "", "c", "", "def"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(strings.StringAt(i), want[i]) << i;
  FieldValues fresh(FieldValueType::kString);
  ASSERT_TRUE(fresh.Append(strings));
  // There is one more offset than values, and value i spans offsets i to i+1. Lengths 2, 0, 1, 0,
  // 3 add up to 0, 2, 2, 3, 3, 6; an empty string repeats the offset before it.
  EXPECT_EQ(std::vector<std::int32_t>(fresh.stringOffsets().begin(), fresh.stringOffsets().end()),
            (std::vector<std::int32_t>{0, 2, 2, 3, 3, 6}));

  FieldValues times = FieldValues::Times({Instant(Duration(5))});
  // Values keep their arrival order; the earlier instant -1 is not sorted ahead of 5.
  ASSERT_TRUE(times.Append(FieldValues::Times({Instant(Duration(-1)), Instant(Duration(7))})));
  EXPECT_EQ(std::vector<std::int64_t>(times.int64s().begin(), times.int64s().end()),
            (std::vector<std::int64_t>{5, -1, 7}));
  FieldValues doubles = FieldValues::Float64s({0.5});
  ASSERT_TRUE(doubles.Append(FieldValues::Float64s({-2.25})));
  EXPECT_EQ(std::vector<double>(doubles.float64s().begin(), doubles.float64s().end()),
            (std::vector<double>{0.5, -2.25}));
  FieldValues bools = FieldValues::Bools({true});
  ASSERT_TRUE(bools.Append(FieldValues::Bools({false, true})));
  EXPECT_EQ(std::vector<std::uint8_t>(bools.bools().begin(), bools.bools().end()),
            (std::vector<std::uint8_t>{1, 0, 1}));
}

}  // namespace
}  // namespace tarnvik

namespace tarnvik {
namespace {

TEST(ParseDecimal, SignAndDigitsOnlyWithinRange) {
  struct Case {
    const char* text;
    // An absent result means the whole text was refused, which keeps "" distinct from a valid "0".
    // The negative limit's magnitude is one above the positive limit's, so 9223372036854775808 is
    // accepted only with a minus sign.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+2", 2},
      {"-30", -30},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text), c.want);
  }
}

// Both grammars of the one number scanner, and what each scan tells of the digits.
TEST(ScanNumber, JsonAndDecimalGrammars) {
  struct Case {
    std::string_view text;
    std::size_t json, decimal;  // lengths; 0: no number at the start
    // These count digits as written, zeros included: "007" has 3 and "-12.50" has 2 and 2.
    std::size_t intDigits, fracDigits;
    // Integer and fraction digits run together, without sign or point. The magnitude is digits
    // times ten to the power (exponent - fracDigits): "2.5E+3" gives 25 and 3, so 25 * 10^(3-1) =
    // 2500.
    std::uint64_t digits;
    std::int64_t exponent;
  } cases[] = {
      {"0", 1, 1, 1, 0, 0, 0},
      {"-12.50", 6, 6, 2, 2, 1250, 0},
      {"1700000000123,", 13, 13, 13, 0, 1700000000123, 0},
      {"123456789.123456789]", 19, 19, 9, 9, 123456789123456789, 0},
      {"2.5E+3", 6, 6, 1, 1, 25, 3},
      {"1e-7", 4, 4, 1, 0, 1, -7},
      {"1e99999999999", 13, 13, 1, 0, 1, 9'999'999'999},  // the exponent stops growing
      // Only the decimal grammar takes these whole.
      {"007", 1, 3, 3, 0, 7, 0},
      {"+5", 0, 2, 1, 0, 5, 0},
      {"1.", 0, 2, 1, 0, 1, 0},
      {".5", 0, 2, 0, 1, 5, 0},
      // An exponent without digits is no part of either.
      {"1e", 0, 1, 1, 0, 1, 0},
      {"1e+x", 0, 1, 1, 0, 1, 0},
      {"", 0, 0, 0, 0, 0, 0},
      {"-", 0, 0, 0, 0, 0, 0},
      {".", 0, 0, 0, 0, 0, 0},
      {"x1", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // In JSON a leading zero ends the number, so "007" has length 1, while an unfinished point or
    // exponent rejects it outright: "1." and "1e" give 0, not 1.
    EXPECT_EQ(ScanNumber<NumberGrammar::kJson>(c.text).length, c.json);
    const NumberScan d = ScanNumber<NumberGrammar::kDecimal>(c.text);
    EXPECT_EQ(d.length, c.decimal);
    if (d.length == 0) continue;
    EXPECT_EQ(d.intDigits, c.intDigits);
    EXPECT_EQ(d.fracDigits, c.fracDigits);
    EXPECT_EQ(d.digits, c.digits);
    EXPECT_EQ(d.exponentValue, c.exponent);
    // The scan over a padded buffer, as the chunk reader's quick pass makes it, agrees.
    std::string padded(c.text);
    // The view passed below still ends at the text. The 16 NUL bytes behind it are readable
    // memory, so a scan that looks past the view stays inside the string and meets no digit.
    padded.append(16, '\0');
    const NumberScan p =
        ScanNumber<NumberGrammar::kJson, true>(std::string_view(padded.data(), c.text.size()));
    EXPECT_EQ(p.length, c.json);
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    // Views carry their length, so the last row can hold a NUL inside its 4 bytes; a C string
    // would end after "x".
    std::string_view in, want;
  };
  // A space becomes %20 and a literal plus becomes %2B, so the two cannot be confused when the
  // query is decoded.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      // Everything that could end or extend a query value, a path segment or an escape.
      {"a b&c=d/e?f#g%h+i", "a%20b%26c%3Dd%2Fe%3Ff%23g%25h%2Bi"},
      {"!*'();:@$,[]", "%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D"},
      {"`{|}^\"<>", "%60%7B%7C%7D%5E%22%3C%3E"},  // neighbours of the letter ranges
      // Bytes as they are, upper-case hex, no UTF-8 decoding; NUL kept.
      {"\xc3\xa4\xff", "%C3%A4%FF"},
      {std::string_view("x\0\x1f\x7f", 4), "x%00%1F%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnvik
