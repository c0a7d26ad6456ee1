#include "pkg/plugin/prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace tarnvik::plugin {
namespace {

std::string drain(ByteSource& source, Error* failure = nullptr) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = source.Read(buf, sizeof buf);
    if (!n) {
      if (failure != nullptr) *failure = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Hands out `data`, then either ends, fails, or stalls until its context is cancelled.
class ScriptedSource final : public ByteSource {
 public:
  enum class Then { kEnd, kFail, kStall };
  ScriptedSource(std::string data, Then then, const Context& ctx)
      : data_(std::move(data)), then_(then), ctx_(ctx) {}
  Result<std::size_t> Read(char* dst, std::size_t max) override {
    if (pos_ < data_.size()) {
      const std::size_t n = std::min({max, data_.size() - pos_, std::size_t{333}});
      data_.copy(dst, n, pos_);
      pos_ += n;
      return n;
    }
    if (then_ == Then::kEnd) return 0;
    if (then_ == Then::kStall) {
      while (!ctx_.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Fail("context canceled");
    }
    return Fail("connection reset");
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  Then then_;
  const Context& ctx_;
};

// Where reading moves to a thread of its own: at once, part way through the test answers, or
// never. Every behaviour below must hold in each.
struct Mode {
  const char* name;
  std::size_t inlineBytes;
};
constexpr Mode kModes[] = {
    {"read ahead from the start", 0},
    {"read ahead after 5000 bytes", 5000},
    {"never read ahead", SIZE_MAX},
};

TEST(PrefetchingByteSource, PassesBytesInOrderThenTheEndOrTheFailure) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(i) + ",";
  CancelSource parent;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    {
      StoppableContext ctx(parent);
      ScriptedSource inner(data, ScriptedSource::Then::kEnd, ctx);
      PrefetchingByteSource source(inner, ctx, /*pieceBytes=*/4096, /*depth=*/2, mode.inlineBytes);
      EXPECT_EQ(drain(source), data);
      EXPECT_EQ(source.ReadingAhead(), mode.inlineBytes < data.size());
    }
    {
      StoppableContext ctx(parent);
      ScriptedSource inner(data, ScriptedSource::Then::kFail, ctx);
      PrefetchingByteSource source(inner, ctx, 4096, 2, mode.inlineBytes);
      Error failure;
      EXPECT_EQ(drain(source, &failure), data);
      EXPECT_EQ(failure.message, "connection reset");
      // A failure is final, on either thread.
      char buf[8];
      auto again = source.Read(buf, sizeof buf);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message, "connection reset");
    }
  }
}

// Like a transfer whose round brings more than the reader had room for: each read also sets
// aside the bytes that follow (a varying number of them), which `TakeHeld` hands over whole
// and a later read serves when nobody takes them.
class HoldingSource final : public ByteSource {
 public:
  explicit HoldingSource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* dst, std::size_t max) override {
    if (!held_.empty()) {  // served first, as a transfer serves what it kept
      const std::size_t n = std::min(max, held_.size());
      held_.copy(dst, n);
      held_.erase(0, n);
      return n;
    }
    const std::size_t n = std::min({max, data_.size() - pos_, std::size_t{700}});
    data_.copy(dst, n, pos_);
    pos_ += n;
    const std::size_t hold = std::min(data_.size() - pos_, (reads_++ % 3) * 900);
    held_ = data_.substr(pos_, hold);
    pos_ += hold;
    return n;
  }
  bool TakeHeld(std::string& block) override {
    if (held_.empty()) return false;
    block.clear();
    std::swap(block, held_);
    ++taken_;
    return true;
  }
  [[nodiscard]] int taken() const { return taken_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::string held_;
  std::size_t reads_ = 0;
  int taken_ = 0;
};

TEST(PrefetchingByteSource, BytesHandedOverWholeKeepTheirPlace) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(i) + ",";
  CancelSource parent;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    StoppableContext ctx(parent);
    HoldingSource inner(data);
    PrefetchingByteSource source(inner, ctx, 4096, 2, mode.inlineBytes);
    EXPECT_EQ(drain(source), data);
    // Read inline, the held bytes come through `Read`; read ahead, they are handed over.
    EXPECT_EQ(inner.taken() > 0, mode.inlineBytes < data.size());
  }
}

TEST(PrefetchingByteSource, ReadsAheadOnlyOnceTheAnswerProvesLarge) {
  // A thread starts when the reader wants more than the first `inlineBytes`: an answer that
  // ends within them never gets one. The defaults are the exchange's.
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t inlineBytes;  // SIZE_MAX: the default
    bool wantThread;
  } cases[] = {
      {"empty", 0, 10000, false},
      {"one byte short", 9999, 10000, false},
      {"exactly the inline share", 10000, 10000, true},  // only a read can tell it has ended
      {"larger", 30000, 10000, true},
      {"a ten-row answer, defaults", 1200, SIZE_MAX, false},
      {"a megabyte, defaults", 1 << 20, SIZE_MAX, true},
  };
  CancelSource parent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, 'x');
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
    StoppableContext ctx(parent);
    ScriptedSource inner(data, ScriptedSource::Then::kEnd, ctx);
    std::optional<PrefetchingByteSource> source;
    if (c.inlineBytes == SIZE_MAX) {
      source.emplace(inner, ctx);
    } else {
      source.emplace(inner, ctx, 4096, 2, c.inlineBytes);
    }
    EXPECT_FALSE(source->ReadingAhead());
    EXPECT_EQ(drain(*source), data);
    EXPECT_EQ(source->ReadingAhead(), c.wantThread);
  }
}

// Serves `max` bytes of a counting pattern on every read, for ever; counts what it served.
class EndlessSource final : public ByteSource {
 public:
  Result<std::size_t> Read(char* dst, std::size_t max) override {
    const std::size_t at = served_.load();
    for (std::size_t i = 0; i < max; ++i) dst[i] = static_cast<char>((at + i) % 251);
    served_.fetch_add(max);
    return max;
  }
  std::size_t served() const { return served_.load(); }

 private:
  std::atomic<std::size_t> served_{0};
};

TEST(PrefetchingByteSource, ALargeAnswerIsReadAheadWithinItsBound) {
  // Past the inline share the thread reads ahead of a reader that has stopped, but only
  // until `depth` pieces wait: one more in its hands and the reader's current one at most.
  constexpr std::size_t kPiece = 4096, kDepth = 3, kInline = 10000;
  CancelSource parent;
  StoppableContext ctx(parent);
  EndlessSource inner;
  PrefetchingByteSource source(inner, ctx, kPiece, kDepth, kInline);
  std::string got(kInline + 1000, '\0');
  std::size_t read = 0;
  while (read < got.size()) {
    // Reads of 1000 bytes, as a decoder takes them: the switch comes between two of them.
    auto n = source.Read(got.data() + read, std::min<std::size_t>(1000, got.size() - read));
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    read += *n;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], static_cast<char>(i % 251)) << "at byte " << i;
  }
  ASSERT_TRUE(source.ReadingAhead());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (inner.served() < read + kDepth * kPiece && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(inner.served(), read + kDepth * kPiece) << "nothing was read ahead";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room to overshoot, if it would
  EXPECT_LE(inner.served(), read + (kDepth + 2) * kPiece);
}

TEST(PrefetchingByteSource, AReaderThatStopsEarlyEndsAStalledTransfer) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    CancelSource parent;  // never cancelled: only the reader's stop may end the stall
    StoppableContext ctx(parent);
    ScriptedSource inner("{\"columns\":", ScriptedSource::Then::kStall, ctx);
    {
      PrefetchingByteSource source(inner, ctx, 4096, 2, mode.inlineBytes);
      char buf[4];
      auto n = source.Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, 4u);
    }  // destruction must stop and join the reading thread, not wait for the transfer
    EXPECT_TRUE(ctx.Cancelled());
    EXPECT_FALSE(parent.Cancelled());
  }
}

TEST(PrefetchingByteSource, CancellationOfTheCallReachesTheReader) {
  // The stall comes after 6000 bytes: past the switch in the middle mode, so each mode meets
  // it on the thread it means to test.
  const std::string data(6000, 'c');
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    CancelSource parent;
    StoppableContext ctx(parent);
    ScriptedSource inner(data, ScriptedSource::Then::kStall, ctx);
    PrefetchingByteSource source(inner, ctx, 4096, 2, mode.inlineBytes);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      parent.Cancel();
    });
    Error failure;
    EXPECT_EQ(drain(source, &failure), data);
    canceller.join();
    EXPECT_EQ(failure.message, "context canceled");
    EXPECT_EQ(source.ReadingAhead(), mode.inlineBytes < data.size());
  }
}

}  // namespace
}  // namespace tarnvik::plugin
