// A call's cancellation as the data source sees it.
//
// The data source polls `Cancelled()` before every read of an endpoint's answer, thousands of
// times per large query and from several worker threads at once. Asking gRPC is costly on the
// synchronous server: each `ServerContext::IsCancelled` plucks the call's completion queue
// (locks and futex wake-ups). So the answer is kept in an atomic and gRPC is asked at most
// once per `kAskInterval` (in practice once per tick of the coarse monotonic clock, a few
// ms), by one thread at a time; every other poll is an atomic load and a vDSO clock read. A
// cancellation is therefore seen a few milliseconds later than it would be by asking every
// time. Once seen, it stays.
//
// While one thread asks, the others (and any re-entry from code the ask runs, such as the
// server's interceptors) get the cached answer instead of asking again, so an ask never
// recurses into itself.
//
// Thread-safe: poll from any thread. Borrows the server context, which lives until the
// handler returns; poll only while the handler runs.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "host/records/context.h"

namespace tarnvik::protocol {

class CallContext final : public Context {
 public:
  static constexpr std::chrono::milliseconds kAskInterval{2};

  explicit CallContext(const grpc::ServerContext& call);
  // Asks `ask` instead of a server context (`ask` must be callable from any thread).
  CallContext(std::function<bool()> ask, std::chrono::nanoseconds interval);

  [[nodiscard]] bool Cancelled() const override;

 private:
  const std::function<bool()> ask_;
  const std::int64_t intervalNanos_;
  mutable std::atomic<bool> cancelled_{false};
  mutable std::atomic<std::int64_t> nextAskNanos_{0};  // coarse monotonic clock
  mutable std::atomic<bool> asking_{false};
};

}  // namespace tarnvik::protocol
