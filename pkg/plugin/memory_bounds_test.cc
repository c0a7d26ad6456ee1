// Peak memory of one query on answers made to exhaust it: each stays within a few hundred
// MB, whatever the answer's size, because a chunk and a cell may not pass their limits.
// Prints the figures it measures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "host/records/test_logger.h"
#include "pkg/plugin/builders.h"
#include "pkg/plugin/exchange.h"
#include "pkg/plugin/http/client.h"
#include "pkg/plugin/json/chunked_response.h"
#include "tools/sample_endpoint/test_server.h"

namespace tarnvik::plugin {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// "A few hundred MB": the limit is 64 MiB, and no input may make a query hold much more.
constexpr std::size_t kBound = 400 * kMiB;

// Lets the process's peak resident size start again from what it holds now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t peakBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Serves `head`, then the texts `next` makes until about `bytes` have come from it, then `tail`,
// made as they are read, so the input itself costs no memory.
class MadeSource final : public ByteSource {
 public:
  MadeSource(std::string head, std::size_t bytes, std::function<void(std::string&)> next,
             std::string tail)
      : pending_(std::move(head)), left_(bytes), next_(std::move(next)), tail_(std::move(tail)) {}

  Result<std::size_t> Read(char* dst, std::size_t max) override {
    while (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
      if (left_ > 0) {
        // Whole texts only: the last one may pass `bytes` a little.
        while (pending_.size() < 65536 && pending_.size() < left_) next_(pending_);
        left_ -= std::min(left_, pending_.size());
      } else if (!tail_.empty()) {
        pending_.swap(tail_);
      } else {
        return 0;
      }
    }
    const std::size_t n = std::min(max, pending_.size() - pos_);
    std::memcpy(dst, pending_.data() + pos_, n);
    pos_ += n;
    served_ += n;
    return n;
  }
  std::size_t served() const { return served_; }

 private:
  std::string pending_;
  std::size_t pos_ = 0;
  std::size_t left_;
  std::function<void(std::string&)> next_;
  std::string tail_;
  std::size_t served_ = 0;
};

TEST(MemoryBounds, HostileAnswersStayWithinAFewHundredMB) {
  const auto letters = [](std::string& s) { s.append(4096, 'a'); };
  const auto ones = [](std::string& s) { s.append(",1"); };
  std::size_t row = 0;
  const auto seriesRows = [&row](std::string& s) {
    s.append(",[\"h").append(std::to_string(row++)).append("\",1.5]");
  };
  struct Case {
    const char* name;
    std::string head;
    std::size_t bytes;
    std::function<void(std::string&)> next;
    std::string tail;
    bool series;
    bool wantEarlyEnd;
  } cases[] = {
      {"500 MB unterminated string", R"({"columns":["s"],"metadata":["VARCHAR"],"rows":[[")",
       500'000'000, letters, "", false, true},
      {"one 500 MB cell", R"({"columns":["s"],"metadata":["VARCHAR"],"rows":[[")", 500'000'000,
       letters, R"("]]})", false, true},
      {"200 MB chunk of one-byte cells", R"({"columns":["v"],"metadata":["BIGINT"],"rows":[[1)",
       200'000'000, ones, "]]}", false, true},
      {"20 MB chunk, every row its own series",
       R"({"columns":["h","v"],"metadata":["VARCHAR","DOUBLE"],"rows":[["h",1.5])", 20'000'000,
       seriesRows, "]}", true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeak();
    const std::size_t before = peakBytes();
    const auto start = std::chrono::steady_clock::now();
    MadeSource source(c.head, c.bytes, c.next, c.tail);
    std::size_t frames = 0;
    bool early = false;
    {
      ChunkedResponse reader(source);
      if (c.series) {
        frames = BuildTimeSeries(reader, "", 0).size();
      } else {
        const DataFrame table = BuildTable(reader);
        frames = 1;
        EXPECT_TRUE(table.fields.empty() || table.fields[0].values.size() == 0);
      }
      early = reader.EarlyEnd().has_value();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t peak = peakBytes();
    std::printf("%-40s peak RSS %5zu MiB (%zu MiB before), %zu MiB read, %zu frames, %.2f s\n",
                c.name, peak / kMiB, before / kMiB, source.served() / kMiB, frames, seconds);
    EXPECT_EQ(early, c.wantEarlyEnd);
    // Where every row makes a frame, the frames are the answer itself (about 0.9 KiB each
    // here, names, labels and display names included); nothing else may grow with the rows.
    // Growth, not the absolute peak: an earlier case's memory may still be held by malloc.
    EXPECT_LT(peak - before, kBound + frames * 1024);
    if (c.wantEarlyEnd) {
      EXPECT_LE(source.served(), kMaxChunkBytes + 2 * kMiB);
    }
  }
}

// The endpoint sends about 1 MB that inflates to one string of 1 GiB; the decoded bytes are
// read only up to the chunk limit.
TEST(MemoryBounds, GzipAnswerInflatingToOneGiBString) {
  testing::SampleEndpointProcess server;
  ASSERT_TRUE(server.ok()) << server.error();
  Config config;
  config.url =
      server.ScriptUrl("gzipfill", {R"({"columns":["s"],"metadata":["VARCHAR"],"rows":[[")",
                                    "1073741824", R"("]]})"}) +
      "/api/v2/sql?chunked=true";
  TestLogger logger;
  CancelSource ctx;
  resetPeak();
  const std::size_t before = peakBytes();
  const auto start = std::chrono::steady_clock::now();
  HttpEndpoint endpoint;
  auto got =
      GetData(ctx, logger, endpoint, {.refId = "A", .sql = "select 1", .format = "table"}, config);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t peak = peakBytes();
  std::printf("1 GiB string from gzip: peak RSS %zu MiB (%zu MiB before), %.2f s\n", peak / kMiB,
              before / kMiB, seconds);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].fields.empty());
  EXPECT_LT(peak - before, kBound);
  const auto records = logger.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "answer ended early");
  EXPECT_EQ(records[0].Text("error"), "chunk 1: the chunk is larger than 67108864 bytes");
}

}  // namespace
}  // namespace tarnvik::plugin
