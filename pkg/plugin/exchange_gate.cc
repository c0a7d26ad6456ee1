#include "pkg/plugin/exchange_gate.h"

#include <algorithm>
#include <chrono>

namespace tarnvik::plugin {

ExchangeGate::Slot& ExchangeGate::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->release();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

ExchangeGate::Slot::~Slot() {
  if (gate_ != nullptr) gate_->release();
}

std::optional<ExchangeGate::Slot> ExchangeGate::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (waiters_.empty() && free_ > 0) {
    --free_;
    return Slot(this);
  }
  const auto me = waiters_.emplace(waiters_.end());
  for (;;) {
    if (me->granted) {
      waiters_.erase(me);
      return Slot(this);
    }
    if (ctx.Cancelled()) {
      waiters_.erase(me);
      return std::nullopt;
    }
    // The context can only be polled.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::size_t ExchangeGate::Waiting() {
  const std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const Waiter& w) { return !w.granted; }));
}

void ExchangeGate::release() {
  const std::lock_guard lock(mu_);
  // Handed straight to the oldest waiter that has not been served, so no newcomer can
  // overtake it.
  for (Waiter& w : waiters_) {
    if (!w.granted) {
      w.granted = true;
      changed_.notify_all();
      return;
    }
  }
  ++free_;
}

ExchangeGate& ProcessExchangeGate() {
  // Never freed: workers of a request still running while the process exits hold slots.
  static ExchangeGate* const gate = new ExchangeGate(kMaxConcurrentExchanges);
  return *gate;
}

}  // namespace tarnvik::plugin
