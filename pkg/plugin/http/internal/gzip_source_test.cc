/*
 * Runs the gzip stage over in-memory bodies, intact and damaged, and compares the bytes and
 * failure text the reader gets with what was put in. `Body` stands in for the connection,
 * `inflateAll` stacks a fresh GzipSource on it and drains it, and the member and fault tests
 * repeat every body over `kBoundaries`. The two outcomes are checked apart, because a read can
 * deliver data and still end in a failure.
 */
#include "pkg/plugin/http/internal/gzip_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/plugin/http/testing/test_support.h"

namespace tarnvik::plugin::http_internal {
namespace {

using testing::readAll;
using testing::ReadOutcome;

using testing::chunkOf;
using testing::chunksOf;
using testing::gzipMember;
using testing::gzipOf;
using testing::joined;
using testing::Member;

// Serves `data` in pieces of at most `piece` bytes, then ends, or fails with `failure`.
class Body final : public ByteSource {
 public:
  Body(std::string data, std::size_t piece, std::optional<std::string> failure = std::nullopt)
      : data_(std::move(data)), piece_(piece), failure_(std::move(failure)) {}
  Result<std::size_t> Read(char* dst, std::size_t max) override {
    // The third term keeps the copy inside `data_`. Once it is 0 every later call gives 0 too,
    // which GzipSource takes as the end of the body.
    const std::size_t n = std::min({max, piece_, data_.size() - pos_});
    // Tested only when nothing is left to serve, so all of `data_` goes out before the failure.
    if (n == 0 && failure_) return Fail(*failure_);
    data_.copy(dst, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::optional<std::string> failure_;
};

// Each call builds its own source, so no inflate state carries over from one case to the next.
ReadOutcome inflateAll(std::string body, std::size_t piece, std::size_t readMax,
                       std::optional<std::string> failure = std::nullopt) {
  GzipSource source(std::make_unique<Body>(std::move(body), piece, std::move(failure)));
  return readAll(source, readMax);
}

// How the compressed bytes arrive and how much the reader asks for at a time: every failure
// below must keep what came before it at each of them.
struct Boundaries {
  // `piece` caps one read of the compressed side, `readMax` one request of the reader.
  std::size_t piece, readMax;
};
// A piece of 1 splits every header and trailer at each of its bytes; a read of 1 hands out a
// single inflated byte per call. A piece of 1 << 20 is more than `kInputBytes`, so there the
// source's own buffer sets the size.
constexpr Boundaries kBoundaries[] = {
    {1, 65536}, {13, 1000}, {4096, 1}, {1 << 20, 7}, {65536, 65536}};

// Compared as a whole with the text GzipSource::Read puts together, so the two must change
// together.
constexpr const char* kEndsInside =
    "Error while processing content unencoding: the body ends inside its compressed stream";

// The empty member is the delicate case: inflate reports its end with nothing produced, and Read
// has to go on to the next member, since returning 0 would tell the reader that the body is over.
TEST(GzipSourceTest, EveryMemberIsInflated) {
  struct Case {
    const char* name;
    std::vector<std::string> members;  // each compressed on its own
  } cases[] = {
      {"one member", {chunkOf(0, 10)}},
      {"10 + 10 rows", {chunkOf(0, 10), chunkOf(10, 10)}},
      {"2 x 40,000 rows", {chunkOf(0, 40'000), chunkOf(40'000, 40'000)}},
      {"an empty member between two", {chunkOf(0, 3), "", chunkOf(3, 3)}},
  };
  for (const Case& c : cases) {
    std::string body;
    // Members are simply laid end to end; nothing marks where one stops but its own trailer.
    for (const std::string& m : c.members) body += gzipOf(m);
    for (const Boundaries& b : kBoundaries) {
      SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(b.piece) + ", read " +
                   std::to_string(b.readMax));
      if (b.readMax < 100 && body.size() > 100'000) continue;  // slow and shows nothing new
      const ReadOutcome read = inflateAll(body, b.piece, b.readMax);
      // The streamed text is evaluated only when the expectation fails, that is, when `failure`
      // holds a value to dereference.
      EXPECT_FALSE(read.failure) << *read.failure;
      EXPECT_EQ(read.data, joined(c.members));
    }
  }
}

// No member has begun when the input ends, so Read returns 0 instead of the "ends inside" failure.
TEST(GzipSourceTest, AnEmptyBodyIsACleanEnd) {
  const ReadOutcome read = inflateAll("", 4096, 4096);
  EXPECT_FALSE(read.failure) << *read.failure;
  EXPECT_EQ(read.data, "");
}

// After a complete member, any further byte starts a new one. Junk and a zlib stream fail at the
// header, as only the gzip wrapper is accepted. The lone byte is a valid start of a header, so it
// fails only when the input runs out. The zlib bytes need their explicit length, as the literal
// holds zero bytes that would cut the string short.
TEST(GzipSourceTest, AMalformedLaterMemberEndsTheBodyAfterTheEarlierOnes) {
  const std::string first = chunkOf(0, 10);
  struct Case {
    const char* name;
    std::string after;  // what follows the first, complete member
    std::string wantFailure;
  } cases[] = {
      {"junk", "not gzip at all",
       "Error while processing content unencoding: incorrect header check"},
      {"a zlib stream", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8),
       "Error while processing content unencoding: incorrect header check"},
      {"a lone header byte", "\x1f", kEndsInside},
  };
  for (const Case& c : cases) {
    for (const Boundaries& b : kBoundaries) {
      SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(b.piece));
      const ReadOutcome read = inflateAll(gzipOf(first) + c.after, b.piece, b.readMax);
      EXPECT_EQ(read.data, first);
      ASSERT_TRUE(read.failure);
      EXPECT_EQ(*read.failure, c.wantFailure);
    }
  }
}

// A failure found late in the compressed bytes: a wrong trailer, or a body cut inside a later
// chunk. Each chunk complete before it is handed out whole, then the failure.
TEST(GzipSourceTest, AFailureKeepsEveryChunkBeforeIt) {
  // The first two faults damage the trailer, the last two shorten the body; they differ in whether
  // the connection then ends or fails.
  enum class Fault { kCrc, kLength, kCutEnds, kCutFails };
  struct FaultCase {
    const char* name;
    Fault fault;
  } faults[] = {{"bad CRC-32", Fault::kCrc},
                {"bad length", Fault::kLength},
                {"cut, body ends", Fault::kCutEnds},
                {"cut, transfer fails", Fault::kCutFails}};
  for (const int chunks : {1, 2, 40}) {
    const std::vector<std::string> parts = chunksOf(chunks, chunks == 40 ? 2000 : 10);
    // One member flushed after each chunk, or a member per chunk.
    for (const bool memberPerChunk : {false, true}) {
      std::string body;
      std::vector<std::size_t> partEnds;  // where each chunk's compressed bytes end
      if (memberPerChunk) {
        for (const std::string& p : parts) {
          body += gzipOf(p);
          partEnds.push_back(body.size());
        }
      } else {
        // Inside a single member the chunk ends cannot be told from the size of the finished body,
        // so the helper reports them.
        Member m = gzipMember(parts);
        body = std::move(m.bytes);
        partEnds = std::move(m.partEnds);
      }
      for (const FaultCase& f : faults) {
        std::string broken = body;
        std::optional<std::string> transferFailure;
        // Stands for the trailer faults: the trailer follows the last data byte, so all data is
        // out before it is checked.
        std::string wantData = joined(parts);
        std::string wantFailure;
        switch (f.fault) {
          case Fault::kCrc:
            // A gzip member ends in 8 bytes, the CRC-32 and then the length, 4 each: size - 8 is
            // the first CRC byte, size - 4 the first length byte. With a member per chunk only the
            // last member is hit.
            broken[broken.size() - 8] ^= 0x5a;
            wantFailure = "Error while processing content unencoding: incorrect data check";
            break;
          case Fault::kLength:
            broken[broken.size() - 4] ^= 0x01;
            wantFailure = "Error while processing content unencoding: incorrect length check";
            break;
          case Fault::kCutEnds:
          case Fault::kCutFails: {
            // Inside the last chunk's compressed bytes, a few bytes in.
            const std::size_t lastStart = chunks == 1 ? 0 : partEnds[partEnds.size() - 2];
            // Half of what remains caps the 30 bytes for a short chunk: with `lastStart` 100 and a
            // body of 140, min(30, 20) leaves 120 bytes.
            broken.resize(lastStart + std::min<std::size_t>(30, (body.size() - lastStart) / 2));
            wantData = joined({parts.begin(), parts.end() - 1});
            // Read looks at the inner failure before it looks at the open member, so the
            // transfer's own text is expected here, not `kEndsInside`.
            if (f.fault == Fault::kCutFails) transferFailure = "transfer closed early";
            wantFailure = transferFailure ? *transferFailure : kEndsInside;
            break;
          }
        }
        for (const Boundaries& b : kBoundaries) {
          SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(chunks) + " chunks" +
                       (memberPerChunk ? ", a member each" : ", one member") + ", piece " +
                       std::to_string(b.piece) + ", read " + std::to_string(b.readMax));
          if (b.readMax < 100 && broken.size() > 100'000) continue;
          const ReadOutcome read = inflateAll(broken, b.piece, b.readMax, transferFailure);
          ASSERT_TRUE(read.failure) << "a broken body read as complete";
          EXPECT_EQ(*read.failure, wantFailure);
          // A cut keeps every chunk before it whole and may add part of the cut one.
          ASSERT_GE(read.data.size(), wantData.size());
          EXPECT_EQ(read.data.substr(0, wantData.size()), wantData);
          // Holds only if the data read is a prefix of what was sent; data longer than that
          // compares unequal as well.
          EXPECT_EQ(joined(parts).compare(0, read.data.size(), read.data), 0)
              << "bytes that were never sent";
        }
      }
    }
  }
}

// Read stores its first failure and returns it ahead of any further inflating, so the text must
// not vary between calls.
TEST(GzipSourceTest, TheFailureRepeats) {
  GzipSource source(std::make_unique<Body>("junk", 4096));
  char buf[64];
  for (int i = 0; i < 3; ++i) {
    auto n = source.Read(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message,
              "Error while processing content unencoding: incorrect header check");
  }
}

// The whole string must match, so a list such as "gzip, br" is not undone even though it names
// gzip.
TEST(GzipSourceTest, OnlyGzipIsUndone) {
  for (const char* coding : {"gzip", "x-gzip"}) EXPECT_TRUE(IsGzipCoding(coding)) << coding;
  for (const char* coding : {"deflate", "br", "identity", "", "gzip, br", "compress"}) {
    EXPECT_FALSE(IsGzipCoding(coding)) << coding;
  }
}

}  // namespace
}  // namespace tarnvik::plugin::http_internal
