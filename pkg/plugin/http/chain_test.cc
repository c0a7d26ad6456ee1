// Redirect chains, header checks, the header block bound, idle connections and what one request
// leaves for the next, against two sample endpoints on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/plugin/http/client.h"
#include "pkg/plugin/http/internal/transfer.h"
#include "pkg/plugin/http/testing/test_support.h"
#include "tools/sample_endpoint/test_server.h"

namespace tarnvik::plugin {
namespace {

using testing::parseEcho;
using testing::readAll;
using testing::valuesOf;
using Strings = std::vector<std::string>;

const CancelSource kBackground;
constexpr const char* kSqlPath = "/api/v2/sql?chunked=true";

class HttpChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new tarnvik::testing::SampleEndpointProcess();
    b_ = new tarnvik::testing::SampleEndpointProcess();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }
  void SetUp() override {
    ASSERT_TRUE(a_->ok()) << a_->error();
    ASSERT_TRUE(b_->ok()) << b_->error();
  }

  // The request every chain test sends: settings authentication plus one forwarded header of
  // each kind that matters on redirects.
  static EndpointRequest chainRequest(std::string url) {
    return {std::move(url),
            "SELECT 1",
            BasicAuth{"grafana", "pw"},
            {{"cookie", "c=1"},
             {"cookie2", "v=1"},
             {"www-authenticate", "w"},
             {"authorization", "Bearer t"},
             {"x-id-token", "id"},
             {"x-org", "7"}}};
  }

  static std::optional<testing::Echo> finalEcho(const EndpointRequest& request) {
    auto response = PostEndpoint(kBackground, request);
    if (!response) {
      ADD_FAILURE() << response.error().message;
      return std::nullopt;
    }
    EXPECT_EQ(response->status, 200);
    const auto read = readAll(*response->body);
    auto echo = parseEcho(read.data);
    EXPECT_TRUE(echo) << read.data;
    return echo;
  }

  static tarnvik::testing::SampleEndpointProcess* a_;
  static tarnvik::testing::SampleEndpointProcess* b_;
};
tarnvik::testing::SampleEndpointProcess* HttpChainTest::a_ = nullptr;
tarnvik::testing::SampleEndpointProcess* HttpChainTest::b_ = nullptr;

TEST_F(HttpChainTest, EachRedirectCodeFollowsWithItsMethod) {
  struct Case {
    std::string code;
    std::string wantMethod, wantBody;
    Strings wantLength;
  } cases[] = {
      {"301", "GET", "", {}},
      {"302", "GET", "", {}},
      {"303", "GET", "", {}},
      {"307", "POST", "SELECT 1", {"8"}},
      {"308", "POST", "SELECT 1", {"8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto echo = finalEcho(chainRequest(a_->ScriptUrl("loop", {c.code, "0", "2"}) + kSqlPath));
    if (!echo) continue;
    EXPECT_EQ(echo->target, "/script/loop/" + c.code + "/2/2" + kSqlPath);
    EXPECT_EQ(echo->method, c.wantMethod);
    EXPECT_EQ(echo->body, c.wantBody);
    EXPECT_EQ(valuesOf(echo->headers, "Content-Length"), c.wantLength);
    EXPECT_EQ(valuesOf(echo->headers, "Content-Type"), Strings{});
    // The previous request of the chain, not the first.
    EXPECT_EQ(valuesOf(echo->headers, "Referer"),
              Strings{a_->BaseUrl() + "/script/loop/" + c.code + "/1/2" + kSqlPath});
    // Same host and port: everything goes along.
    EXPECT_EQ(valuesOf(echo->headers, "Authorization"),
              (Strings{"Basic Z3JhZmFuYTpwdw==", "Bearer t"}));
    EXPECT_EQ(valuesOf(echo->headers, "Cookie"), Strings{"c=1"});
    EXPECT_EQ(valuesOf(echo->headers, "X-Org"), Strings{"7"});
  }
}

TEST_F(HttpChainTest, TenRequestsFormTheLongestChain) {
  for (const std::string code : {"302", "307"}) {
    SCOPED_TRACE(code);
    // Nine redirects: the tenth request answers.
    const auto echo = finalEcho(chainRequest(a_->ScriptUrl("loop", {code, "0", "9"}) + kSqlPath));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->target, "/script/loop/" + code + "/9/9" + kSqlPath);

    // The tenth request redirects again: the chain stops there, naming that request.
    auto response = PostEndpoint(kBackground,
                                 chainRequest(a_->ScriptUrl("loop", {code, "0", "10"}) + kSqlPath));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, kDoRequestFailed);
    EXPECT_EQ(response.error().message, "Post \"" + a_->BaseUrl() + "/script/loop/" + code +
                                            "/9/10" + kSqlPath + "\": stopped after 10 redirects");
  }
}

TEST_F(HttpChainTest, RedirectsThatLeadNowhere) {
  // A redirect without Location is the answer itself.
  auto response =
      PostEndpoint(kBackground, chainRequest(a_->ScriptUrl("redirect", {"302", ""}) + kSqlPath));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(readAll(*response->body).data, "moved");

  struct Case {
    std::string name, location, wantError;
  } cases[] = {
      {"Location that does not parse", "http://[::1",
       "failed to parse Location header \"http://[::1\": Bad IPv6 address"},
      {"Location of another scheme", "ftp://127.0.0.1/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = a_->ScriptUrl("redirect", {"301", c.location}) + kSqlPath;
    auto failed = PostEndpoint(kBackground, chainRequest(url));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, kDoRequestFailed);
    const std::string want = c.wantError.empty()
                                 ? "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""
                                 : "Post \"" + url + "\": " + c.wantError;
    EXPECT_EQ(failed.error().message, want);
  }
}

TEST_F(HttpChainTest, CredentialsStayWithTheFirstHost) {
  auto via = [](const tarnvik::testing::SampleEndpointProcess* server, const std::string& to) {
    return server->ScriptUrl("redirect", {"307", to}) + kSqlPath;
  };
  const std::string echoA = a_->ScriptUrl("echo") + kSqlPath;
  const std::string echoB = b_->ScriptUrl("echo") + kSqlPath;
  const std::string echoLocalhostA =
      "http://localhost:" + std::to_string(a_->port()) + "/script/echo" + kSqlPath;
  struct Case {
    std::string name, url;
    bool wantKept;
  } cases[] = {
      {"same host and port", via(a_, echoA), true},
      {"same host, other port", via(a_, echoB), false},
      {"other host name, same server", via(a_, echoLocalhostA), false},
      {"away and back to the first host", via(a_, via(b_, echoA)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto echo = finalEcho(chainRequest(c.url));
    if (!echo) continue;
    const Strings none;
    EXPECT_EQ(valuesOf(echo->headers, "Authorization"),
              c.wantKept ? (Strings{"Basic Z3JhZmFuYTpwdw==", "Bearer t"}) : none);
    EXPECT_EQ(valuesOf(echo->headers, "Cookie"), c.wantKept ? Strings{"c=1"} : none);
    EXPECT_EQ(valuesOf(echo->headers, "Cookie2"), c.wantKept ? Strings{"v=1"} : none);
    EXPECT_EQ(valuesOf(echo->headers, "Www-Authenticate"), c.wantKept ? Strings{"w"} : none);
    EXPECT_EQ(valuesOf(echo->headers, "X-Id-Token"), c.wantKept ? Strings{"id"} : none);
    EXPECT_EQ(valuesOf(echo->headers, "X-Org"), Strings{"7"});
    EXPECT_EQ(echo->body, "SELECT 1");
  }
}

TEST_F(HttpChainTest, UserInformationAuthenticatesEachRequestOfItsUrl) {
  const std::string withUser = "http://u:p@127.0.0.1:" + std::to_string(a_->port());
  struct Case {
    std::string name, url;
    Strings wantAuthorization;
    std::string wantReferer;
  } cases[] = {
      // A relative Location keeps the user information of the URL it is resolved against.
      {"relative Location",
       withUser + "/script/redirect/302/" + "%2Fscript%2Fecho" + kSqlPath,
       {"Basic dTpw"},
       a_->BaseUrl() + "/script/redirect/302/%2Fscript%2Fecho" + kSqlPath},
      {"absolute Location without user",
       withUser + "/script/redirect/302/" + "http%3A%2F%2F127.0.0.1%3A" +
           std::to_string(b_->port()) + "%2Fscript%2Fecho" + kSqlPath,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto echo = finalEcho({c.url, "", std::nullopt, {}});
    if (!echo) continue;
    EXPECT_EQ(valuesOf(echo->headers, "Authorization"), c.wantAuthorization);
    // The Referer never carries the user information.
    if (!c.wantReferer.empty()) {
      EXPECT_EQ(valuesOf(echo->headers, "Referer"), Strings{c.wantReferer});
    }
    for (const std::string& referer : valuesOf(echo->headers, "Referer")) {
      EXPECT_EQ(referer.find("u:p"), std::string::npos) << referer;
    }
  }
}

TEST_F(HttpChainTest, BadForwardedHeadersFailBeforeConnecting) {
  // Nothing listens on port 1: had the client connected, the failure would say so.
  struct Case {
    std::string name;
    StringMap headers;
    std::string wantCause;
  } cases[] = {
      {"CR LF in a value",
       {{"x-org", "7\r\nX-Injected: 1"}},
       R"(invalid header field value for "X-Org")"},
      {"blank in a name", {{"x org", "7"}}, R"(invalid header field name "X org")"},
      {"empty name", {{"", "7"}}, R"(invalid header field name "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response =
        PostEndpoint(kBackground, {"http://127.0.0.1:1/api", "q", std::nullopt, c.headers});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, kDoRequestFailed);
    EXPECT_EQ(response.error().message, "Post \"http://127.0.0.1:1/api\": " + c.wantCause);
  }
}

TEST_F(HttpChainTest, OversizedHeaderBlockFailsTheRequest) {
  auto small = PostEndpoint(
      kBackground, {a_->ScriptUrl("headers", {"200000"}) + kSqlPath, "q", std::nullopt, {}});
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(readAll(*small->body).data, "ok");

  const std::string url = a_->ScriptUrl("headers", {"11000000"}) + kSqlPath;
  auto big = PostEndpoint(kBackground, {url, "q", std::nullopt, {}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, kDoRequestFailed);
  EXPECT_TRUE(big.error().message.starts_with("Post \"" + url + "\": ")) << big.error().message;
  EXPECT_NE(big.error().message.find("header"), std::string::npos) << big.error().message;

  // One line is bounded too, by the client library: 100 KiB, the line end included.
  struct Case {
    std::string bytes;
    std::string wantCause;  // "" for success
  } lines[] = {
      {"102000", ""},
      {"102400",
       "server response header line exceeded 102400 bytes, the HTTP client's limit "
       "for one header line"},
      {"5000000",
       "server response header line exceeded 102400 bytes, the HTTP client's limit "
       "for one header line"},
  };
  for (const Case& c : lines) {
    SCOPED_TRACE(c.bytes);
    const std::string lineUrl = a_->ScriptUrl("longheader", {c.bytes}) + kSqlPath;
    auto response = PostEndpoint(kBackground, {lineUrl, "q", std::nullopt, {}});
    if (c.wantCause.empty()) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(readAll(*response->body).data, "ok");
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, kDoRequestFailed);
    EXPECT_EQ(response.error().message, "Post \"" + lineUrl + "\": " + c.wantCause);
  }
}

TEST_F(HttpChainTest, AtMostTwoIdleConnectionsPerHost) {
  // Four requests at once need four connections; when they are over, two stay pooled.
  const tarnvik::testing::SampleEndpointProcess server;
  ASSERT_TRUE(server.ok()) << server.error();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // They end 200 ms apart, so each sees the ones before it idle.
      const std::string delay = std::to_string(200 + 100 * i);
      threads.emplace_back([&, delay] {
        auto response = PostEndpoint(
            kBackground,
            {server.ScriptUrl("slow", {delay, "2", "abcdef"}) + kSqlPath, "q", std::nullopt, {}});
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(readAll(*response->body).data, "abcdef");
      });
    }
  }
  // Closing is seen by the server a moment later; ask until it settles (the asking
  // connection is one of the pooled ones).
  std::string open;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    auto response =
        PostEndpoint(kBackground, {server.ScriptUrl("open") + kSqlPath, "q", std::nullopt, {}});
    ASSERT_TRUE(response) << response.error().message;
    open = readAll(*response->body).data;
    if (open == "2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(open, "2");
}

TEST_F(HttpChainTest, NothingOfOneRequestReachesTheNext) {
  // Transfers hand their multi handles on to later ones; whatever a request set, or left
  // half done, must stay with it. Each plain request follows one that had everything: a chain
  // whose redirects turned the POST into a GET, with credentials, cookies and forwarded headers,
  // or one dropped in the middle of its body, or one cancelled there.
  const EndpointRequest plain{a_->ScriptUrl("echo") + kSqlPath, "SELECT 3", std::nullopt, {}};
  const std::size_t madeBefore = http_internal::MultiHandlesMade();
  struct Case {
    const char* name;
    std::function<void()> before;
  } cases[] = {
      {"after a redirect chain",
       [] {
         const auto echo =
             finalEcho(chainRequest(a_->ScriptUrl("loop", {"301", "0", "2"}) + kSqlPath));
         ASSERT_TRUE(echo);
         EXPECT_EQ(echo->method, "GET");
         EXPECT_EQ(valuesOf(echo->headers, "X-Org"), Strings{"7"});
       }},
      {"after a body dropped unread",
       [] {
         auto stalled = PostEndpoint(kBackground, chainRequest(a_->ScriptUrl("stall") + kSqlPath));
         ASSERT_TRUE(stalled) << stalled.error().message;
       }},
      {"after a cancelled read",
       [] {
         CancelSource ctx;
         auto stalled = PostEndpoint(ctx, chainRequest(a_->ScriptUrl("stall") + kSqlPath));
         ASSERT_TRUE(stalled) << stalled.error().message;
         ctx.Cancel();
         EXPECT_EQ(readAll(*stalled->body).failure, "context canceled");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto echo = finalEcho(plain);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->method, "POST");
    EXPECT_EQ(echo->target, "/script/echo" + std::string(kSqlPath));
    EXPECT_EQ(echo->body, "SELECT 3");
    EXPECT_EQ(valuesOf(echo->headers, "Content-Length"), Strings{"8"});
    for (const char* name : {"Authorization", "Cookie", "Cookie2", "Www-Authenticate", "X-Id-Token",
                             "X-Org", "Referer"}) {
      EXPECT_EQ(valuesOf(echo->headers, name), Strings{}) << name;
    }
  }
  // Eight transfers ran one after another; at most the first needed a multi handle made for
  // it, or this test shows nothing about handed-on ones.
  EXPECT_LE(http_internal::MultiHandlesMade() - madeBefore, 1u);
}

}  // namespace
}  // namespace tarnvik::plugin
