#include "pkg/plugin/exchange_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnvik::plugin {
namespace {

using namespace std::chrono_literals;

// Waits until `gate` has `n` callers waiting.
void awaitWaiting(ExchangeGate& gate, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (gate.Waiting() != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(gate.Waiting(), n);
}

TEST(ExchangeGateTest, SlotsAreBoundedAndServedInArrivalOrder) {
  ExchangeGate gate(4, 2);
  const CancelSource ctx;
  auto a = gate.Acquire(ctx, "e");
  auto b = gate.Acquire(ctx, "e");
  ASSERT_TRUE(a && b);

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto slot = gate.Acquire(ctx, "e");
      ASSERT_TRUE(slot);
      {
        const std::lock_guard lock(mu);
        order.push_back(i);
      }
      std::this_thread::sleep_for(20ms);  // held a while; the next one waits for it
    });
    awaitWaiting(gate, static_cast<std::size_t>(i) + 1);  // queued in this order
  }
  std::this_thread::sleep_for(50ms);
  {
    const std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty()) << "a third slot was handed out for one endpoint";
  }
  a.reset();  // one slot for three waiters, passed on from one to the next
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  // A slot given back with nobody waiting is free again, for the two holders at most.
  b.reset();
  auto c = gate.Acquire(ctx, "e");
  auto d = gate.Acquire(ctx, "e");
  EXPECT_TRUE(c && d);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(ExchangeGateTest, CancelledWaiterLeavesTheQueueWithoutASlot) {
  ExchangeGate gate(4, 1);
  const CancelSource background;
  auto held = gate.Acquire(background, "e");
  ASSERT_TRUE(held);

  CancelSource cancelled;
  std::jthread quitter(
      [&] { EXPECT_FALSE(gate.Acquire(cancelled, "e")) << "got a slot that was never free"; });
  awaitWaiting(gate, 1);
  bool later = false;
  std::jthread patient([&] { later = gate.Acquire(background, "e").has_value(); });
  awaitWaiting(gate, 2);

  cancelled.Cancel();
  quitter.join();
  awaitWaiting(gate, 1);
  // The slot goes to the waiter behind the one that left.
  held.reset();
  patient.join();
  EXPECT_TRUE(later);
}

TEST(ExchangeGateTest, EndpointsThatHoldThePoolDoNotHoldAnother) {
  // Two endpoints that never finish hold the whole pool between them.
  ExchangeGate gate(4, 2);
  const CancelSource ctx;
  std::vector<ExchangeGate::Slot> stalled;
  for (const char* endpoint : {"a", "a", "b", "b"}) {
    auto slot = gate.Acquire(ctx, endpoint);
    ASSERT_TRUE(slot) << endpoint;
    stalled.push_back(std::move(*slot));
  }
  // A third endpoint still starts its first exchange at once ...
  auto first = gate.Acquire(ctx, "c");
  ASSERT_TRUE(first);
  EXPECT_EQ(gate.Waiting(), 0u);

  // ... beyond the pool's bound, and its second, like a third with "a", waits. Once the pool
  // has room again, the slot goes to the oldest waiter that may take it: "a" is at its own
  // bound, so "c".
  std::optional<ExchangeGate::Slot> thirdA, secondC;
  std::jthread waitA([&] { thirdA = gate.Acquire(ctx, "a"); });
  awaitWaiting(gate, 1);
  std::jthread waitC([&] { secondC = gate.Acquire(ctx, "c"); });
  awaitWaiting(gate, 2);
  stalled.pop_back();  // "b" ends both of its exchanges
  stalled.pop_back();
  waitC.join();
  EXPECT_TRUE(secondC);
  EXPECT_EQ(gate.Waiting(), 1u);

  // Once "c" ends both, "a" is still held by its own bound, not by the pool ...
  first.reset();
  secondC.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gate.Waiting(), 1u);
  // ... and starts as soon as one of its own ends.
  stalled.erase(stalled.begin());
  waitA.join();
  EXPECT_TRUE(thirdA);
}

TEST(ExchangeGateTest, ACallAskingForManySlotsTakesTurnsWithALaterOne) {
  // The data source asks for one slot at a time per call. A call of 1,000 queries that holds
  // every slot of its endpoint and a later call of one: the later one waits for one slot only.
  ExchangeGate gate(8, 2);
  const CancelSource ctx;
  std::mutex mu;
  std::vector<ExchangeGate::Slot> held;  // guarded by mu; the large call's running exchanges
  int taken = 0;                         // guarded by mu
  CancelSource stopLarge;
  std::jthread large([&] {
    for (int i = 0; i < 1000; ++i) {
      auto slot = gate.Acquire(stopLarge, "e");
      if (!slot) return;
      const std::lock_guard lock(mu);
      held.push_back(std::move(*slot));
      ++taken;
    }
  });
  const auto endOne = [&] {
    const std::lock_guard lock(mu);
    ASSERT_FALSE(held.empty());
    held.erase(held.begin());
  };
  awaitWaiting(gate, 1);  // the large call, at its endpoint's bound

  std::optional<ExchangeGate::Slot> small;
  std::jthread smallCall([&] { small = gate.Acquire(ctx, "e"); });
  awaitWaiting(gate, 2);
  endOne();  // to the large call, which had waited longer; it asks again, behind the small one
  awaitWaiting(gate, 2);
  endOne();  // to the small one
  smallCall.join();
  EXPECT_TRUE(small);
  {
    const std::lock_guard lock(mu);
    EXPECT_EQ(taken, 3);
  }
  stopLarge.Cancel();
  large.join();
}

TEST(ExchangeGateTest, ProcessBoundFollowsTheDescriptorLimit) {
  const struct {
    std::uint64_t descriptors;
    std::size_t want;
  } cases[] = {
      {0, 8}, {256, 8}, {300, 11}, {1024, 192}, {2048, 448}, {1 << 20, 512}, {UINT64_MAX, 512},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessExchangeLimit(c.descriptors), c.want) << c.descriptors;
  }
}

}  // namespace
}  // namespace tarnvik::plugin
