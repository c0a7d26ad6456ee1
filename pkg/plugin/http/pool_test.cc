// The shared connection pool under endpoints that misbehave between answers, and the idle
// timer. The endpoint here is a raw socket server inside the test, so that it can write bytes
// on a connection the client believes idle, and see exactly when the client closes one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/plugin/http/client.h"
#include "pkg/plugin/http/internal/connection_registry.h"
#include "pkg/plugin/http/testing/test_support.h"

namespace tarnvik::plugin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const CancelSource kBackground;

// What the raw server writes on a connection some time after each complete answer.
enum class Afterwards { kNothing, kExtraAnswer, kJunk, kTimeoutThenClose };

// HTTP/1.1 on 127.0.0.1, one thread per connection. Every answer is 200 with a fixed-length
// body "connection N: AUTHORIZATION" naming the connection (from 1) and the request's
// Authorization header.
class RawServer {
 public:
  explicit RawServer(Afterwards afterwards) : afterwards_(afterwards) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    {
      const std::lock_guard lock(mu_);
      stopping_ = true;
      for (const int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : handlers_) t.join();
    close(listen_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // When the client closed connection `n`, waiting up to `wait` for it.
  std::optional<Clock::time_point> closedAt(int n, Clock::duration wait) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, wait, [&] { return closed_.contains(n); });
    if (!closed_.contains(n)) return std::nullopt;
    return closed_[n];
  }

 private:
  void acceptLoop() {
    for (int n = 1;; ++n) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::lock_guard lock(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      open_.push_back(fd);
      handlers_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }

  void serve(int fd, int n) {
    std::string in;
    char buf[4096];
    bool open = true;
    while (open) {
      // One request: header block, then a body by Content-Length.
      std::size_t end = 0;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
          open = false;
          break;
        }
        in.append(buf, static_cast<std::size_t>(got));
      }
      if (!open) break;
      const std::string head = in.substr(0, end + 4);
      std::size_t bodyLength = 0;
      std::string authorization;
      for (std::size_t at = head.find("\r\n") + 2; at < end;) {
        const std::size_t eol = head.find("\r\n", at);
        const std::string line = head.substr(at, eol - at);
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
        if (testing::sameName(name, "Content-Length")) bodyLength = std::stoul(value);
        if (testing::sameName(name, "Authorization")) authorization = value;
        at = eol + 2;
      }
      while (in.size() < end + 4 + bodyLength) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
      }
      in.erase(0, std::min(in.size(), end + 4 + bodyLength));

      const std::string body = "connection " + std::to_string(n) + ": " + authorization;
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body);
      if (afterwards_ == Afterwards::kNothing) continue;
      // Later, on the connection the client now holds idle.
      std::this_thread::sleep_for(50ms);
      switch (afterwards_) {
        case Afterwards::kExtraAnswer:
          sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nnobody asked me");
          break;
        case Afterwards::kJunk:
          sendAll(fd, "\x01junk\r\n");
          break;
        case Afterwards::kTimeoutThenClose:
          sendAll(fd,
                  "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
          shutdown(fd, SHUT_WR);
          break;
        case Afterwards::kNothing:
          break;
      }
    }
    const std::lock_guard lock(mu_);
    closed_[n] = Clock::now();
    std::erase(open_, fd);
    close(fd);
    changed_.notify_all();
  }

  static void sendAll(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  const Afterwards afterwards_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;                    // guarded by mu_
  std::vector<int> open_;                    // guarded by mu_
  std::vector<std::thread> handlers_;        // guarded by mu_ until joined
  std::map<int, Clock::time_point> closed_;  // guarded by mu_
};

// Posts with basic authentication as `user`; the body read, or the failure.
std::string post(const RawServer& server, const std::string& path, const std::string& user) {
  auto response =
      PostEndpoint(kBackground, {server.url(path), "SELECT 1", BasicAuth{user, "pw-" + user}, {}});
  if (!response) return "failed: " + response.error().message;
  const testing::ReadOutcome read = testing::readAll(*response->body);
  if (read.failure) return "read failed: " + *read.failure;
  return std::to_string(response->status) + " " + read.data;
}

// The idle limit is process-wide: each test that shortens it puts it back.
class IdleLimit {
 public:
  explicit IdleLimit(std::chrono::milliseconds limit) { http_internal::SetIdleLimit(limit); }
  ~IdleLimit() { http_internal::SetIdleLimit(std::chrono::seconds(http_internal::kIdleSeconds)); }
};

TEST(ConnectionPoolTest, BytesOnAnIdleConnectionNeverBecomeTheNextAnswer) {
  // "Basic " + base64 of "ds31:pw-ds31" and of "ds32:pw-ds32".
  const std::string first = "Basic ZHMzMTpwdy1kczMx";
  const std::string second = "Basic ZHMzMjpwdy1kczMy";
  struct Case {
    std::string name;
    Afterwards afterwards;
    int wantSecondConnection;
  } cases[] = {
      {"clean answer: the connection is reused", Afterwards::kNothing, 1},
      {"a whole extra answer", Afterwards::kExtraAnswer, 2},
      {"junk", Afterwards::kJunk, 2},
      {"408 then close", Afterwards::kTimeoutThenClose, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.afterwards);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(post(server, "/a/api/v2/sql?chunked=true", "ds31"), "200 connection 1: " + first);
    // The stray bytes arrive while the connection sits in the pool.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(post(server, "/b/api/v2/sql?chunked=true&db=other", "ds32"),
              "200 connection " + std::to_string(c.wantSecondConnection) + ": " + second);
  }
}

TEST(ConnectionPoolTest, IdleConnectionsCloseAtTheLimitWithoutTraffic) {
  const IdleLimit limit(400ms);
  RawServer server(Afterwards::kNothing);
  ASSERT_TRUE(server.ok());
  const auto start = Clock::now();
  ASSERT_EQ(post(server, "/x", "u"), "200 connection 1: Basic dTpwdy11");
  // Used again before the limit: its idle time starts over.
  std::this_thread::sleep_for(200ms);
  const auto lastUse = Clock::now();
  ASSERT_EQ(post(server, "/x", "u"), "200 connection 1: Basic dTpwdy11");

  // No request from here on: only the timer can close it.
  const auto closed = server.closedAt(1, 5s);
  ASSERT_TRUE(closed) << "the idle connection was never closed";
  EXPECT_GE(*closed - start, 550ms) << "closed before its idle time, counted from its last use";
  EXPECT_GE(*closed - lastUse, 350ms);
}

TEST(ConnectionPoolTest, ConnectionsTakenNearTheLimitAreNeverCut) {
  // Requests keep taking connections from the pool at about the moment the timer closes them;
  // a connection taken before the timer got to it must carry its request to the end.
  const IdleLimit limit(15ms);
  RawServer server(Afterwards::kNothing);
  ASSERT_TRUE(server.ok());
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::string> problems(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t));
        std::uniform_int_distribution<int> pause(5, 25);
        const std::string user = "user" + std::to_string(t);
        for (int i = 0; i < kEach; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
          const std::string got = post(server, "/x", user);
          if (!got.starts_with("200 connection ")) {
            problems[t] = got;
            return;
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
}

}  // namespace
}  // namespace tarnvik::plugin
