// Answers with a content coding, from a raw server inside the test that sends exactly the
// bytes given: several gzip members, broken ones, codings the request did not offer. The
// gzip stage's own cases are in internal/gzip_source_test.cc; these show the client puts it
// in place (and only for gzip).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "pkg/plugin/http/client.h"
#include "pkg/plugin/http/testing/test_support.h"

namespace tarnvik::plugin {
namespace {

using testing::chunkOf;
using testing::chunksOf;
using testing::gzipMember;
using testing::gzipOf;
using testing::joined;
using testing::readAll;
using testing::ReadOutcome;

const CancelSource kBackground;

// Answers every request on 127.0.0.1 with `head` (the status line and header lines, each ended
// by CRLF, without the blank line), a Content-Length of `length` (the body's size unless
// given) and `body`, then closes the connection: a shorter body is a cut answer.
class OneAnswerServer {
 public:
  OneAnswerServer(std::string head, std::string body, std::optional<std::size_t> length = {})
      : answer_(std::move(head) +
                "Content-Length: " + std::to_string(length.value_or(body.size())) +
                "\r\nConnection: close\r\n\r\n" + body) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  OneAnswerServer(const OneAnswerServer&) = delete;
  OneAnswerServer& operator=(const OneAnswerServer&) = delete;

  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v2/sql?chunked=true";
  }

 private:
  void serve() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The request: its header block, then the body its Content-Length announces.
      std::string in;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
      }
      if (end != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        const std::size_t want = end + 4 + (at < end ? std::stoul(in.substr(at + 16)) : 0);
        while (in.size() < want) {
          const ssize_t got = recv(fd, buf, sizeof buf, 0);
          if (got <= 0) break;
          in.append(buf, static_cast<std::size_t>(got));
        }
        for (std::size_t sent = 0; sent < answer_.size();) {
          const ssize_t n = send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      close(fd);
    }
  }

  const std::string answer_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

ReadOutcome fetch(const OneAnswerServer& server, std::size_t readPiece) {
  auto response = PostEndpoint(kBackground, {server.url(), "SELECT 1", std::nullopt, {}});
  if (!response) return {"", "post failed: " + response.error().message};
  EXPECT_EQ(response->status, 200);
  return readAll(*response->body, readPiece);
}

constexpr const char* kGzipHead = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";

TEST(ContentCodingTest, EveryGzipMemberIsRead) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
  } cases[] = {
      {"10 + 10 rows", {chunkOf(0, 10), chunkOf(10, 10)}},
      {"2 x 40,000 rows", {chunkOf(0, 40'000), chunkOf(40'000, 40'000)}},
  };
  for (const Case& c : cases) {
    std::string body;
    for (const std::string& m : c.members) body += gzipOf(m);
    const OneAnswerServer server(kGzipHead, body);
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + ", read " + std::to_string(piece));
      const ReadOutcome read = fetch(server, piece);
      EXPECT_FALSE(read.failure) << *read.failure;
      EXPECT_EQ(read.data, joined(c.members));
    }
  }
}

TEST(ContentCodingTest, ABrokenGzipAnswerKeepsWhatCameBeforeTheFault) {
  const std::vector<std::string> parts = chunksOf(40, 2000);
  const testing::Member member = gzipMember(parts);
  std::string badCrc = member.bytes;
  badCrc[badCrc.size() - 8] ^= 0x5a;
  // The body stops a little way into the last chunk's compressed bytes, the connection closes.
  const std::size_t cutAt = member.partEnds[38] + 20;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::size_t> length;
    std::string wantData;  // at least this much, then a failure
    std::string wantFailurePrefix;
  } cases[] = {
      {"bad CRC-32", badCrc, std::nullopt, joined(parts),
       "Error while processing content unencoding: incorrect data check"},
      {"cut inside a later chunk", member.bytes.substr(0, cutAt), member.bytes.size(),
       joined({parts.begin(), parts.end() - 1}), "transfer closed with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OneAnswerServer server(kGzipHead, c.body, c.length);
    const ReadOutcome read = fetch(server, 65536);
    ASSERT_TRUE(read.failure) << "a broken answer read as complete";
    EXPECT_TRUE(read.failure->starts_with(c.wantFailurePrefix)) << *read.failure;
    ASSERT_GE(read.data.size(), c.wantData.size());
    EXPECT_EQ(read.data.substr(0, c.wantData.size()), c.wantData);
  }
}

TEST(ContentCodingTest, OnlyGzipIsUndone) {
  const std::string text = chunkOf(0, 50);
  const std::string deflated = gzipMember({text}, 15).bytes;
  struct Case {
    const char* name;
    std::string head, body, want;
  } cases[] = {
      {"deflate as it stands", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n", deflated,
       deflated},
      {"br as it stands", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n", "\x0b\x02\x80",
       "\x0b\x02\x80"},
      {"gzip in any case", "HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\n", gzipOf(text), text},
      {"an empty gzip body", kGzipHead, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OneAnswerServer server(c.head, c.body);
    const ReadOutcome read = fetch(server, 65536);
    EXPECT_FALSE(read.failure) << *read.failure;
    EXPECT_EQ(read.data, c.want);
  }
}

}  // namespace
}  // namespace tarnvik::plugin
