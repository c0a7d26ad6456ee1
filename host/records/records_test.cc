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
  EXPECT_EQ(t.values.int64s()[0], -1'000'000);
  EXPECT_EQ(t.values.TimeAt(0), Instant(Duration(-1'000'000)));

  DataField b = NewDataField("b", std::nullopt, FieldValues::Bools({true}));
  ASSERT_TRUE(AppendFieldValue(b, false).has_value());
  EXPECT_EQ(b.values.bools()[0], 1);
  EXPECT_EQ(b.values.bools()[1], 0);

  DataField f = NewDataField("f", std::nullopt, FieldValues::Float64s({1.5}));
  auto bad = AppendFieldValue(f, std::int64_t{3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "cannot append Int64 to a Float64 field");
  EXPECT_EQ(f.values.size(), 1u);
}

TEST(DataResponse, HoldsFramesAndErrorTogether) {
  DataResponse r;
  r.Frames.push_back(DataFrame{.name = "x", .fields = {}, .refId = "", .meta = std::nullopt});
  r.Error = Error("boom");
  EXPECT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(r.Error->message, "boom");
}

}  // namespace
}  // namespace tarnvik

namespace tarnvik {
namespace {

TEST(BigBuffer, FreedLargeBlocksServeTheNextAllocation) {
  const std::size_t bytes = std::size_t{3} << 20;
  void* first = BigAllocate(bytes);
  static_cast<char*>(first)[bytes - 1] = 1;  // the whole size is usable
  BigFree(first, bytes);
  void* second = BigAllocate(bytes - 100);  // same rounded size class
  EXPECT_EQ(second, first);
  BigFree(second, bytes - 100);

  Column<std::int64_t> column;
  column.assign(1 << 18, 7);  // 2 MiB of values
  EXPECT_EQ(column.back(), 7);
}

// Columns grow from malloc'd memory into large blocks and then by remapping those; every way
// of growing must keep the values written so far.
TEST(Column, GrowingKeepsEveryValue) {
  constexpr std::size_t kValues = std::size_t{3} << 20;  // 24 MiB: several remaps
  Column<std::int64_t> pushed;
  for (std::size_t i = 0; i < kValues; ++i) pushed.push_back(static_cast<std::int64_t>(i * 3));
  Column<char> appended;
  std::string piece;
  for (std::size_t i = 0; appended.size() < (std::size_t{5} << 20); ++i) {
    piece = std::to_string(i) + ",";
    appended.append(piece.data(), piece.size());
  }
  Column<std::int64_t> resized;
  for (std::size_t n = 1; n < kValues; n = n * 2 + 1) {
    const std::size_t old = resized.size();
    resized.resize(n);
    for (std::size_t i = old; i < n; ++i) resized[i] = static_cast<std::int64_t>(i);
  }

  std::size_t bad = 0;
  for (std::size_t i = 0; i < kValues; ++i) bad += pushed[i] != static_cast<std::int64_t>(i * 3);
  for (std::size_t i = 0; i < resized.size(); ++i)
    bad += resized[i] != static_cast<std::int64_t>(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(pushed.size(), kValues);
  EXPECT_GE(pushed.capacity(), kValues);
  std::string text;
  for (std::size_t i = 0; text.size() < appended.size(); ++i) text += std::to_string(i) + ",";
  EXPECT_EQ(std::string_view(appended.data(), appended.size()), text);

  // Copies are deep, moves hand the block over; both keep the values.
  Column<std::int64_t> copy = pushed;
  copy[0] = -1;
  EXPECT_EQ(pushed[0], 0);
  Column<std::int64_t> moved = std::move(pushed);
  EXPECT_EQ(moved.size(), kValues);
  EXPECT_EQ(moved.back(), static_cast<std::int64_t>((kValues - 1) * 3));
  moved = copy;
  EXPECT_EQ(moved[0], -1);
  EXPECT_EQ(moved.back(), copy.back());
}

// Many mid-sized columns growing side by side, as one per series does: each keeps its own
// values whether it stays in malloc'd memory, grows within a slot of its own, leaves it for a
// large block, or finds no slot free (more columns than there are slots).
TEST(Column, ManyColumnsGrowingSideBySideKeepTheirValues) {
  struct Case {
    const char* name;
    std::size_t columns;
    std::size_t values;  // per column
  };
  const Case cases[] = {
      {"below a page each", 64, 300},
      {"within their slots", 1200, 2500},
      {"past their slots into malloc'd memory", 8, 60'000},
      {"past their slots into large blocks", 6, 300'000},
      {"more columns than slots", 17'000, 520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Column<std::int64_t>> columns(c.columns);
    for (std::size_t i = 0; i < c.values; ++i) {
      for (std::size_t k = 0; k < c.columns; ++k) {
        columns[k].push_back(static_cast<std::int64_t>(k * 1'000'003 + i));
      }
    }
    std::size_t bad = 0;
    for (std::size_t k = 0; k < c.columns; ++k) {
      ASSERT_EQ(columns[k].size(), c.values);
      for (std::size_t i = 0; i < c.values; ++i) {
        bad += columns[k][i] != static_cast<std::int64_t>(k * 1'000'003 + i);
      }
    }
    EXPECT_EQ(bad, 0u);
    // Every other column freed, the rest grown further and copied: freed memory handed out
    // again must not be shared with a live column.
    for (std::size_t k = 0; k < c.columns; k += 2) columns[k] = Column<std::int64_t>();
    std::vector<Column<std::int64_t>> fresh(c.columns / 2);
    for (auto& f : fresh) f.assign(c.values, -7);
    for (std::size_t k = 1; k < c.columns; k += 2) {
      const Column<std::int64_t> before = columns[k];
      columns[k].append(before.data(), before.size());
      Column<std::int64_t> copy = columns[k];
      for (std::size_t i = 0; i < 2 * c.values; ++i) {
        bad += copy[i] != static_cast<std::int64_t>(k * 1'000'003 + i % c.values);
      }
    }
    for (const auto& f : fresh) {
      bad += static_cast<std::size_t>(std::count(f.begin(), f.end(), -7) !=
                                      static_cast<long>(c.values));
    }
    EXPECT_EQ(bad, 0u);
  }
}

// Blocks of every tier, allocated whole and freed with the size asked for.
TEST(BigBuffer, BlocksOfEveryTierHoldWhatWasAsked) {
  for (const std::size_t bytes : {std::size_t{100}, std::size_t{4096}, std::size_t{70'000},
                                  (std::size_t{1} << 20) - 1, std::size_t{5} << 20}) {
    SCOPED_TRACE(bytes);
    const BigBlock b = BigAllocateBlock(bytes);
    ASSERT_NE(b.p, nullptr);
    EXPECT_GE(b.bytes, bytes);
    std::memset(b.p, 0x5a, b.bytes);
    void* exact = BigAllocate(bytes);
    std::memset(exact, 0xa5, bytes);
    EXPECT_EQ(static_cast<unsigned char*>(b.p)[b.bytes - 1], 0x5a);
    BigFree(exact, bytes);
    BigFree(b.p, b.bytes);
  }
}

TEST(FieldValues, TruncateKeepsTheFirstValues) {
  FieldValues strings = FieldValues::Strings({"a", "bc", "", "def"});
  strings.Truncate(2);
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(strings.StringAt(1), "bc");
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
  EXPECT_EQ(std::vector<std::int32_t>(fresh.stringOffsets().begin(), fresh.stringOffsets().end()),
            (std::vector<std::int32_t>{0, 2, 2, 3, 3, 6}));

  FieldValues times = FieldValues::Times({Instant(Duration(5))});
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

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in, want;
  };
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
