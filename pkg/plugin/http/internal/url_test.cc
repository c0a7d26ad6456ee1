#include "pkg/plugin/http/internal/url.h"

#include <gtest/gtest.h>

namespace tarnvik::plugin::http_internal {
namespace {

UrlParts parts(const std::string& url) {
  auto p = ParseUrlParts(url);
  EXPECT_TRUE(p) << url;
  return p.value_or(UrlParts{});
}

TEST(ParseUrlPartsTest, ReadsSchemeHostPortAndUser) {
  struct Case {
    std::string url, scheme, host;
    int port;
    std::optional<std::string> user;
    std::string password;
  } cases[] = {
      {"http://db.example/api", "http", "db.example", 80, std::nullopt, ""},
      {"HTTPS://DB.Example:8443/api", "https", "db.example", 8443, std::nullopt, ""},
      {"https://[2001:DB8::1]/x", "https", "2001:db8::1", 443, std::nullopt, ""},
      {"http://u%40x:p%3Aw@127.0.0.1:8086", "http", "127.0.0.1", 8086, "u@x", "p:w"},
      {"http://user@h", "http", "h", 80, "user", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts p = parts(c.url);
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
  }
}

TEST(ResolveReferenceTest, ResolvesLocationsAgainstTheRequestUrl) {
  const std::string base = "http://u:pw@db.example:8086/a/b/c?d=1#e";
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"/x/y?z=2", "http://u:pw@db.example:8086/x/y?z=2"},
      {"../q", "http://u:pw@db.example:8086/a/q"},
      {"?q=1", "http://u:pw@db.example:8086/a/b/c?q=1"},
      {"#f", "http://u:pw@db.example:8086/a/b/c?d=1#f"},
      {"https://other.example/p", "https://other.example/p"},
      {"//other.example:81/p", "http://other.example:81/p"},
      {"a b", "http://u:pw@db.example:8086/a/b/a%20b"},
      {"ftp://files.example/x", "ftp://files.example/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const auto got = ResolveReference(base, c.ref);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(ResolveReference(base, "http://[::1"));
}

TEST(UrlTextTest, UserInformationIsCutOrMasked) {
  struct Case {
    std::string url, withoutUser, redacted;
  } cases[] = {
      {"http://u:pw@h:1/p?q#f", "http://h:1/p?q#f", "http://u:***@h:1/p?q#f"},
      {"http://u@h/p", "http://h/p", "http://u@h/p"},
      {"http://h/p@x", "http://h/p@x", "http://h/p@x"},
      {"http://a:b@c:d@h/", "http://h/", "http://a:***@h/"},
      {"no scheme", "no scheme", "no scheme"},
      // curl sends these to host h with the user information, so it must be cut here too.
      {"http:/u:pw@h/p", "http:/h/p", "http:/u:***@h/p"},
      {"HTTP:///u:pw@h", "HTTP:///h", "HTTP:///u:***@h"},
      {"h:1/u:pw@x", "h:1/u:pw@x", "h:1/u:pw@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WithoutUserInfo(c.url), c.withoutUser);
    EXPECT_EQ(Redacted(c.url), c.redacted);
  }
  EXPECT_EQ(QuoteText("a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\x01\x7f")");
}

TEST(SameSiteOrSubdomainTest, CredentialsStayWithTheirSite) {
  struct Case {
    std::string initial, dest;
    bool want;
  } cases[] = {
      {"http://db.example/a", "http://db.example/b", true},
      {"http://db.example/a", "http://DB.example:80/b", true},
      {"http://db.example/a", "http://db.example:8080/b", false},
      {"http://db.example/a", "https://db.example/b", false},  // port 80 to 443
      {"http://db.example/a", "http://eu.db.example/b", true},
      {"http://db.example/a", "https://eu.db.example:9000/b", true},
      {"http://db.example/a", "http://evildb.example/b", false},
      {"http://eu.db.example/a", "http://db.example/b", false},
      {"http://db.example/a", "http://other.example/b", false},
      {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b", true},
      {"http://0.0.1/a", "http://127.0.0.1/b", false},
      {"http://[::1]:1/a", "http://[::1]:1/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial + " -> " + c.dest);
    EXPECT_EQ(SameSiteOrSubdomain(parts(c.initial), parts(c.dest)), c.want);
  }
}

TEST(RefererForTest, PreviousUrlWithoutUserInformation) {
  struct Case {
    std::string previous, next;
    std::optional<std::string> want;
  } cases[] = {
      {"http://u:pw@h/a?x=1#frag", "http://h/b", "http://h/a?x=1"},
      {"https://h/a", "https://other/b", "https://h/a"},
      {"http://h/a", "https://h/b", "http://h/a"},
      {"https://h/a", "http://h/b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous + " -> " + c.next);
    EXPECT_EQ(RefererFor(c.previous, parts(c.previous), parts(c.next)), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::plugin::http_internal
