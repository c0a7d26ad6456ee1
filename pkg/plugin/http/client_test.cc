#include "pkg/plugin/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/plugin/http/testing/test_support.h"
#include "tools/sample_endpoint/test_server.h"

namespace tarnvik::plugin {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Echo;
using testing::parseEcho;
using testing::readAll;
using testing::ReadOutcome;
using testing::sameName;
using Lines = testing::Lines;

const CancelSource kBackground;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new tarnvik::testing::SampleEndpointProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

  static std::string sqlPath() { return "/api/v2/sql?chunked=true"; }

  // Posts `request` and returns the echo of what the endpoint received.
  static std::optional<Echo> echoOf(const EndpointRequest& request) {
    auto response = PostEndpoint(kBackground, request);
    if (!response) {
      ADD_FAILURE() << response.error().message;
      return std::nullopt;
    }
    EXPECT_EQ(response->status, 200);
    const ReadOutcome read = readAll(*response->body);
    EXPECT_FALSE(read.failure) << *read.failure;
    auto echo = parseEcho(read.data);
    EXPECT_TRUE(echo) << read.data;
    return echo;
  }

  static tarnvik::testing::SampleEndpointProcess* server_;
};
tarnvik::testing::SampleEndpointProcess* HttpClientTest::server_ = nullptr;

TEST(StringByteSourceTest, ServesAtMostOnePieceAndTheCallersMaximum) {
  struct Case {
    std::size_t piece, max;
    std::vector<std::size_t> wantReads;  // ends with the 0 of the end
  } cases[] = {
      {3, 5, {3, 3, 1, 0}},
      {65536, 4, {4, 3, 0}},
      {0, 5, {1, 1, 1, 1, 1, 1, 1, 0}},  // a zero piece still makes progress
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    StringByteSource source("abcdefg", c.piece);
    std::string got;
    for (std::size_t want : c.wantReads) {
      char buf[8];
      auto n = source.Read(buf, c.max);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, want);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "abcdefg");
  }
}

TEST_F(HttpClientTest, EndpointReceivesExactlyTheRequest) {
  const std::string base = server_->ScriptUrl("echo");
  const std::string bigBody(1'500'000, 'x');  // curl would ask for 100-continue above 1 MiB
  const std::string textBody = "SELECT \"é\", '\\n' FROM t\r\n\tWHERE a = 1 ;\n";
  struct Case {
    std::string name;
    std::string url;
    std::string body;
    std::optional<BasicAuth> auth;
    StringMap headers;
    std::string wantTarget;
    // The request's header lines with these names (compared without regard to case), in
    // the order sent; every other line is ignored.
    Lines want;
    std::vector<std::string> absent;
    bool ordered = true;  // false: lines the client orders as it likes
  };
  const Case cases[] = {
      {"plain request",
       base + sqlPath() + "&db=metrics",
       "SELECT 1",
       std::nullopt,
       {},
       "/script/echo/api/v2/sql?chunked=true&db=metrics",
       {{"Content-Length", "8"},
        {"Accept-Encoding", "gzip"},
        {"User-Agent", "tarnvik-datasource/1.0"}},
       {"Content-Type", "Accept", "Expect", "Authorization", "Connection"},
       /*ordered=*/false},
      {"empty body",
       base + sqlPath(),
       "",
       std::nullopt,
       {},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Content-Length", "0"}},
       {"Content-Type", "Transfer-Encoding"}},
      {"text body byte for byte",
       base + sqlPath(),
       textBody,
       std::nullopt,
       {},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Content-Length", std::to_string(textBody.size())}},
       {"Content-Type"}},
      {"large body is sent without waiting for a go-ahead",
       base + sqlPath(),
       bigBody,
       std::nullopt,
       {},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Content-Length", "1500000"}},
       {"Expect", "Content-Type"}},
      {"basic auth before a forwarded Authorization",
       base + sqlPath(),
       "q",
       BasicAuth{"grafana", "s3cr:et"},
       {{"authorization", "Bearer tok"}},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Authorization", "Basic Z3JhZmFuYTpzM2NyOmV0"}, {"Authorization", "Bearer tok"}},
       {}},
      {"forwarded headers canonical and sorted",
       base + sqlPath(),
       "q",
       std::nullopt,
       {{"x-zeta", "1"},
        {"accept", "text/csv"},
        {"X-alpha", "2"},
        {"x-GRAFANA-org-id", "7"},
        {"content-type", "text/plain"},
        {"empty-one", ""}},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Accept", "text/csv"},
        {"Content-Type", "text/plain"},
        {"Empty-One", ""},
        {"X-Alpha", "2"},
        {"X-Grafana-Org-Id", "7"},
        {"X-Zeta", "1"}},
       {}},
      {"forwarded User-Agent replaces ours",
       base + sqlPath(),
       "q",
       std::nullopt,
       {{"user-agent", "Grafana/10.4"}},
       "/script/echo/api/v2/sql?chunked=true",
       {{"User-Agent", "Grafana/10.4"}},
       {}},
      {"empty forwarded User-Agent sends none",
       base + sqlPath(),
       "q",
       std::nullopt,
       {{"User-Agent", ""}},
       "/script/echo/api/v2/sql?chunked=true",
       {},
       {"User-Agent"}},
      {"forwarded framing headers are the client's own",
       base + sqlPath(),
       "abc",
       std::nullopt,
       {{"host", "elsewhere.example"}, {"content-length", "99"}, {"transfer-encoding", "chunked"}},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Host", "127.0.0.1:" + std::to_string(server_->port())}, {"Content-Length", "3"}},
       {"Transfer-Encoding"}},
      {"forwarded Accept-Encoding is left alone",
       base + sqlPath(),
       "q",
       std::nullopt,
       {{"accept-encoding", "identity"}},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Accept-Encoding", "identity"}},
       {}},
      {"forwarded Range turns compression off",
       base + sqlPath(),
       "q",
       std::nullopt,
       {{"range", "bytes=0-"}},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Range", "bytes=0-"}},
       {"Accept-Encoding"}},
      {"user information in the URL authenticates",
       "http://grafana:pw@127.0.0.1:" + std::to_string(server_->port()) + "/script/echo" +
           sqlPath(),
       "q",
       std::nullopt,
       {},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Authorization", "Basic Z3JhZmFuYTpwdw=="}},
       {}},
      {"settings authentication wins over URL user information",
       "http://other:pw@127.0.0.1:" + std::to_string(server_->port()) + "/script/echo" + sqlPath(),
       "q",
       BasicAuth{"grafana", "pw"},
       {},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Authorization", "Basic Z3JhZmFuYTpwdw=="}},
       {}},
      {"forwarded Expect gets an interim answer first",
       base + sqlPath(),
       "q",
       std::nullopt,
       {{"expect", "100-continue"}},
       "/script/echo/api/v2/sql?chunked=true",
       {{"Expect", "100-continue"}},
       {}},
      {"target is not normalised",
       base + "/./x/../" + sqlPath(),
       "q",
       std::nullopt,
       {},
       "/script/echo/./x/..//api/v2/sql?chunked=true",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointRequest request{c.url, c.body, c.auth, c.headers};
    const auto echo = echoOf(request);
    if (!echo) continue;
    EXPECT_EQ(echo->method, "POST");
    EXPECT_EQ(echo->target, c.wantTarget);
    EXPECT_EQ(echo->body, c.body);
    Lines seen;
    for (const auto& line : echo->headers) {
      const bool wanted =
          std::ranges::any_of(c.want, [&](const auto& w) { return sameName(w.first, line.first); });
      if (wanted) seen.push_back(line);
      for (const std::string& name : c.absent) {
        EXPECT_FALSE(sameName(name, line.first)) << line.first << ": " << line.second;
      }
    }
    Lines want = c.want;
    if (!c.ordered) {
      std::ranges::sort(seen);
      std::ranges::sort(want);
    }
    EXPECT_EQ(seen, want);
  }
}

TEST_F(HttpClientTest, StatusAndBodyArriveAsSent) {
  const std::string chunks = R"({"columns":["a"],"metadata":["BIGINT"],"rows":[[1]]})"
                             "\n"
                             R"({"columns":["a"],"metadata":["BIGINT"],"rows":[[2],[3]]})";
  struct Case {
    std::string name, url;
    int wantStatus;
    std::string wantBody;
    std::size_t readPiece;
  } cases[] = {
      {"error status with its text", server_->ScriptUrl("status", {"500", "boom"}), 500, "boom",
       65536},
      {"2xx other than 200", server_->ScriptUrl("status", {"201", "made"}), 201, "made", 65536},
      {"empty answer", server_->ScriptUrl("status", {"200", ""}), 200, "", 65536},
      {"chunked body", server_->ScriptUrl("raw", {chunks}), 200, chunks, 65536},
      {"slow stream read in small pieces", server_->ScriptUrl("slow", {"20", "7", chunks}), 200,
       chunks, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = PostEndpoint(kBackground, {c.url + sqlPath(), "q", std::nullopt, {}});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.wantStatus);
    const ReadOutcome read = readAll(*response->body, c.readPiece);
    EXPECT_FALSE(read.failure) << *read.failure;
    EXPECT_EQ(read.data, c.wantBody);
  }
}

TEST_F(HttpClientTest, LargeBodyIsPulledThroughABoundedBuffer) {
  // 300,000 rows are about 18 MB in 30 chunks. Small reads make the transfer wait for the
  // reader, which is when a buffer would grow if the transfer did not pause.
  auto response = PostEndpoint(
      kBackground, {server_->ScriptUrl("big", {"300000"}) + sqlPath(), "q", std::nullopt, {}});
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_EQ(response->status, 200);
  std::size_t total = 0;
  std::size_t chunkStarts = 0;
  std::string tail;  // last bytes seen, to find chunk starts across read boundaries
  char buf[4096];
  for (;;) {
    auto n = response->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    total += *n;
    tail.append(buf, *n);
    for (std::size_t at = tail.find("{\"columns\""); at != std::string::npos;
         at = tail.find("{\"columns\"", at + 1)) {
      ++chunkStarts;
    }
    tail.erase(0, tail.size() > 9 ? tail.size() - 9 : 0);
  }
  EXPECT_EQ(chunkStarts, 30u);
  EXPECT_GT(total, 15'000'000u);
  EXPECT_EQ(tail.substr(tail.size() - 3), "]]}");
  const std::size_t peak = PeakBufferedBytes(*response->body);
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, 256u * 1024) << "the body buffer grew with the answer";
}

TEST_F(HttpClientTest, CompressedAnswerIsReadDecoded) {
  // 1.6 MB once decoded: enough to make the transfer pause and resume mid-stream.
  const std::string piece = R"({"columns":["a"],"metadata":["BIGINT"],"rows":[[1]]})";
  auto response = PostEndpoint(
      kBackground,
      {server_->ScriptUrl("gzip", {piece, "30000"}) + sqlPath(), "q", std::nullopt, {}});
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_EQ(response->status, 200);
  const ReadOutcome read = readAll(*response->body, 1000);
  ASSERT_FALSE(read.failure) << *read.failure;
  ASSERT_EQ(read.data.size(), piece.size() * 30000);
  for (std::size_t at = 0; at < read.data.size(); at += piece.size()) {
    ASSERT_EQ(read.data.compare(at, piece.size(), piece), 0) << "at byte " << at;
  }
  EXPECT_LE(PeakBufferedBytes(*response->body), 256u * 1024);
}

TEST_F(HttpClientTest, HighlyCompressedAnswerIsInflatedOnlyAsItIsRead) {
  // About 100 MB once decoded from about 100 KB on the wire: one receive buffer holds enough
  // to inflate past any bound, so the answer may only be inflated as the reader takes it.
  const std::string piece =
      R"({"columns":["s"],"metadata":["VARCHAR"],"rows":[[")" + std::string(1000, 'a') + R"("]]})";
  constexpr std::size_t kTimes = 100'000;
  auto response = PostEndpoint(
      kBackground, {server_->ScriptUrl("gzip", {piece, std::to_string(kTimes)}) + sqlPath(),
                    "q",
                    std::nullopt,
                    {}});
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_EQ(response->status, 200);
  std::string buf(64 * 1024, '\0');
  std::size_t total = 0;
  for (;;) {
    auto n = response->body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message << " after " << total << " bytes";
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, piece.size() * kTimes);
  EXPECT_LE(PeakBufferedBytes(*response->body), 256u * 1024);
}

TEST_F(HttpClientTest, ConnectionIsReusedOnlyAfterABodyReadToItsEnd) {
  const EndpointRequest echo{server_->ScriptUrl("echo") + sqlPath(), "q", std::nullopt, {}};
  const auto first = echoOf(echo);
  const auto second = echoOf(echo);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->connection, second->connection);

  {
    // The pooled connection carries this one; it is dropped before its end.
    auto stalled =
        PostEndpoint(kBackground, {server_->ScriptUrl("stall") + sqlPath(), "q", std::nullopt, {}});
    ASSERT_TRUE(stalled) << stalled.error().message;
  }
  const auto third = echoOf(echo);
  ASSERT_TRUE(third);
  EXPECT_NE(third->connection, first->connection);
}

TEST_F(HttpClientTest, FailuresNameTheUrlWithoutItsPassword) {
  // A bound socket that does not listen refuses connections.
  const int refusing = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(refusing, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closedPort = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string name, url;
    int wantKind;
    std::string wantPrefix;  // the whole text when `exact`
    bool exact;
    std::string mustNotContain;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + closedPort + "/api/v2/sql?chunked=true",
       kDoRequestFailed,
       "Post \"http://127.0.0.1:" + closedPort + "/api/v2/sql?chunked=true\": ", false, ""},
      {"password hidden", "http://grafana:hunter2@127.0.0.1:" + closedPort + "/api",
       kDoRequestFailed, "Post \"http://grafana:***@127.0.0.1:" + closedPort + "/api\": ", false,
       "hunter2"},
      {"empty reply", server_->ScriptUrl("close") + sqlPath(), kDoRequestFailed,
       "Post \"" + server_->ScriptUrl("close") + sqlPath() + "\": ", false, ""},
      {"unsupported scheme", "ftp://127.0.0.1/x", kDoRequestFailed,
       "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"", true, ""},
      {"missing scheme", "/api/v2/sql?chunked=true", kDoRequestFailed,
       "Post \"/api/v2/sql?chunked=true\": unsupported protocol scheme \"\"", true, ""},
      {"missing host", "http:///api/v2/sql", kDoRequestFailed,
       "Post \"http:///api/v2/sql\": http: no Host in request URL", true, ""},
      {"port not a number", "http://127.0.0.1:http/x", kCreateRequestFailed,
       "Post \"http://127.0.0.1:http/x\": ", false, ""},
      {"broken IPv6 address", "http://[::1/x", kCreateRequestFailed,
       "Post \"http://[::1/x\": ", false, ""},
      {"control byte, password hidden", "http://u:pw@127.0.0.1/a\nb", kCreateRequestFailed,
       "Post \"http://u:***@127.0.0.1/a\\nb\": invalid control character in URL", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = PostEndpoint(kBackground, {c.url, "q", std::nullopt, {}});
    ASSERT_FALSE(response);
    const std::string& text = response.error().message;
    EXPECT_EQ(response.error().kind, c.wantKind);
    if (c.exact) {
      EXPECT_EQ(text, c.wantPrefix);
    } else {
      EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text;
      EXPECT_GT(text.size(), c.wantPrefix.size()) << "no cause in " << text;
    }
    if (!c.mustNotContain.empty()) {
      EXPECT_EQ(text.find(c.mustNotContain), std::string::npos);
    }
  }
  close(refusing);
}

// Cancels `source` after `delay` on a thread of its own.
class DelayedCancel {
 public:
  DelayedCancel(CancelSource& source, std::chrono::milliseconds delay)
      : thread_([&source, delay] {
          std::this_thread::sleep_for(delay);
          source.Cancel();
        }) {}
  ~DelayedCancel() { thread_.join(); }

 private:
  std::thread thread_;
};

// A generous bound: it only tells "gave up" from "hangs"; the abort itself takes at most
// one poll interval.
constexpr auto kHangBound = std::chrono::seconds(5);

TEST_F(HttpClientTest, CancellationAbortsWaitingForAnAnswer) {
  const std::string url = server_->ScriptUrl("stall-head") + sqlPath();
  struct Case {
    std::string name;
    std::chrono::milliseconds cancelAfter;  // 0: cancelled before the call
  } cases[] = {{"cancelled before the call", std::chrono::milliseconds(0)},
               {"cancelled while waiting for headers", std::chrono::milliseconds(200)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelSource ctx;
    if (c.cancelAfter.count() == 0) ctx.Cancel();
    const auto start = Clock::now();
    Result<EndpointResponse> response;
    {
      DelayedCancel cancel(ctx, c.cancelAfter);
      response = PostEndpoint(ctx, {url, "q", std::nullopt, {}});
    }
    EXPECT_LT(Clock::now() - start, kHangBound);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, kDoRequestFailed);
    EXPECT_EQ(response.error().message, "Post \"" + url + "\": context canceled");
  }
}

TEST_F(HttpClientTest, CancellationAbortsAStalledBodyRead) {
  CancelSource ctx;
  auto response =
      PostEndpoint(ctx, {server_->ScriptUrl("stall") + sqlPath(), "q", std::nullopt, {}});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  const auto start = Clock::now();
  char buf[64];
  Result<std::size_t> n;
  {
    DelayedCancel cancel(ctx, std::chrono::milliseconds(200));
    n = response->body->Read(buf, sizeof buf);
  }
  EXPECT_LT(Clock::now() - start, kHangBound);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "context canceled");
  // The failure stays: a reader that tries again does not wait again.
  n = response->body->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "context canceled");
}

TEST_F(HttpClientTest, BrokenBodyEndsInAReadFailure) {
  const std::string text = R"({"columns":["a"],"metadata":["BIGINT"],"rows":[[1]]}{"colu)";
  for (const std::string_view script : {"cut", "badframe"}) {
    SCOPED_TRACE(script);
    auto response = PostEndpoint(
        kBackground, {server_->ScriptUrl(script, {text}) + sqlPath(), "q", std::nullopt, {}});
    ASSERT_TRUE(response) << response.error().message;
    const ReadOutcome read = readAll(*response->body, 16);
    EXPECT_EQ(read.data, text);
    ASSERT_TRUE(read.failure) << "a cut-off body read as complete";
    EXPECT_FALSE(read.failure->empty());
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsShareThePool) {
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::string> problems(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string body = "SELECT " + std::to_string(t * 1000 + i);
          auto response = PostEndpoint(
              kBackground, {server_->ScriptUrl("echo") + sqlPath(), body, std::nullopt, {}});
          if (!response) {
            problems[t] = response.error().message;
            return;
          }
          const auto echo = parseEcho(readAll(*response->body).data);
          if (!echo || echo->body != body) {
            problems[t] = "wrong echo for " + body;
            return;
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(problems[t], "") << "thread " << t;
  }
}

}  // namespace
}  // namespace tarnvik::plugin
