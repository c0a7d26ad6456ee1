// What the client reads from its environment (proxies, trust roots) and the TLS side of the
// exchange. The environment is read once per process, so every case runs the http_probe
// program in a process of its own; the servers are the Node ones of
// testing/http_test_servers.js and a sample endpoint.
//
// The proxies send every host name to 127.0.0.1, so "db.test" only answers through a proxy.
// 0.0.0.0 reaches the local servers without being a loopback address, which is what lets
// the exception list be seen at work without any name look-up.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkg/plugin/http/client.h"
#include "pkg/plugin/http/testing/test_support.h"
#include "tools/sample_endpoint/test_server.h"

namespace tarnvik::plugin {
namespace {

using testing::ProbeResult;
using testing::runProbe;
using testing::valuesOf;
using Env = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

constexpr const char* kSqlPath = "/api/v2/sql?chunked=true";

// The Node servers' echo of a request.
struct NodeEcho {
  std::string method, httpVersion, alpn, servername, body;
  testing::Lines headers;
};
std::optional<NodeEcho> parseNodeEcho(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc) != simdjson::SUCCESS) return std::nullopt;
  NodeEcho echo;
  std::string_view s;
  for (auto [key, field] : {std::pair{"method", &echo.method},
                            {"httpVersion", &echo.httpVersion},
                            {"alpn", &echo.alpn},
                            {"servername", &echo.servername},
                            {"body", &echo.body}}) {
    if (doc[key].get(s)) return std::nullopt;
    *field = s;
  }
  auto headers = testing::echoedHeaders(doc);
  if (!headers) return std::nullopt;
  echo.headers = std::move(*headers);
  return echo;
}

class HttpEnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new testing::NodeServers();
    sample_ = new tarnvik::testing::SampleEndpointProcess();
  }
  static void TearDownTestSuite() {
    delete node_;
    delete sample_;
  }
  void SetUp() override {
    ASSERT_TRUE(node_->ok()) << node_->error();
    ASSERT_TRUE(sample_->ok()) << sample_->error();
    proxyLog();  // start from an empty log
  }

  static std::string port(int p) { return std::to_string(p); }
  static std::string proxyUrl() { return "http://127.0.0.1:" + port(node_->proxy); }
  static std::string tlsProxyUrl() { return "https://127.0.0.1:" + port(node_->tlsProxy); }
  static std::string socksUrl() { return "socks5://127.0.0.1:" + port(node_->socks); }
  // The sample endpoint's echo under another host name.
  static std::string sampleEcho(const std::string& host) {
    return "http://" + host + ":" + port(sample_->port()) + "/script/echo" + kSqlPath;
  }
  static std::string tlsEcho(const std::string& host) {
    return "https://" + host + ":" + port(node_->tls) + "/echo";
  }

  // What the proxies carried since the last call, as "kind host:port" entries.
  static Strings proxyLog() {
    const CancelSource ctx;
    auto response = PostEndpoint(ctx, {proxyUrl() + "/log", "", std::nullopt, {}});
    if (!response) {
      ADD_FAILURE() << response.error().message;
      return {};
    }
    const std::string text = testing::readAll(*response->body).data;
    simdjson::dom::parser parser;
    simdjson::dom::array entries;
    Strings out;
    if (parser.parse(text).get(entries)) {
      ADD_FAILURE() << "bad proxy log " << text;
      return out;
    }
    for (simdjson::dom::element e : entries) {
      std::string_view kind, host;
      if (e["kind"].get(kind) || e["host"].get(host)) continue;
      out.push_back(std::string(kind) + " " + std::string(host));
    }
    return out;
  }

  // Runs one probe request and checks that it succeeded; the body, or nullopt.
  static std::optional<std::string> fetch(const Env& env, const std::string& url,
                                          std::vector<std::string> args = {}) {
    args.push_back(url);
    const auto results = runProbe(env, args);
    if (results.size() != 1) {
      ADD_FAILURE() << "the probe did not run through";
      return std::nullopt;
    }
    if (!results[0].ok) {
      ADD_FAILURE() << results[0].error;
      return std::nullopt;
    }
    EXPECT_EQ(results[0].status, 200);
    return results[0].body;
  }

  static testing::NodeServers* node_;
  static tarnvik::testing::SampleEndpointProcess* sample_;
};
testing::NodeServers* HttpEnvTest::node_ = nullptr;
tarnvik::testing::SampleEndpointProcess* HttpEnvTest::sample_ = nullptr;

TEST_F(HttpEnvTest, TrustRootsAndTlsSession) {
  const std::string missing = node_->rootsDir() + "/missing.pem";
  struct Case {
    std::string name;
    Env env;
    std::string url;
    std::string wantServername;  // on success
    std::string wantErrorPart;   // "" for success
  } cases[] = {
      {"test CA from SSL_CERT_FILE",
       {{"SSL_CERT_FILE", node_->caFile()}},
       tlsEcho("localhost"),
       "localhost",
       ""},
      {"no server name sent for an address",
       {{"SSL_CERT_FILE", node_->caFile()}},
       tlsEcho("127.0.0.1"),
       "",
       ""},
      {"test CA from SSL_CERT_DIR; missing file and directory are no error",
       {{"SSL_CERT_FILE", missing}, {"SSL_CERT_DIR", "/nonexistent:" + node_->rootsDir()}},
       tlsEcho("localhost"),
       "localhost",
       ""},
      {"system roots alone do not know the test CA",
       {},
       tlsEcho("localhost"),
       "",
       "SSL certificate problem"},
      {"SSL_CERT_FILE replaces the bundle list",
       {{"SSL_CERT_FILE", missing}, {"SSL_CERT_DIR", "/nonexistent"}},
       tlsEcho("localhost"),
       "",
       "SSL certificate problem"},
      {"certificate of an unknown CA",
       {{"SSL_CERT_FILE", node_->caFile()}},
       "https://localhost:" + port(node_->untrusted) + "/echo",
       "",
       "SSL certificate problem"},
      {"https proxy checked against the same roots",
       {{"HTTPS_PROXY", tlsProxyUrl()}},
       tlsEcho("db.test"),
       "",
       "SSL certificate problem"},
      {"name not in the certificate (through a CONNECT proxy)",
       {{"SSL_CERT_FILE", node_->caFile()}, {"HTTPS_PROXY", proxyUrl()}},
       tlsEcho("nomatch.test"),
       "",
       "nomatch.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto results = runProbe(c.env, {c.url});
    ASSERT_EQ(results.size(), 1u);
    const ProbeResult& r = results[0];
    if (!c.wantErrorPart.empty()) {
      ASSERT_FALSE(r.ok) << r.body;
      EXPECT_EQ(r.stage, "send");
      EXPECT_TRUE(r.error.starts_with("Post \"" + c.url + "\": ")) << r.error;
      EXPECT_NE(r.error.find(c.wantErrorPart), std::string::npos) << r.error;
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    const auto echo = parseNodeEcho(r.body);
    ASSERT_TRUE(echo) << r.body;
    // ALPN offered "h2" and the server took it.
    EXPECT_EQ(echo->httpVersion, "2.0");
    EXPECT_EQ(echo->alpn, "h2");
    EXPECT_EQ(echo->servername, c.wantServername);
    EXPECT_EQ(echo->method, "POST");
    EXPECT_EQ(valuesOf(echo->headers, "user-agent"), Strings{"tarnvik-datasource/1.0"});
    EXPECT_EQ(valuesOf(echo->headers, "accept-encoding"), Strings{"gzip"});
  }
}

TEST_F(HttpEnvTest, ConcurrentRequestsOverHttp2) {
  // Threads share the pool; none may take over an HTTP/2 connection another one is using.
  const auto results = runProbe({{"SSL_CERT_FILE", node_->caFile()}},
                                {"--threads", "4", "--repeat", "10", tlsEcho("localhost")});
  ASSERT_EQ(results.size(), 40u);
  for (const ProbeResult& r : results) {
    ASSERT_TRUE(r.ok) << r.error;
    const auto echo = parseNodeEcho(r.body);
    ASSERT_TRUE(echo) << r.body;
    EXPECT_EQ(echo->httpVersion, "2.0");
  }
}

TEST_F(HttpEnvTest, Http2AnswersOfAnySizeComeThrough) {
  // Header blocks and bodies that together outgrow a small receive buffer once left the last
  // frame waiting for ever. Each request is cancelled after 2 s, so a hang fails it.
  struct Case {
    int headerBytes, bodyBytes;
  } cases[] = {{16000, 370}, {1000, 15500}, {8000, 8400}, {60000, 370}, {100, 40000}};
  // The first request pays for loading the roots and the TLS handshake, which on a busy
  // machine can take long; the sized ones then follow on its connection.
  std::vector<std::string> args = {"--cancel-after", "2000", tlsEcho("localhost")};
  for (const Case& c : cases) {
    args.push_back(tlsEcho("localhost").replace(tlsEcho("localhost").rfind("/echo"), 5, "/sized") +
                   "?headers=" + std::to_string(c.headerBytes) +
                   "&body=" + std::to_string(c.bodyBytes));
  }
  const auto results = runProbe({{"SSL_CERT_FILE", node_->caFile()}}, args);
  ASSERT_EQ(results.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(args[i + 3]);
    const ProbeResult& r = results[i + 1];
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(static_cast<std::size_t>(cases[i].bodyBytes), 'b'));
  }
}

TEST_F(HttpEnvTest, TlsConnectionsShutWhileIdleAreReplacedQuietly) {
  // The idle timer shuts a pooled TLS connection; the next request finds it dead, and curl
  // writes the TLS close alert into the shut socket as it closes it. That must neither end
  // the process (SIGPIPE) nor fail the request.
  const std::string http1 = "https://localhost:" + port(node_->tlsProxy) + "/log";
  for (const std::string& url : {tlsEcho("localhost"), http1}) {
    SCOPED_TRACE(url);
    const auto results = runProbe({{"SSL_CERT_FILE", node_->caFile()}},
                                  {"--idle-limit", "200", "--pause", "700", url, url});
    ASSERT_EQ(results.size(), 2u) << "the probe did not run through";
    for (const ProbeResult& r : results) {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, 200);
    }
  }
}

TEST_F(HttpEnvTest, NoDescriptorLeftIsReportedAsSuch) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own memory checks open a pipe, so a process without a descriptor to
  // spare fails inside the sanitizer runtime before the client can say anything.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  // With no descriptor to spare, or too few for a socket once curl has its own, the failure
  // names the cause rather than a connection or name look-up problem.
  const std::string url = sampleEcho("127.0.0.1");
  struct Case {
    std::string spare;
    bool mustFail;
  } cases[] = {{"0", true}, {"1", false}, {"2", false}, {"3", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("spare descriptors: " + c.spare);
    const auto results = runProbe({}, {"--spare-fds", c.spare, url});
    ASSERT_EQ(results.size(), 1u);
    if (!c.mustFail && results[0].ok) continue;  // enough after all
    ASSERT_FALSE(results[0].ok);
    EXPECT_TRUE(results[0].error.starts_with("Post \"" + url + "\": ")) << results[0].error;
    EXPECT_NE(results[0].error.find("Too many open files"), std::string::npos) << results[0].error;
  }
}

TEST_F(HttpEnvTest, StalledTlsHandshakeGivesUp) {
  // The server accepts the connection and never answers the ClientHello; without the bound
  // the request would wait for ever (there is no overall time limit).
  const std::string url = "https://127.0.0.1:" + port(node_->silent) + "/x";
  const auto start = std::chrono::steady_clock::now();
  const auto results = runProbe({{"SSL_CERT_FILE", node_->caFile()}}, {url});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, "Post \"" + url + "\": TLS handshake timeout");
  // Not before its time: the 30 s connect bound or an early abort would not be this one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9500));
}

TEST_F(HttpEnvTest, ProxyChoice) {
  const std::string samplePort = port(sample_->port());
  const std::string tlsPort = port(node_->tls);
  const std::string dead = "http://127.0.0.1:1";
  const Env trust = {{"SSL_CERT_FILE", node_->caFile()}};
  auto with = [&](Env env, bool trusted = false) {
    if (trusted) env.insert(trust.begin(), trust.end());
    return env;
  };
  struct Case {
    std::string name;
    Env env;
    std::string url;
    Strings wantLog;
  } cases[] = {
      {"http endpoint through HTTP_PROXY",
       with({{"HTTP_PROXY", proxyUrl()}}),
       sampleEcho("db.test"),
       {"forward db.test:" + samplePort}},
      {"proxy value without scheme",
       with({{"HTTP_PROXY", "127.0.0.1:" + port(node_->proxy)}}),
       sampleEcho("db.test"),
       {"forward db.test:" + samplePort}},
      {"lower-case name alone",
       with({{"http_proxy", proxyUrl()}}),
       sampleEcho("db.test"),
       {"forward db.test:" + samplePort}},
      {"upper-case name wins",
       with({{"HTTP_PROXY", proxyUrl()}, {"http_proxy", dead}}),
       sampleEcho("db.test"),
       {"forward db.test:" + samplePort}},
      {"https endpoint through HTTPS_PROXY",
       with({{"HTTPS_PROXY", proxyUrl()}}, true),
       tlsEcho("db.test"),
       {"connect db.test:" + tlsPort}},
      {"HTTP_PROXY is not for https", with({{"HTTP_PROXY", dead}}, true), tlsEcho("0.0.0.0"), {}},
      {"HTTPS_PROXY is not for http", with({{"HTTPS_PROXY", dead}}), sampleEcho("0.0.0.0"), {}},
      {"ALL_PROXY is not read",
       with({{"ALL_PROXY", dead}, {"all_proxy", dead}}),
       sampleEcho("0.0.0.0"),
       {}},
      {"0.0.0.0 is no loopback address",
       with({{"HTTP_PROXY", proxyUrl()}}),
       sampleEcho("0.0.0.0"),
       {"forward 0.0.0.0:" + samplePort}},
      {"loopback address never proxied", with({{"HTTP_PROXY", dead}}), sampleEcho("127.0.0.1"), {}},
      {"localhost never proxied", with({{"HTTP_PROXY", dead}}), sampleEcho("localhost"), {}},
      {"localhost over TLS never proxied",
       with({{"HTTPS_PROXY", dead}}, true),
       tlsEcho("localhost"),
       {}},
      {"exception: address",
       with({{"HTTP_PROXY", dead}, {"NO_PROXY", "0.0.0.0"}}),
       sampleEcho("0.0.0.0"),
       {}},
      {"exception: address and port",
       with({{"HTTP_PROXY", dead}, {"no_proxy", " 0.0.0.0:" + samplePort}}),
       sampleEcho("0.0.0.0"),
       {}},
      {"exception for another port",
       with({{"HTTP_PROXY", proxyUrl()}, {"NO_PROXY", "0.0.0.0:1"}}),
       sampleEcho("0.0.0.0"),
       {"forward 0.0.0.0:" + samplePort}},
      {"exception: CIDR range",
       with({{"HTTPS_PROXY", dead}, {"NO_PROXY", "0.0.0.0/8"}}, true),
       tlsEcho("0.0.0.0"),
       {}},
      {"exception: *", with({{"HTTP_PROXY", dead}, {"NO_PROXY", "*"}}), sampleEcho("0.0.0.0"), {}},
      // curl reads no_proxy before NO_PROXY; had it decided, this request would go direct.
      {"upper-case exception list wins",
       with({{"HTTP_PROXY", proxyUrl()}, {"NO_PROXY", "other.test"}, {"no_proxy", "0.0.0.0"}}),
       sampleEcho("0.0.0.0"),
       {"forward 0.0.0.0:" + samplePort}},
      {"socks5 proxy, name resolved by the proxy",
       with({{"HTTP_PROXY", socksUrl()}}),
       sampleEcho("db.test"),
       {"socks db.test:" + samplePort}},
      {"socks5 proxy for https",
       with({{"HTTPS_PROXY", socksUrl()}}, true),
       tlsEcho("db.test"),
       {"socks db.test:" + tlsPort}},
      {"https proxy for http",
       with({{"HTTP_PROXY", tlsProxyUrl()}}, true),
       sampleEcho("db.test"),
       {"tls-forward db.test:" + samplePort}},
      {"https proxy for https",
       with({{"HTTPS_PROXY", tlsProxyUrl()}}, true),
       tlsEcho("db.test"),
       {"tls-connect db.test:" + tlsPort}},
      {"value that does not parse is ignored",
       with({{"HTTP_PROXY", "http://[::1"}}),
       sampleEcho("0.0.0.0"),
       {}},
      {"CGI: https still uses its proxy",
       with({{"REQUEST_METHOD", "POST"}, {"HTTPS_PROXY", proxyUrl()}}, true),
       tlsEcho("db.test"),
       {"connect db.test:" + tlsPort}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = fetch(c.env, c.url);
    EXPECT_EQ(proxyLog(), c.wantLog);
    if (!body) continue;
    EXPECT_NE(body->find("\"POST\""), std::string::npos) << *body;
  }
}

TEST_F(HttpEnvTest, ProxyCredentialsGoToTheProxyOnly) {
  const std::string proxy = "http://pu:pp@127.0.0.1:" + port(node_->proxy);
  // Forwarded: the proxy passes its request on, so the endpoint's echo shows what it got.
  const auto forwarded =
      fetch({{"HTTP_PROXY", proxy}}, sampleEcho("db.test"), {"--auth", "grafana:pw"});
  ASSERT_TRUE(forwarded);
  const auto echo = testing::parseEcho(*forwarded);
  ASSERT_TRUE(echo) << *forwarded;
  EXPECT_EQ(valuesOf(echo->headers, "Proxy-Authorization"), Strings{"Basic cHU6cHA="});
  EXPECT_EQ(valuesOf(echo->headers, "Authorization"), Strings{"Basic Z3JhZmFuYTpwdw=="});

  // Tunnelled: the endpoint sees only what went through the tunnel.
  const auto tunnelled = fetch({{"HTTPS_PROXY", proxy}, {"SSL_CERT_FILE", node_->caFile()}},
                               tlsEcho("db.test"), {"--auth", "grafana:pw"});
  ASSERT_TRUE(tunnelled);
  const auto tlsEchoed = parseNodeEcho(*tunnelled);
  ASSERT_TRUE(tlsEchoed) << *tunnelled;
  EXPECT_EQ(valuesOf(tlsEchoed->headers, "proxy-authorization"), Strings{});
  EXPECT_EQ(valuesOf(tlsEchoed->headers, "authorization"), Strings{"Basic Z3JhZmFuYTpwdw=="});
  EXPECT_EQ(proxyLog(), (Strings{"forward db.test:" + port(sample_->port()),
                                 "connect db.test:" + port(node_->tls)}));
}

TEST_F(HttpEnvTest, CgiEnvironmentRefusesHttpProxy) {
  const std::string url = sampleEcho("db.test");
  const auto results = runProbe({{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", proxyUrl()}}, {url});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].stage, "send");
  EXPECT_EQ(results[0].error,
            "Post \"" + url + "\": refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(proxyLog(), Strings{});
}

TEST_F(HttpEnvTest, EnvironmentIsReadOncePerProcess) {
  // The first request fixes proxies and roots; changes made afterwards are not seen.
  const auto results =
      runProbe({{"HTTP_PROXY", proxyUrl()}, {"SSL_CERT_FILE", node_->caFile()}},
               {"--setenv-after-first", "HTTP_PROXY=http://127.0.0.1:1", "--setenv-after-first",
                "NO_PROXY=*", "--setenv-after-first", "SSL_CERT_FILE=/nonexistent",
                tlsEcho("localhost"), sampleEcho("0.0.0.0"), tlsEcho("127.0.0.1")});
  ASSERT_EQ(results.size(), 3u);
  for (const ProbeResult& r : results) EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(proxyLog(), Strings{"forward 0.0.0.0:" + port(sample_->port())});
}

TEST_F(HttpEnvTest, RedirectsAcrossHostsAndSchemes) {
  const Env env = {
      {"HTTP_PROXY", proxyUrl()}, {"HTTPS_PROXY", proxyUrl()}, {"SSL_CERT_FILE", node_->caFile()}};
  // A 307 at HOST that sends the client on to `to`.
  auto via = [&](const std::string& host, const std::string& to) {
    std::string url = sample_->ScriptUrl("redirect", {"307", to}) + kSqlPath;
    return url.replace(url.find("127.0.0.1"), 9, host);
  };
  struct Case {
    std::string name, url;
    bool wantCredentials;
  } cases[] = {
      {"to a subdomain", via("db.test", sampleEcho("sub.db.test")), true},
      {"to another domain", via("db.test", sampleEcho("other.test")), false},
      {"from a subdomain to its parent", via("sub.db.test", sampleEcho("db.test")), false},
      {"through another domain to a subdomain",
       via("db.test", via("other.test", sampleEcho("sub.db.test"))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = fetch(env, c.url, {"--auth", "grafana:pw", "--header", "cookie=c=1"});
    if (!body) continue;
    const auto echo = testing::parseEcho(*body);
    ASSERT_TRUE(echo) << *body;
    EXPECT_EQ(valuesOf(echo->headers, "Authorization"),
              c.wantCredentials ? Strings{"Basic Z3JhZmFuYTpwdw=="} : Strings{});
    EXPECT_EQ(valuesOf(echo->headers, "Cookie"), c.wantCredentials ? Strings{"c=1"} : Strings{});
    EXPECT_EQ(echo->method, "POST");
  }

  // From https to http no Referer is sent; from https to https the previous URL is.
  const std::string toHttp =
      "https://localhost:" + port(node_->tls) + "/redirect?code=302&to=" + sampleEcho("127.0.0.1");
  const auto plain = fetch(env, toHttp);
  ASSERT_TRUE(plain);
  const auto plainEcho = testing::parseEcho(*plain);
  ASSERT_TRUE(plainEcho) << *plain;
  EXPECT_EQ(valuesOf(plainEcho->headers, "Referer"), Strings{});
  EXPECT_EQ(plainEcho->method, "GET");

  const std::string toHttps =
      "https://localhost:" + port(node_->tls) + "/redirect?code=308&to=/echo";
  const auto secure = fetch(env, toHttps, {"--body", "SELECT 2"});
  ASSERT_TRUE(secure);
  const auto secureEcho = parseNodeEcho(*secure);
  ASSERT_TRUE(secureEcho) << *secure;
  EXPECT_EQ(valuesOf(secureEcho->headers, "referer"), Strings{toHttps});
  EXPECT_EQ(secureEcho->method, "POST");
  EXPECT_EQ(secureEcho->body, "SELECT 2");
  EXPECT_EQ(secureEcho->httpVersion, "2.0");
}

}  // namespace
}  // namespace tarnvik::plugin
