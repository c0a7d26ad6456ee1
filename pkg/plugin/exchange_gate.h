// A process-wide bound on the endpoint exchanges that run at once.
//
// Each query still runs in a worker of its own, but a worker starts only once it holds a
// slot, and keeps it until its exchange is over (the answer read and its frames built). A
// request with thousands of queries therefore queues them instead of opening thousands of
// threads, sockets and descriptors at the same moment; queries of all requests take their
// turn in arrival order. A waiter gives up as soon as its context is cancelled.
//
// Thread-safe. A `Slot` is movable and may be released on another thread than the one that
// acquired it; the gate must outlive its slots.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

#include "host/records/context.h"

namespace tarnvik::plugin {

// Exchanges at once in the process. One exchange holds a worker, a read-ahead thread (for a
// large answer), a socket, curl's wake-up socket pair (a few pairs are also kept between
// exchanges) and a 512 KiB receive buffer: 64 of them stay far below the common limit of 1,024
// descriptors and use at most about 130 threads, while 64 queries in flight already keep an
// endpoint and the frame builders busy; more at once only adds waiting.
inline constexpr std::size_t kMaxConcurrentExchanges = 64;

class ExchangeGate {
 public:
  class Slot {
   public:
    Slot(Slot&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ExchangeGate;
    explicit Slot(ExchangeGate* gate) : gate_(gate) {}
    ExchangeGate* gate_;
  };

  explicit ExchangeGate(std::size_t slots) : free_(slots) {}
  ExchangeGate(const ExchangeGate&) = delete;
  ExchangeGate& operator=(const ExchangeGate&) = delete;

  // Waits for a slot, first come first served. Nullopt once `ctx` is cancelled before one
  // was free (checked at least every 50 ms).
  [[nodiscard]] std::optional<Slot> Acquire(const Context& ctx);

  // Callers waiting right now, for tests.
  [[nodiscard]] std::size_t Waiting();

 private:
  void release();

  struct Waiter {
    bool granted = false;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t free_;           // guarded by mu_
  std::list<Waiter> waiters_;  // guarded by mu_; oldest first
};

// The gate every data request of the process goes through, with kMaxConcurrentExchanges
// slots.
[[nodiscard]] ExchangeGate& ProcessExchangeGate();

}  // namespace tarnvik::plugin
