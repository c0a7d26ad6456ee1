// Answers with a content coding, from a raw server (testing/one_answer_server.h) that sends
// exactly the bytes given: several gzip members, broken ones, codings the request did not
// offer. The gzip stage's own cases are in internal/gzip_source_test.cc; these show the client
// puts it in place (and only for gzip). The data source's reading of such answers is in
// pkg/plugin/coded_answer_test.cc.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/plugin/http/client.h"
#include "pkg/plugin/http/testing/one_answer_server.h"
#include "pkg/plugin/http/testing/test_support.h"

namespace tarnvik::plugin {
namespace {

using testing::chunkOf;
using testing::chunksOf;
using testing::gzipMember;
using testing::gzipOf;
using testing::joined;
using testing::OneAnswerServer;
using testing::readAll;
using testing::ReadOutcome;

const CancelSource kBackground;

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
