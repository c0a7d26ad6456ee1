/*
 * Checks the header rules through tables of inputs and exact results: name spelling, refusal of
 * unwritable fields, and the plan for each kind of request in a redirect chain. The plan tests
 * compare whole line lists, so order, duplicates and dropped fields all count. User agent and
 * compression have a table of their own, since they are reported beside the lines.
 */
#include "pkg/plugin/http/internal/headers.h"

#include <gtest/gtest.h>

namespace tarnvik::plugin::http_internal {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Only "-" starts a new word, so the letter after an underscore or a digit is set to lower case.
// The bytes of "ä" lie outside ASCII and pass through unchanged.
TEST(CanonicalHeaderNameTest, UpperCasesFirstLetterAndLettersAfterDashes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-grafana-org-id", "X-Grafana-Org-Id"},
      {"WWW-authenticate", "Www-Authenticate"},
      {"accept", "Accept"},
      {"", ""},
      {"-a", "-A"},
      {"a--b", "A--B"},
      {"x_forwarded_for", "X_forwarded_for"},
      {"1st-try", "1st-Try"},
      {"x-ä", "X-ä"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderName(c.in), c.want);
  }
}

// An empty `want` means the headers are accepted. In the newline case the expected raw string
// holds a backslash and an "n", the escaped form, and "injected" is in lower case because the name
// is made canonical before it is quoted. The NUL case passes its length, as the string would
// otherwise stop after "a" and be accepted.
TEST(CheckForwardedHeadersTest, RefusesWhatCouldSmuggleLines) {
  struct Case {
    std::string name;
    StringMap headers;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", {{"x-org", "7"}, {"accept", "a/b; q=1"}}, std::nullopt},
      {"tab and high bytes in a value", {{"x-a", "a\tb \xc3\xa9"}}, std::nullopt},
      {"every token character", {{"!#$%&'*+-.^_`|~09azAZ", "v"}}, std::nullopt},
      {"empty value", {{"x-empty", ""}}, std::nullopt},
      {"empty name", {{"", "v"}}, R"(invalid header field name "")"},
      {"blank in name", {{"x y", "v"}}, R"(invalid header field name "X y")"},
      {"colon in name", {{"x:y", "v"}}, R"(invalid header field name "X:y")"},
      {"newline in name", {{"x\nInjected", "v"}}, R"(invalid header field name "X\ninjected")"},
      {"non-ASCII name", {{"x-\xc3\xa9", "v"}}, "invalid header field name \"X-\xc3\xa9\""},
      {"CR LF in value",
       {{"x-a", "1\r\nInjected: yes"}},
       R"(invalid header field value for "X-A")"},
      {"lone LF", {{"x-a", "1\n"}}, R"(invalid header field value for "X-A")"},
      {"NUL", {{"x-a", std::string("a\0b", 3)}}, R"(invalid header field value for "X-A")"},
      {"DEL", {{"x-a", "a\x7f"}}, R"(invalid header field value for "X-A")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> got = CheckForwardedHeaders(c.headers);
    // Folds success and failure into one optional, so a wrong text and a wrongly accepted header
    // both show up as a mismatch.
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error().message), c.want);
  }
}

// One request with every sensitive field is planned for five situations. For another host both the
// settings' login and the forwarded credentials must vanish, while "X-Org" stays. User information
// in the URL fills in only where no Authorization is left.
TEST(PlanHopHeadersTest, LinesPerRequestOfAChain) {
  // Names are given in lower case and out of order, so the expected lists also show the renaming
  // and the sorting.
  const EndpointRequest request{"http://h/",
                                "q",
                                BasicAuth{"grafana", "pw"},
                                {{"authorization", "Bearer t"},
                                 {"cookie", "s=1"},
                                 {"cookie2", "x"},
                                 {"www-authenticate", "w"},
                                 {"referer", "http://grafana/d"},
                                 {"x-org", "7"},
                                 {"x-id-token", "id"}}};
  // "grafana:pw" is 10 bytes: three full groups and one byte over, hence the "==". The "a:b"
  // further down is exactly one group and has no padding.
  const std::string basic = "Basic Z3JhZmFuYTpwdw==";
  struct Case {
    std::string name;
    // The braces below fill it in order: keepSensitive, urlUser, referer, dropReferer.
    HopHeaderInput hop;
    Lines want;
  } cases[] = {
      {"first request",
       {},
       {{"Authorization", basic},
        {"Authorization", "Bearer t"},
        {"Cookie", "s=1"},
        {"Cookie2", "x"},
        {"Referer", "http://grafana/d"},
        {"Www-Authenticate", "w"},
        {"X-Id-Token", "id"},
        {"X-Org", "7"}}},
      {"redirect on the same site",
       {true, std::nullopt, "http://h/", false},
       {{"Authorization", basic},
        {"Authorization", "Bearer t"},
        {"Cookie", "s=1"},
        {"Cookie2", "x"},
        {"Referer", "http://h/"},
        {"Www-Authenticate", "w"},
        {"X-Id-Token", "id"},
        {"X-Org", "7"}}},
      {"redirect elsewhere",
       {false, std::nullopt, "http://h/", false},
       {{"Referer", "http://h/"}, {"X-Org", "7"}}},
      {"elsewhere, its own user information authenticates",
       {false, BasicAuth{"a", "b"}, std::nullopt, true},
       {{"Authorization", "Basic YTpi"}, {"X-Org", "7"}}},
      {"user information does not add a second Authorization",
       {true, BasicAuth{"a", "b"}, std::nullopt, false},
       {{"Authorization", basic},
        {"Authorization", "Bearer t"},
        {"Cookie", "s=1"},
        {"Cookie2", "x"},
        {"Referer", "http://grafana/d"},
        {"Www-Authenticate", "w"},
        {"X-Id-Token", "id"},
        {"X-Org", "7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HopHeaders plan = PlanHopHeaders(request, c.hop);
    EXPECT_EQ(plan.lines, c.want);
    // The request forwards no User-Agent, Accept-Encoding or Range, so both defaults must hold
    // whatever the hop settings are.
    EXPECT_EQ(plan.userAgent, kUserAgent);
    EXPECT_TRUE(plan.acceptGzip);
  }
}

// In the case with two agents, "USER-AGENT" comes first both as written and in byte order, so it
// is the one expected to win.
TEST(PlanHopHeadersTest, UserAgentAndCompression) {
  struct Case {
    std::string name;
    StringMap headers;
    std::optional<std::string> wantAgent;
    bool wantGzip;
  } cases[] = {
      {"ours by default", {}, kUserAgent, true},
      {"forwarded one replaces ours", {{"user-agent", "Grafana/11"}}, "Grafana/11", true},
      {"first of several wins", {{"USER-AGENT", "first"}, {"user-agent", "second"}}, "first", true},
      {"empty one sends none", {{"User-Agent", ""}}, std::nullopt, true},
      {"forwarded Accept-Encoding", {{"accept-encoding", "br"}}, kUserAgent, false},
      {"forwarded Range", {{"range", "bytes=0-"}}, kUserAgent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default hop input keeps sensitive fields and leaves the Referer alone, so only the
    // forwarded headers vary here.
    const HopHeaders plan = PlanHopHeaders({"http://h/", "", std::nullopt, c.headers}, {});
    EXPECT_EQ(plan.userAgent, c.wantAgent);
    EXPECT_EQ(plan.acceptGzip, c.wantGzip);
    // The agent may appear only in `userAgent`, never as a line as well, whether it is forwarded,
    // empty or ours.
    for (const auto& line : plan.lines) EXPECT_NE(line.first, "User-Agent");
  }
}

}  // namespace
}  // namespace tarnvik::plugin::http_internal
