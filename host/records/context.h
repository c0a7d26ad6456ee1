// Cancellation of one call, as seen by the code that serves it.
//
// The host gives every call a `Context`; long waits (the endpoint exchange above all) poll
// `Cancelled()` often enough to give up within a fraction of a second. Implementations must
// be safe to poll from any thread.
#pragma once

#include <atomic>

namespace tarnvik {

class Context {
 public:
  virtual ~Context() = default;
  [[nodiscard]] virtual bool Cancelled() const = 0;
};

// A context that is cancelled by hand; also serves as the never-cancelled background context.
// Thread-safe.
class CancelSource final : public Context {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  [[nodiscard]] bool Cancelled() const override {
    return cancelled_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace tarnvik
