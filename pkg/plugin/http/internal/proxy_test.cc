#include "pkg/plugin/http/internal/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tarnvik::plugin::http_internal {
namespace {

TEST(NoProxyListTest, MatchesEntriesAgainstHostAndPort) {
  struct Case {
    std::string list;
    std::string host;
    int port;
    bool want;
  } cases[] = {
      // Never proxied, whatever the list.
      {"", "localhost", 80, true},
      {"", "LocalHost", 80, true},
      {"", "127.0.0.1", 8080, true},
      {"", "127.9.9.9", 80, true},
      {"", "::1", 443, true},
      {"", "::ffff:127.0.0.1", 443, true},
      {"", "example.com", 80, false},
      {"", "128.0.0.1", 80, false},
      {"", "localhost.example.com", 80, false},
      // "*" alone, or among others.
      {"*", "example.com", 80, true},
      {"a.com, *", "10.1.2.3", 443, true},
      {"*.example.com", "example.com", 80, false},  // "*" is only special on its own
      // Domains: themselves and subdomains.
      {"example.com", "example.com", 80, true},
      {"example.com", "www.example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {"example.com", "badexample.com", 80, false},
      {"example.com", "example.com.evil", 80, false},
      {"example.com", "com", 80, false},
      // Leading "." or "*.": subdomains only.
      {".example.com", "example.com", 80, false},
      {".example.com", "www.example.com", 80, true},
      {"*.example.com", "example.com", 80, false},
      {"*.example.com", "www.example.com", 80, true},
      // Trimmed and compared without regard to case, on both sides.
      {"  Example.COM  ,other.org", "WWW.example.com", 80, true},
      {"a.org,\t other.org ", "other.org", 80, true},
      {",,,", "example.com", 80, false},
      // Domain with a port.
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"example.com:8080", "api.example.com", 8080, true},
      {".example.com:443", "api.example.com", 443, true},
      {".example.com:443", "api.example.com", 80, false},
      // IP addresses, with and without port.
      {"10.0.0.1", "10.0.0.1", 80, true},
      {"10.0.0.1", "10.0.0.2", 80, false},
      {"10.0.0.1:8080", "10.0.0.1", 8080, true},
      {"10.0.0.1:8080", "10.0.0.1", 80, false},
      {"2001:db8::1", "2001:db8::1", 80, true},
      {"2001:db8::1", "2001:0db8:0:0::1", 80, true},  // compared as addresses, not texts
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 80, false},
      {"[2001:db8::1]", "2001:db8::1", 80, true},
      {"10.0.0.1", "::ffff:10.0.0.1", 80, true},
      // An address entry does not match names, nor a name entry addresses it is not.
      {"10.0.0.1", "host10.0.0.1", 80, false},
      // CIDR ranges.
      {"10.0.0.0/8", "10.255.1.2", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/24", "192.168.1.77", 443, true},
      {"192.168.1.0/24", "192.168.2.1", 443, false},
      {"0.0.0.0/0", "8.8.8.8", 80, true},
      {"0.0.0.0/0", "2001:db8::1", 80, false},
      {"2001:db8::/32", "2001:db8:ffff::1", 80, true},
      {"2001:db8::/32", "2001:db9::1", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},  // no such range: read as a name, matches nothing
      {"10.0.0.0/8", "ten.example", 80, false},
      // Entries with an empty host part are skipped.
      {":80", "example.com", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("NO_PROXY=\"" + c.list + "\" host " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(NoProxyList(c.list).Bypasses(c.host, c.port), c.want);
  }
}

TEST(ParseProxyUrlTest, NormalisesToCurlsFormOrRejects) {
  struct Case {
    std::string value;
    std::optional<std::string> want;
  } cases[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://proxy.example", "http://proxy.example:80"},
      {"HTTP://Proxy.Example", "http://Proxy.Example:80"},
      {"https://proxy.example", "https://proxy.example:443"},
      {"socks5://proxy.example", "socks5h://proxy.example:1080"},
      {"socks5://proxy.example:9050", "socks5h://proxy.example:9050"},
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"10.1.2.3:3128", "http://10.1.2.3:3128"},
      {"proxy.example", "http://proxy.example:80"},
      {"[::1]:3128", "http://[::1]:3128"},
      {"http://user:p%40ss@proxy.example:8080/", "http://user:p%40ss@proxy.example:8080"},
      {"", std::nullopt},
      {"ftp://proxy.example", std::nullopt},
      {"socks4://proxy.example", std::nullopt},
      {"http://", std::nullopt},
      {"http://proxy.example:notaport", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseProxyUrl(c.value), c.want);
  }
}

TEST(ReadProxyEnvironmentTest, UpperCaseWinsAndEmptyCountsAsUnset) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    ProxyEnvironment want;
  } cases[] = {
      {"nothing set", {}, {}},
      {"lower case only",
       {{"http_proxy", "a:1"}, {"https_proxy", "b:2"}, {"no_proxy", "c"}},
       {"a:1", "b:2", "c", false}},
      {"upper case wins",
       {{"HTTP_PROXY", "A:1"},
        {"http_proxy", "a:1"},
        {"HTTPS_PROXY", "B:2"},
        {"https_proxy", "b:2"},
        {"NO_PROXY", "C"},
        {"no_proxy", "c"}},
       {"A:1", "B:2", "C", false}},
      {"empty upper case falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "a:1"}},
       {"a:1", "", "", false}},
      {"CGI marked by REQUEST_METHOD, even empty", {{"REQUEST_METHOD", ""}}, {"", "", "", true}},
      {"ALL_PROXY is not ours", {{"ALL_PROXY", "x:1"}, {"all_proxy", "x:1"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyEnvironment got = ReadProxyEnvironment([&](const char* name) -> const char* {
      const auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
    EXPECT_EQ(got.cgi, c.want.cgi);
  }
}

TEST(ProxySelectorTest, ChoosesBySchemeAndExceptions) {
  const ProxyEnvironment env{"http://hp:1", "https://sp:2", "skip.example, 10.0.0.0/8", false};
  ProxyEnvironment cgi = env;
  cgi.cgi = true;
  const ProxyEnvironment broken{"::not a url::", "", "", true};
  struct Case {
    std::string name;
    const ProxyEnvironment& env;
    std::string scheme, host;
    int port;
    std::string want;  // "error" for the CGI refusal
  } cases[] = {
      {"http endpoint", env, "http", "db.example", 80, "http://hp:1"},
      {"https endpoint", env, "https", "db.example", 443, "https://sp:2"},
      {"scheme case", env, "HTTPS", "db.example", 443, "https://sp:2"},
      {"exception by name", env, "https", "api.skip.example", 443, ""},
      {"exception by range", env, "http", "10.2.3.4", 80, ""},
      {"loopback", env, "http", "127.0.0.1", 8086, ""},
      {"CGI refuses the http proxy", cgi, "http", "db.example", 80, "error"},
      {"CGI: an exception needs no proxy", cgi, "http", "localhost", 80, ""},
      {"CGI: https keeps its proxy", cgi, "https", "db.example", 443, "https://sp:2"},
      {"unparsable value ignored, even in CGI", broken, "http", "db.example", 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ProxySelector(c.env).ProxyFor(c.scheme, c.host, c.port);
    if (c.want == "error") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "refusing to use HTTP_PROXY value in CGI environment");
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace tarnvik::plugin::http_internal
