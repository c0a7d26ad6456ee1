/*
 * Pins the observable contract of two JSON decoders through tables of input, expected values and
 * expected error text. DecodeRecord writes into variables the caller lists by name and pointer, so
 * its tests check both the returned result and what the targets hold afterwards, on failure too.
 * DecodeStringMap returns a map by value, so there either the map or the error is checked. Both
 * share one ranking of failures: a syntax error anywhere beats a type mismatch, and among
 * mismatches the first in document order is reported.
 */
#include "pkg/plugin/json/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace tarnvik::plugin {
namespace {

// The shape of a query model, plus one member of each remaining target type.
struct Model {
  // The starting values are unlike what the cases decode, so an untouched member can be told from
  // one that was overwritten: a null that cleared alias would give "" instead of "old". For
  // isRawQuery a stored false would look the same as no store, which is why the successful cases
  // store true.
  std::string alias = "old", format = "old", rawQuery = "old";
  bool isRawQuery = false;
  std::int64_t limit = -1;
  double ratio = -1;

  // Compares every member, so a case catches a stray write to a member it doesn't mention as well
  // as a missing one.
  bool operator==(const Model&) const = default;
};

// The table points into m, so results appear there directly and m must outlive the call. The
// pointer type selects the accepted JSON kind: a string, bool, int64 or double target.
Result<bool> decode(std::string_view json, Model& m) {
  // The names here are also what error messages quote: the key "ISRAWQUERY" is reported as
  // "isRawQuery".
  const std::array<JsonMember, 6> members{{
      {"alias", &m.alias},
      {"format", &m.format},
      {"rawQuery", &m.rawQuery},
      {"isRawQuery", &m.isRawQuery},
      {"limit", &m.limit},
      {"ratio", &m.ratio},
  }};
  return DecodeRecord(json, members);
}

// Expected models start from the same defaults as the decoded one, so a case lists just the
// members that should change. The parameter is a plain function pointer, so the lambdas passed in
// cannot capture.
Model with(void (*edit)(Model&)) {
  Model m;
  edit(m);
  return m;
}

// The trailing ": " matters: the tests below use it to choose prefix comparison, which leaves the
// parser's detail after it unpinned. Without it these cases would demand an exact match.
constexpr std::string_view kSyntax = "invalid JSON: ";

TEST(DecodeRecord, StoresByKeyRules) {
  struct Case {
    const char* name;
    std::string_view json;
    // The whole model after the call, for failures as well. Model{} beside a syntax error shows
    // that an earlier valid member was not stored, while a mismatch case still expects the other
    // members: {"alias":1,"format":"table",...} leaves alias at "old" and sets format.
    Model want;
    std::string wantError;  // exact text, or a prefix when it ends in ": "; empty: success
  } cases[] = {
      {"exact keys",
       R"({"alias":"a","format":"table","rawQuery":"q","isRawQuery":true,"limit":42,"ratio":0.5})",
       with([](Model& m) {
         m.alias = "a", m.format = "table", m.rawQuery = "q", m.isRawQuery = true, m.limit = 42,
         m.ratio = 0.5;
       }),
       ""},
      {"case-insensitive keys", R"({"ALIAS":"a","IsRawQuery":true,"RAWQUERY":"q"})",
       with([](Model& m) { m.alias = "a", m.isRawQuery = true, m.rawQuery = "q"; }), ""},
      {"unknown keys skipped", R"({"refId":"A","datasource":{"uid":"x"},"alias":"a"})",
       with([](Model& m) { m.alias = "a"; }), ""},
      {"last repeated key wins", R"({"alias":"a","alias":"b"})",
       with([](Model& m) { m.alias = "b"; }), ""},
      {"last wins across spellings", R"({"alias":"a","ALIAS":"b"})",
       with([](Model& m) { m.alias = "b"; }), ""},
      {"null leaves unchanged", R"({"alias":null,"isRawQuery":null,"limit":null})", Model{}, ""},
      {"null after a value keeps it", R"({"alias":"a","alias":null})",
       with([](Model& m) { m.alias = "a"; }), ""},
      {"escaped key and unicode value", R"({"al\u0069as":"caf\u00e9 \ud83d\ude00 \"q\"\n"})",
       with([](Model& m) { m.alias = "café 😀 \"q\"\n"; }), ""},
      {"empty object", "{}", Model{}, ""},
      {"surrounding white space", " \n{\"alias\":\"a\"}\t\n", with([](Model& m) { m.alias = "a"; }),
       ""},
      {"negative int64 limit", R"({"limit":-9223372036854775808})",
       with([](Model& m) { m.limit = INT64_MIN; }), ""},
      // A wrong kind is not stored; decoding goes on and the first mismatch is the result.
      {"string into bool", R"({"isRawQuery":"true"})", Model{},
       R"(cannot decode string into member "isRawQuery" of type bool)"},
      {"first mismatch reported, rest still stored",
       R"({"alias":1,"format":"table","isRawQuery":"x"})",
       with([](Model& m) { m.format = "table"; }),
       R"(cannot decode number into member "alias" of type string)"},
      {"mismatch under another spelling names the member", R"({"ISRAWQUERY":[true]})", Model{},
       R"(cannot decode array into member "isRawQuery" of type bool)"},
      {"object into string", R"({"rawQuery":{"sql":"x"}})", Model{},
       R"(cannot decode object into member "rawQuery" of type string)"},
      {"fraction into int64", R"({"limit":1.0})", Model{},
       R"(cannot decode number into member "limit" of type int64)"},
      {"exponent into int64", R"({"limit":1e2})", Model{},
       R"(cannot decode number into member "limit" of type int64)"},
      {"int64 out of range", R"({"limit":9223372036854775808})", Model{},
       R"(cannot decode number into member "limit" of type int64)"},
      {"float out of range", R"({"ratio":1e400})", Model{},
       R"(cannot decode number into member "ratio" of type float64)"},
      {"bool into float", R"({"ratio":true})", Model{},
       R"(cannot decode bool into member "ratio" of type float64)"},
      // Invalid JSON fails before anything is stored, wherever the fault sits.
      {"empty input", "", Model{}, std::string(kSyntax)},
      {"white space only", " \n ", Model{}, std::string(kSyntax)},
      {"cut off", R"({"alias":"a")", Model{}, std::string(kSyntax)},
      {"cut off in a string", R"({"alias":"a)", Model{}, std::string(kSyntax)},
      {"trailing content", R"({"alias":"a"} x)", Model{}, std::string(kSyntax)},
      {"two documents", R"({"alias":"a"}{})", Model{}, std::string(kSyntax)},
      {"missing value late", R"({"alias":"a","format":})", Model{}, std::string(kSyntax)},
      {"bad escape in a skipped key", R"({"alias":"a","x":"\q"})", Model{}, std::string(kSyntax)},
      {"leading zero in a skipped key", R"({"alias":"a","x":[01]})", Model{}, std::string(kSyntax)},
      {"bad literal in a skipped key", R"({"alias":"a","x":{"y":tru}})", Model{},
       std::string(kSyntax)},
      {"double comma in a skipped key", R"({"alias":"a","x":[1,,2]})", Model{},
       std::string(kSyntax)},
      {"trailing comma", R"({"alias":"a",})", Model{}, std::string(kSyntax)},
      {"bare 01 number", R"({"limit":01})", Model{}, std::string(kSyntax)},
      {"invalid UTF-8 in a string", "{\"alias\":\"\xff\"}",
       with([](Model& m) { m.alias = "\xEF\xBF\xBD"; }), ""},
      {"invalid UTF-8 outside strings", "{\"alias\":1\xff}", Model{}, std::string(kSyntax)},
      {"raw control byte in a string", "{\"alias\":\"a\x01\"}", Model{}, std::string(kSyntax)},
      // The literal null stores nothing and is no error; other non-objects are a mismatch.
      {"array document", "[1]", Model{}, "cannot decode array into value of type object"},
      {"string document", R"("a")", Model{}, "cannot decode string into value of type object"},
      {"number document", "12", Model{}, "cannot decode number into value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a value stored by one case cannot satisfy the next.
    Model got;
    const auto r = decode(c.json, got);
    // The empty text must be tested first, as it would otherwise fall through to the exact
    // comparison. The ASSERT lines guard the access to the value or error that follows, and a
    // failing one leaves the whole test, so later cases do not run.
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // True means an object was decoded, even an empty one or one without known keys.
      EXPECT_TRUE(*r);
    } else if (c.wantError.ends_with(": ")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message.starts_with(c.wantError)) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.wantError);
    }
    // Runs after all three outcomes, which is what checks for partial stores on failure.
    EXPECT_EQ(got, c.want);
  }
}

TEST(DecodeRecord, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
  // U+FFFD in UTF-8, three bytes for each invalid byte or unpaired surrogate in these cases.
  const std::string r = "\xEF\xBF\xBD";
  // In the second case the x keeps the two surrogate escapes apart; side by side they would form a
  // valid pair and decode to one character. The third puts the bad byte under an unlisted key,
  // where it must not fail the document either.
  struct Case {
    std::string json;
    std::string alias;
  } cases[] = {
      {"{\"alias\":\"\xff$tag_host\",\"format\":\"table\"}", r + "$tag_host"},
      {"{\"alias\":\"\\ud800x\\udc00\",\"format\":\"table\"}", r + "x" + r},
      {"{\"alias\":\"ok\",\"format\":\"table\",\"other\":\"\xe9\"}", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Model m;
    const auto got = decode(c.json, m);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(m.alias, c.alias);
    // In the first two cases format comes after the repaired string, so this shows that decoding
    // resumes at the right place.
    EXPECT_EQ(m.format, "table");
  }
}

TEST(DecodeRecord, DeepNestingFailsCleanly) {
  // The brackets balance, so the text is well-formed and depth alone is the reason to refuse it.
  // They sit under an unlisted key because skipped values must obey the depth limit too.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Model got;
  const auto r = decode(R"({"alias":"a","x":)" + deep + "}", got);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with(kSyntax)) << r.error().message;
  // alias precedes the deep value, yet must keep its default.
  EXPECT_EQ(got, Model{});
}

TEST(DecodeRecord, LiteralNullStoresNothing) {
  for (std::string_view json : {"null", " null \n"}) {
    SCOPED_TRACE(json);
    Model got;
    const auto r = decode(json, got);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // False sets a null document apart from "{}", which also stores nothing but gives true.
    EXPECT_FALSE(*r);
    EXPECT_EQ(got, Model{});
  }
}

TEST(DecodeRecord, ExactKeyBeatsFirstCaseInsensitiveMatch) {
  struct Case {
    std::string_view json;
    std::string wantLower, wantUpper, wantMixed;
  } cases[] = {
      {R"({"Name":"x"})", "", "x", ""},
      {R"({"name":"x"})", "x", "", ""},
      {R"({"nAmE":"x"})", "", "", "x"},
      {R"({"NAME":"x"})", "", "x", ""},  // no exact match: the first member that folds equal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // All start empty, so a value landing in the wrong member shows up as well as one that is
    // missing.
    std::string upper, lower, mixed;
    // The order matters: "NAME" matches no entry exactly and goes to "Name" because that comes
    // first, while "name" must pass over that earlier folded match to reach its exact entry.
    const std::array<JsonMember, 3> members{{{"Name", &upper}, {"name", &lower}, {"nAmE", &mixed}}};
    ASSERT_TRUE(DecodeRecord(c.json, members).has_value());
    EXPECT_EQ(lower, c.wantLower);
    EXPECT_EQ(upper, c.wantUpper);
    EXPECT_EQ(mixed, c.wantMixed);
  }
}

// The rules differ from DecodeRecord on purpose-built cases: keys differing in case stay separate
// entries, null stores "" and replaces an earlier value, and one mismatch discards the whole map,
// valid entries included. In {"a":1,"b":tru} the mismatch comes first, but the syntax error is
// what gets reported.
TEST(DecodeStringMap, SettingsData) {
  struct Case {
    const char* name;
    std::string_view json;
    // Compared on success alone; a failed result carries an error and no map, so failing cases
    // leave this empty.
    StringMap want;
    std::string wantError;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"strings",
       R"({"database":"metrics","tz":"UTC"})",
       {{"database", "metrics"}, {"tz", "UTC"}},
       ""},
      {"keys stored exactly",
       R"({"Database":"a","database":"b"})",
       {{"Database", "a"}, {"database", "b"}},
       ""},
      {"null is the empty text", R"({"database":null})", {{"database", ""}}, ""},
      {"last repeated key wins", R"({"database":"a","database":"b"})", {{"database", "b"}}, ""},
      {"a later null replaces", R"({"database":"a","database":null})", {{"database", ""}}, ""},
      {"escapes decoded", R"({"d\u0062":"a\tb"})", {{"db", "a\tb"}}, ""},
      {"empty object", "{}", {}, ""},
      {"literal null", "null", {}, ""},
      {"bool fails even next to a valid database",
       R"({"database":"metrics","tlsSkipVerify":true})",
       {},
       R"(cannot decode bool into map entry "tlsSkipVerify" of type string)"},
      {"number fails",
       R"({"port":5432,"database":"m"})",
       {},
       R"(cannot decode number into map entry "port" of type string)"},
      {"first mismatch reported",
       R"({"a":{},"b":[]})",
       {},
       R"(cannot decode object into map entry "a" of type string)"},
      {"array document", "[]", {}, "cannot decode array into value of type object of strings"},
      {"empty input", "", {}, std::string(kSyntax)},
      {"cut off", R"({"database":"m")", {}, std::string(kSyntax)},
      {"malformed", R"({"database":"m"}})", {}, std::string(kSyntax)},
      {"malformed after a mismatch", R"({"a":1,"b":tru})", {}, std::string(kSyntax)},
      // Strings read as a lenient decoder reads them; only the strings are repaired.
      {"invalid UTF-8 in a value and a key",
       "{\"database\":\"caf\xe9\",\"k\xff\":\"\\ud800\"}",
       {{"database", "caf\xEF\xBF\xBD"}, {"k\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
       ""},
      {"invalid UTF-8 outside strings", "{\"database\":\"m\"}\xff", {}, std::string(kSyntax)},
      {"repaired but still malformed", "{\"database\":\"\xff\",}", {}, std::string(kSyntax)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = DecodeStringMap(c.json);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // Whole-map equality also rejects extra entries, such as a repaired key kept beside its raw
      // form.
      EXPECT_EQ(*r, c.want);
    } else if (c.wantError.ends_with(": ")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message.starts_with(c.wantError)) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.wantError);
    }
  }
}

}  // namespace
}  // namespace tarnvik::plugin
