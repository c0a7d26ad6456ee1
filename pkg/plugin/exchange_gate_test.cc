#include "pkg/plugin/exchange_gate.h"

#include <gtest/gtest.h>

#include <chrono>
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
  ExchangeGate gate(2);
  const CancelSource ctx;
  auto a = gate.Acquire(ctx);
  auto b = gate.Acquire(ctx);
  ASSERT_TRUE(a && b);

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto slot = gate.Acquire(ctx);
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
    EXPECT_TRUE(order.empty()) << "a third slot was handed out";
  }
  a.reset();  // one slot for three waiters, passed on from one to the next
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  // A slot given back with nobody waiting is free again, for the two holders at most.
  b.reset();
  auto c = gate.Acquire(ctx);
  auto d = gate.Acquire(ctx);
  EXPECT_TRUE(c && d);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(ExchangeGateTest, CancelledWaiterLeavesTheQueueWithoutASlot) {
  ExchangeGate gate(1);
  const CancelSource background;
  auto held = gate.Acquire(background);
  ASSERT_TRUE(held);

  CancelSource cancelled;
  std::jthread quitter(
      [&] { EXPECT_FALSE(gate.Acquire(cancelled)) << "got a slot that was never free"; });
  awaitWaiting(gate, 1);
  bool later = false;
  std::jthread patient([&] { later = gate.Acquire(background).has_value(); });
  awaitWaiting(gate, 2);

  cancelled.Cancel();
  quitter.join();
  awaitWaiting(gate, 1);
  // The slot goes to the waiter behind the one that left.
  held.reset();
  patient.join();
  EXPECT_TRUE(later);
}

}  // namespace
}  // namespace tarnvik::plugin
