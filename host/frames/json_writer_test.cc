/*
 * Pins the exact bytes of the JSON escaping, the UTF-8 replacement and the object writer's output.
 * Expected texts are compared whole, so a change in escape spelling, member order or white space
 * fails. The invalid UTF-8 cases count replacements as well: one for each rejected byte, not one
 * for each broken sequence.
 */
#include "host/frames/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvik::frames {
namespace {

TEST(JsonString, Escaping) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  // Overlong C0 AF and E0 80 AF make five replacements, because after each rejected byte decoding
  // restarts at the next one. In the last case C3 is followed by a quote, which must not be
  // swallowed with it and still gets its own escape. The separator literals are split before "b"
  // because a hex escape would otherwise take that letter as another digit.
  const std::vector<Case> cases = {
      {"plain", "host-017", "host-017"},
      {"empty", "", ""},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"short escapes", "l\nr\rt\t", R"(l\nr\rt\t)"},
      {"other controls lowercase hex", "\x01\x08\x0c\x1f"s + '\0',
       R"(\u0001\u0008\u000c\u001f\u0000)"},
      {"html characters", "<a&b>", R"(\u003ca\u0026b\u003e)"},
      {"DEL and slash as is", "\x7f/", "\x7f/"},
      {"valid non-ASCII as is", "h\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x99\x82 \xEF\xBF\xBF",
       "h\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x99\x82 \xEF\xBF\xBF"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"(a\u2028b\u2029)"},
      {"neighbours of the separators as is", "\xE2\x80\xA7\xE2\x80\xAA",
       "\xE2\x80\xA7\xE2\x80\xAA"},
      {"lone continuation byte", "a\x80z", R"(a\ufffdz)"},
      {"truncated sequence, each byte", "\xE2\x82", R"(\ufffd\ufffd)"},
      {"truncated at end after valid", "\xC3\xA9\xF0\x9F\x99", R"(é\ufffd\ufffd\ufffd)"},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"invalid lead bytes", "\xFF\xFE\xF8", R"(\ufffd\ufffd\ufffd)"},
      {"bad byte then quote", "\xC3\"", R"(\ufffd\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.in), '"' + c.want + '"');
    // Existing content must survive, since the object writer appends keys and values to text
    // already begun.
    std::string out = "prefix";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix\"" + c.want + '"');
  }
}

TEST(ValidUtf8, ReplacesOnlyBytesOutsideValidSequences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain <ascii> & \x7f", "plain <ascii> & \x7f"},
      {"h\xc3\xa9 \xe2\x80\xa8", "h\xc3\xa9 \xe2\x80\xa8"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd"},                                  // cut-off sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  // Unlike JsonString, ValidUtf8 leaves <, >, & and U+2028 alone; it only repairs the encoding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidUtf8(c.in), c.want);
  }
}

TEST(JsonObjectWriter, MembersInOrderOfEveryKind) {
  // With no members, the braces come from the constructor and Finish alone, with no comma.
  EXPECT_EQ(JsonObjectWriter().Finish(), "{}");

  // The second tag shows that array elements are escaped like any other string.
  const std::vector<std::string> tags = {"a", "<b>"};
  const std::vector<std::string> none;
  // INT64_MIN is the longest integer text, the empty list must still give brackets, and the last
  // key holds a quote to show that keys are escaped too.
  std::string text = JsonObjectWriter()
                         .String("@message", "line\n")
                         .Int("min", INT64_MIN)
                         .Int("zero", 0)
                         .Bool("yes", true)
                         .Bool("no", false)
                         .Null("nothing")
                         .Strings("tags", tags)
                         .Strings("empty", none)
                         .String("k\"ey", "")
                         .Finish();
  EXPECT_EQ(text,
            R"({"@message":"line\n","min":-9223372036854775808,"zero":0,"yes":true,)"
            R"("no":false,"nothing":null,"tags":["a","\u003cb\u003e"],"empty":[],"k\"ey":""})");
}

}  // namespace
}  // namespace tarnvik::frames
