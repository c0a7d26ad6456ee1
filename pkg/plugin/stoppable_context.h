// A context that its owner can cancel on top of its parent's cancellation: the exchange
// stops the transfer through it once the reader has what it needs, even from a transfer that
// has stalled, without cancelling the call the parent belongs to.
//
// Borrows `parent`, which must outlive it. Thread-safe: `Stop` and `Cancelled` may be called
// from any thread.
#pragma once

#include <atomic>

#include "host/records/context.h"

namespace tarnvik::plugin {

class StoppableContext final : public Context {
 public:
  explicit StoppableContext(const Context& parent) : parent_(parent) {}
  void Stop() { stopped_.store(true, std::memory_order_release); }
  [[nodiscard]] bool Cancelled() const override {
    return stopped_.load(std::memory_order_acquire) || parent_.Cancelled();
  }

 private:
  const Context& parent_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tarnvik::plugin
