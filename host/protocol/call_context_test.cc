#include "host/protocol/call_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnvik::protocol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `poll` on `threads` threads, each as often as it can until `stop` is set.
template <class Poll>
void pollOn(int threads, std::atomic<bool>& stop, Poll poll) {
  std::vector<std::thread> pollers;
  for (int t = 0; t < threads; ++t) {
    pollers.emplace_back([&, t] {
      while (!stop.load()) poll(t);
    });
  }
  for (auto& p : pollers) p.join();
}

TEST(CallContext, AsksAtMostOncePerIntervalHoweverOftenItIsPolled) {
  std::atomic<int> asks{0};
  const CallContext ctx(
      [&] {
        asks.fetch_add(1);
        return false;
      },
      2ms);
  std::atomic<long> polls{0};
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::thread timer([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  pollOn(4, stop, [&](int) {
    EXPECT_FALSE(ctx.Cancelled());
    polls.fetch_add(1);
  });
  timer.join();
  const auto elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_GE(asks.load(), 1);  // the first poll always asks
  // At most one ask per started interval, whatever the number of threads.
  EXPECT_LE(asks.load(), elapsedMs / 2 + 2) << polls.load() << " polls in " << elapsedMs << " ms";
  EXPECT_GT(polls.load(), 10L * asks.load());
}

TEST(CallContext, EveryPollerSeesTheCancellationSoonAndForGood) {
  std::atomic<bool> truth{false};
  std::atomic<int> asksAfterSeen{0};
  std::atomic<bool> seen{false};
  const CallContext ctx(
      [&] {
        if (seen.load()) asksAfterSeen.fetch_add(1);
        return truth.load();
      },
      2ms);
  constexpr int kThreads = 4;
  std::vector<Clock::time_point> firstSeen(kThreads);
  std::atomic<int> seers{0};
  std::atomic<bool> stop{false};
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelledAt = Clock::now();
    truth = true;
    // Keep polling a while after everyone saw it: nobody may fall back to "not cancelled".
    const auto deadline = Clock::now() + 10s;
    while (seers.load() < kThreads && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    seen = true;
    std::this_thread::sleep_for(30ms);
    stop = true;
  });
  pollOn(kThreads, stop, [&](int t) {
    const bool c = ctx.Cancelled();
    if (c && firstSeen[static_cast<std::size_t>(t)] == Clock::time_point{}) {
      firstSeen[static_cast<std::size_t>(t)] = Clock::now();
      seers.fetch_add(1);
    }
    if (firstSeen[static_cast<std::size_t>(t)] != Clock::time_point{}) {
      EXPECT_TRUE(c);
    }
  });
  canceller.join();
  ASSERT_EQ(seers.load(), kThreads);
  for (const auto& at : firstSeen) {
    // A hang bound, not a speed figure: a few ms is normal, even on a loaded machine.
    EXPECT_LT(at - cancelledAt, 2s);
  }
  EXPECT_EQ(asksAfterSeen.load(), 0) << "asked again after the cancellation was known";
}

TEST(CallContext, AnAskThatPollsTheSameContextDoesNotRecurse) {
  int depth = 0, deepest = 0;
  const CallContext* self = nullptr;
  const CallContext ctx(
      [&] {
        ++depth;
        deepest = std::max(deepest, depth);
        // gRPC may run the server's interceptors inside an ask; anything there that polls
        // the same context must get the cached answer.
        const bool inner = self->Cancelled();
        --depth;
        return inner;
      },
      0ns);
  self = &ctx;
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_EQ(deepest, 1);
}

}  // namespace
}  // namespace tarnvik::protocol
