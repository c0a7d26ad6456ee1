#include "pkg/plugin/prefetch.h"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(PrefetchingByteSource, PassesBytesInOrderThenTheEndOrTheFailure) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(i) + ",";
  CancelSource parent;
  {
    StoppableContext ctx(parent);
    ScriptedSource inner(data, ScriptedSource::Then::kEnd, ctx);
    PrefetchingByteSource source(inner, ctx, /*pieceBytes=*/4096, /*depth=*/2);
    EXPECT_EQ(drain(source), data);
  }
  {
    StoppableContext ctx(parent);
    ScriptedSource inner(data, ScriptedSource::Then::kFail, ctx);
    PrefetchingByteSource source(inner, ctx, 4096, 2);
    Error failure;
    EXPECT_EQ(drain(source, &failure), data);
    EXPECT_EQ(failure.message, "connection reset");
  }
}

TEST(PrefetchingByteSource, AReaderThatStopsEarlyEndsAStalledTransfer) {
  CancelSource parent;  // never cancelled: only the reader's stop may end the stall
  StoppableContext ctx(parent);
  ScriptedSource inner("{\"columns\":", ScriptedSource::Then::kStall, ctx);
  {
    PrefetchingByteSource source(inner, ctx, 4096, 2);
    char buf[4];
    auto n = source.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 4u);
  }  // destruction must stop and join the reading thread, not wait for the transfer
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
}

TEST(PrefetchingByteSource, CancellationOfTheCallReachesTheReader) {
  CancelSource parent;
  StoppableContext ctx(parent);
  ScriptedSource inner("abc", ScriptedSource::Then::kStall, ctx);
  PrefetchingByteSource source(inner, ctx, 4096, 2);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    parent.Cancel();
  });
  Error failure;
  EXPECT_EQ(drain(source, &failure), "abc");
  canceller.join();
  EXPECT_EQ(failure.message, "context canceled");
}

}  // namespace
}  // namespace tarnvik::plugin
