// Chunks split first and decoded later, out of the reader's own order of work, end the stream
// as reading them in turn would: an earlier chunk's failure, or giving up at an earlier chunk,
// takes the place of a failure met ahead of its turn, with the rows read up to there.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/plugin/json/chunked_response.h"
#include "pkg/plugin/json/split_scan.h"
#include "pkg/plugin/seams/byte_source.h"

namespace tarnvik::plugin {
namespace {

class CountingSink final : public RowSink {
 public:
  std::size_t rows = 0;
  bool Begin(const std::vector<std::string>&, const std::vector<std::string>&) override {
    return true;
  }
  bool Row(std::span<const Cell>) override {
    ++rows;
    return true;
  }
  void Rollback() override { rows = 0; }
};

// A split chunk's bytes copied, padded as `DecodeSplit` wants, as a caller keeps them.
struct Copy {
  explicit Copy(const SplitChunk& c) : bytes(c.json.size() + kChunkPadding, '\0') {
    std::memcpy(bytes.data(), c.json.data(), c.json.size());
    chunk = {{bytes.data(), c.json.size()}, c.number};
  }
  std::string bytes;
  SplitChunk chunk;
};

const std::string kGood = R"({"columns":["a"],"metadata":["BIGINT"],"rows":[[1],[2]]})";
const std::string kBad = R"({"columns":["a"],"metadata":["BIGINT"],"rows":[[1],[tru]]})";
const std::string kCut = R"({"columns":["a"],"rows":[[1)";

// Splits every chunk first, as a reading that hands them to other threads does.
std::vector<std::unique_ptr<Copy>> splitAll(ChunkedResponse& reader) {
  std::vector<std::unique_ptr<Copy>> out;
  while (auto c = reader.NextSplit()) out.push_back(std::make_unique<Copy>(*c));
  return out;
}

TEST(SplitChunks, DecodedLaterTheyEndTheStreamAsInTurn) {
  {
    SCOPED_TRACE("all good, one counted as converted elsewhere");
    StringByteSource body(kGood + kGood + "\n" + kGood, 7);
    ChunkedResponse reader(body);
    const auto chunks = splitAll(reader);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_FALSE(reader.EarlyEnd().has_value());
    CountingSink sink;
    ASSERT_TRUE(reader.DecodeSplit(chunks[0]->chunk, sink).has_value());
    reader.CountStreamed(2);
    ASSERT_TRUE(reader.DecodeSplit(chunks[2]->chunk, sink).has_value());
    EXPECT_EQ(reader.RowsRead(), 6u);
    EXPECT_EQ(reader.StreamedChunks(), 3u);
    EXPECT_FALSE(reader.EarlyEnd().has_value());
  }
  {
    SCOPED_TRACE("an earlier chunk fails after a later one was cut off");
    StringByteSource body(kGood + kBad + kGood + kCut, 7);
    ChunkedResponse reader(body);
    const auto chunks = splitAll(reader);
    ASSERT_EQ(chunks.size(), 3u);
    ASSERT_TRUE(reader.EarlyEnd().has_value());
    EXPECT_EQ(reader.EarlyEnd()->message,
              "chunk 4: invalid JSON: the chunk is cut off at the end of the body");
    CountingSink sink;
    ASSERT_TRUE(reader.DecodeSplit(chunks[0]->chunk, sink).has_value());
    const auto bad = reader.DecodeSplit(chunks[1]->chunk, sink);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message.rfind("chunk 2: ", 0), 0u) << bad.error().message;
    EXPECT_EQ(reader.EarlyEnd()->message, bad.error().message);
    EXPECT_EQ(reader.RowsRead(), 2u);
    // Nothing after the failed chunk is read any more.
    EXPECT_FALSE(reader.DecodeSplit(chunks[2]->chunk, sink).has_value());
    EXPECT_EQ(reader.NextSplit().error().message, bad.error().message);
    EXPECT_EQ(reader.RowsRead(), 2u);
  }
  {
    SCOPED_TRACE("the chunks before a cut-off one all decode");
    StringByteSource body(kGood + kGood + kCut, 7);
    ChunkedResponse reader(body);
    const auto chunks = splitAll(reader);
    CountingSink sink;
    for (const auto& c : chunks) ASSERT_TRUE(reader.DecodeSplit(c->chunk, sink).has_value());
    EXPECT_EQ(reader.EarlyEnd()->message,
              "chunk 3: invalid JSON: the chunk is cut off at the end of the body");
    EXPECT_EQ(reader.RowsRead(), 4u);
  }
}

TEST(SplitChunks, GivingUpAtAnEarlierChunkWinsOverALaterFailure) {
  StringByteSource body(kGood + kGood + kCut, 7);
  ChunkedResponse reader(body);
  const auto chunks = splitAll(reader);
  CountingSink sink;
  ASSERT_TRUE(reader.DecodeSplit(chunks[0]->chunk, sink).has_value());
  reader.Abandon("unusable");
  EXPECT_EQ(reader.EarlyEnd()->message, "unusable");
  EXPECT_EQ(reader.RowsRead(), 2u);
  EXPECT_EQ(reader.DecodeSplit(chunks[1]->chunk, sink).error().message, "unusable");

  // Read in turn, the end of the stream stays what it was.
  for (const std::string& rest : {std::string("\n"), kCut}) {
    StringByteSource again(kGood + rest, 7);
    ChunkedResponse inTurn(again);
    while (inTurn.NextResponse()) {
    }
    const auto before = inTurn.EarlyEnd();
    inTurn.Abandon("unusable");
    EXPECT_EQ(inTurn.EarlyEnd().has_value(), before.has_value());
    if (before) {
      EXPECT_EQ(inTurn.EarlyEnd()->message, before->message);
    }
  }
}

TEST(SplitChunks, TheQuickPassOverASplitChunkTakesItOrLeavesTheSinkEmpty) {
  std::vector<Cell> row;
  const struct {
    std::string json;
    bool taken;
  } cases[] = {
      {kGood, true},
      {R"({"columns":["a"],"metadata":["VARCHAR"],"rows":[["\n"]]})", false},  // escapes
      {kBad, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string padded = c.json + std::string(kChunkPadding, '\0');
    CountingSink sink;
    std::size_t rows = 0;
    EXPECT_EQ(ScanSplitRows({padded.data(), c.json.size()}, 64, sink, row, rows), c.taken);
    EXPECT_EQ(sink.rows, c.taken ? 2u : 0u);
    if (c.taken) {
      EXPECT_EQ(rows, 2u);
    }
  }
}

}  // namespace
}  // namespace tarnvik::plugin
