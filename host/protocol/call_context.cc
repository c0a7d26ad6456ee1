#include "host/protocol/call_context.h"

#include <time.h>

#include <utility>

namespace tarnvik::protocol {
namespace {

// The coarse clock is read from the vDSO data page without touching the TSC: the cheapest
// clock there is. Its resolution (one scheduler tick) only stretches the ask interval.
std::int64_t coarseNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

CallContext::CallContext(const grpc::ServerContext& call)
    : CallContext([&call] { return call.IsCancelled(); }, kAskInterval) {}

CallContext::CallContext(std::function<bool()> ask, std::chrono::nanoseconds interval)
    : ask_(std::move(ask)), intervalNanos_(interval.count()) {}

bool CallContext::Cancelled() const {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  const std::int64_t now = coarseNanos();
  if (now < nextAskNanos_.load(std::memory_order_relaxed)) return false;
  // One asker at a time; the others carry on with the cached "not cancelled".
  if (asking_.exchange(true, std::memory_order_acquire)) return false;
  // Another thread may have asked between the check above and taking the turn.
  if (now < nextAskNanos_.load(std::memory_order_relaxed)) {
    asking_.store(false, std::memory_order_release);
    return cancelled_.load(std::memory_order_acquire);
  }
  nextAskNanos_.store(now + intervalNanos_, std::memory_order_relaxed);
  const bool cancelled = ask_();
  if (cancelled) cancelled_.store(true, std::memory_order_release);
  asking_.store(false, std::memory_order_release);
  return cancelled;
}

}  // namespace tarnvik::protocol
