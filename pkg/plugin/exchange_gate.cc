#include "pkg/plugin/exchange_gate.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

namespace tarnvik::plugin {

std::size_t ProcessExchangeLimit(std::uint64_t descriptors) {
  constexpr std::uint64_t kKeptAside = 256;
  constexpr std::uint64_t kPerExchange = 4;
  constexpr std::uint64_t kFloor = 8;
  constexpr std::uint64_t kCeiling = 512;
  const std::uint64_t fit =
      descriptors > kKeptAside ? (descriptors - kKeptAside) / kPerExchange : 0;
  return static_cast<std::size_t>(std::clamp(fit, kFloor, kCeiling));
}

ExchangeGate::Slot& ExchangeGate::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->release(queue_);
    gate_ = other.gate_;
    queue_ = other.queue_;
    other.gate_ = nullptr;
  }
  return *this;
}

ExchangeGate::Slot::~Slot() {
  if (gate_ != nullptr) gate_->release(queue_);
}

bool ExchangeGate::mayStart(const Queue& q) const {
  return q.running < perEndpoint_ && (q.running == 0 || running_ < perProcess_);
}

void ExchangeGate::start(Queue& q) {
  ++q.running;
  ++running_;
}

std::optional<ExchangeGate::Slot> ExchangeGate::Acquire(const Context& ctx,
                                                        std::string_view endpoint) {
  std::unique_lock lock(mu_);
  auto it = queues_.find(endpoint);
  if (it == queues_.end()) {
    it = queues_.emplace(std::string(endpoint), Queue{}).first;
    it->second.key = &it->first;
  }
  Queue& q = it->second;
  if (q.waiting.empty() && mayStart(q)) {
    start(q);
    return Slot(this, &q);
  }
  Waiter me;
  me.arrival = arrivals_++;
  q.waiting.push_back(&me);
  for (;;) {
    // Granted by release(), which counted the exchange as running.
    if (me.granted) return Slot(this, &q);
    if (ctx.Cancelled()) {
      // Leaving frees nothing: whoever waits behind is held by the same rule that held us.
      q.waiting.erase(std::find(q.waiting.begin(), q.waiting.end(), &me));
      forgetIfIdle(&q);
      return std::nullopt;
    }
    // The context can only be polled.
    me.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::size_t ExchangeGate::Waiting() {
  const std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, q] : queues_) n += q.waiting.size();
  return n;
}

void ExchangeGate::release(Queue* q) {
  const std::lock_guard lock(mu_);
  --q->running;
  --running_;
  // Hand slots straight to waiters, oldest first among the queues that may start one, so no
  // newcomer overtakes them. Usually one is handed out; more only when an endpoint's first
  // exchange may start beside a full pool.
  for (;;) {
    Queue* next = nullptr;
    for (auto& [key, candidate] : queues_) {
      if (candidate.waiting.empty() || !mayStart(candidate)) continue;
      if (next == nullptr || candidate.waiting.front()->arrival < next->waiting.front()->arrival) {
        next = &candidate;
      }
    }
    if (next == nullptr) break;
    Waiter* w = next->waiting.front();
    next->waiting.pop_front();
    start(*next);
    w->granted = true;
    w->cv.notify_one();
  }
  forgetIfIdle(q);
}

void ExchangeGate::forgetIfIdle(Queue* q) {
  if (q->running == 0 && q->waiting.empty()) queues_.erase(queues_.find(*q->key));
}

ExchangeGate& ProcessExchangeGate() {
  // Never freed: workers of a request still running while the process exits hold slots.
  static ExchangeGate* const gate = [] {
    rlimit limit{};
    std::uint64_t descriptors = 1024;  // the usual soft limit, should the call fail
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      descriptors = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
    }
    const std::size_t perProcess = ProcessExchangeLimit(descriptors);
    return new ExchangeGate(perProcess, std::min(kMaxExchangesPerEndpoint, perProcess));
  }();
  return *gate;
}

}  // namespace tarnvik::plugin
