// A bound on the endpoint exchanges that run at once, kept per endpoint and for the process.
//
// Each query still runs in a worker of its own, but a worker starts only once it holds a
// slot, and keeps it until its exchange is over (the answer read and its frames built). A
// request with thousands of queries therefore queues them instead of opening thousands of
// threads, sockets and descriptors at the same moment.
//
// Endpoints. Each endpoint has a queue of its own. Its key is the address the exchange posts
// to (`Config::url`: scheme, host, port, path and database), not the data source instance:
// two data sources with one address reach the same server and database and share its fate,
// and separate queues would only let them load it twice over; a host alone would be too
// coarse, as a proxy or one server with many databases can stall one path or database while
// the others answer.
//
// The rules:
// - At most `perEndpoint` exchanges with one endpoint run at once.
// - At most `perProcess` exchanges run at once in all, except that an endpoint with no
//   exchange running may always start one. So exchanges with other endpoints, however many
//   are stalled, never hold up a query to a healthy endpoint: it always has one exchange
//   running while it has queries waiting. Threads and descriptors stay bounded by
//   `perProcess` plus the number of endpoints (the configured data sources, at most).
// - Waiters for one endpoint are served in arrival order. The data source asks for one slot
//   at a time per call, so a call of 10,000 queries and a later call of one take turns.
// - A slot of the process-wide pool that comes free goes to the oldest waiter of any
//   endpoint that may take one.
// A waiter gives up as soon as its context is cancelled.
//
// Thread-safe. A `Slot` is movable and may be released on another thread than the one that
// acquired it; the gate must outlive its slots.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/records/context.h"

namespace tarnvik::plugin {

// The process-wide bound for a soft descriptor limit of `descriptors` (RLIMIT_NOFILE):
// (descriptors - 256) / 4, at least 8 and at most 512. One exchange holds a socket, curl's
// wake-up socket pair and, while a name resolves, the resolver's one: 4 descriptors at most
// (about 2.5 on average, measured with 64 at once in gate_bench). The 256 kept aside cover the
// connection pool's idle sockets (100 at most), gRPC's and the log's, and the endpoints' own
// exchanges beyond the pool. The ceiling bounds threads: an exchange holds a worker and, for a
// large answer, a read-ahead thread. A limit of 1,024 gives 192.
[[nodiscard]] std::size_t ProcessExchangeLimit(std::uint64_t descriptors);

// Exchanges at once with one endpoint: 64 keep an endpoint and the frame builders busy; more
// only adds waiting.
inline constexpr std::size_t kMaxExchangesPerEndpoint = 64;

class ExchangeGate {
  struct Queue;

 public:
  class Slot {
   public:
    Slot(Slot&& other) noexcept : gate_(other.gate_), queue_(other.queue_) {
      other.gate_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ExchangeGate;
    Slot(ExchangeGate* gate, Queue* queue) : gate_(gate), queue_(queue) {}
    ExchangeGate* gate_;
    Queue* queue_;
  };

  // Requires 1 <= perEndpoint <= perProcess.
  ExchangeGate(std::size_t perProcess, std::size_t perEndpoint)
      : perProcess_(perProcess), perEndpoint_(perEndpoint) {}
  ExchangeGate(const ExchangeGate&) = delete;
  ExchangeGate& operator=(const ExchangeGate&) = delete;

  // Waits for a slot for an exchange with `endpoint`, by the rules above. Nullopt once `ctx`
  // is cancelled before one was free (checked at least every 50 ms).
  [[nodiscard]] std::optional<Slot> Acquire(const Context& ctx, std::string_view endpoint);

  // Callers waiting right now, for tests.
  [[nodiscard]] std::size_t Waiting();

 private:
  struct Waiter {
    std::uint64_t arrival = 0;
    bool granted = false;
    std::condition_variable cv;
  };
  struct Queue {
    const std::string* key = nullptr;  // its own key in queues_
    std::size_t running = 0;
    std::deque<Waiter*> waiting;  // oldest first
  };

  bool mayStart(const Queue& q) const;
  void start(Queue& q);
  void release(Queue* q);
  void forgetIfIdle(Queue* q);

  const std::size_t perProcess_;
  const std::size_t perEndpoint_;
  std::mutex mu_;
  // Everything below is guarded by mu_. A queue lives while it has exchanges or waiters.
  std::map<std::string, Queue, std::less<>> queues_;
  std::size_t running_ = 0;
  std::uint64_t arrivals_ = 0;
};

// The gate every data request of the process goes through: ProcessExchangeLimit of the
// descriptor limit when first used, kMaxExchangesPerEndpoint (or fewer, if the process-wide
// bound is smaller) per endpoint.
[[nodiscard]] ExchangeGate& ProcessExchangeGate();

}  // namespace tarnvik::plugin
