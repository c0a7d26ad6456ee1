/*
 * Runs a table of JSON texts through RepairStrings and compares each with the text it should
 * become, including inputs that stay as they are because they are valid, or because the fault lies
 * outside a string or is left to the parser.
 */
#include "pkg/plugin/json/internal/json_sanitize.h"

#include <gtest/gtest.h>

namespace tarnvik::plugin::json_internal {
namespace {

TEST(RepairStrings, ReplacesOnlyInsideStrings) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: nothing to repair
  } cases[] = {
      {"valid text", R"({"a":"caf\u00e9 \ud83d\ude00","b":[1,"x\"y"]})", ""},
      {"valid multibyte", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]", ""},
      {"bytes outside strings stay", "[1\xff,\"\xc3\"]\xfe", "[1\xff,\"" + r + "\"]\xfe"},
      {"escaped quote does not end the string", "[\"\\\"\xff\"]", "[\"\\\"" + r + "\"]"},
      {"escaped backslash before the end", "[\"\\\\\",\"\xff\"]", "[\"\\\\\",\"" + r + "\"]"},
      {"lone surrogates, either case", R"(["\uD800","\udfff"])", "[\"" + r + "\",\"" + r + "\"]"},
      {"low before high is two lone ones", R"(["\udc00\ud800"])", "[\"" + r + r + "\"]"},
      {"high at the end of the text", R"(["\ud800)", "[\"" + r},
      {"surrogate escape outside strings stays", R"([\ud800])", ""},
      {"other escapes stay for the parser", R"(["\q\u12"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const bool changed = RepairStrings(c.in, out);
    // An empty `want` stands for a false return, since no case here expects an empty repaired
    // text.
    EXPECT_EQ(changed, !c.want.empty());
    // After false `out` is unspecified, so it is compared only after true.
    if (changed) {
      EXPECT_EQ(out, c.want);
    }
  }
}

}  // namespace
}  // namespace tarnvik::plugin::json_internal
