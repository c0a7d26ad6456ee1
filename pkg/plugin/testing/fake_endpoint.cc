/*
 * Scripted answers are looked up by exact request body, copied out under the mutex, and then
 * played back without it. A post either fails, stalls until its context is cancelled, or returns a
 * status with a body that owns its copy of the script. That body counts itself in the endpoint's
 * open-body counter from construction to destruction, so the endpoint must outlive it.
 */
#include "pkg/plugin/testing/fake_endpoint.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace tarnvik::testing {
namespace {

// A stall that nobody cancels would hang the test; it gives up after this long instead, with
// a failure no case expects.
constexpr auto kStallLimit = std::chrono::seconds(60);

// Waits until `ctx` is cancelled. False when the limit passed first.
bool awaitCancel(const Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
  while (!ctx.Cancelled()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Error stalledTooLong() { return Error("fake endpoint: stalled without being cancelled"); }

class CannedBody final : public ByteSource {
 public:
  CannedBody(const Context& ctx, CannedAnswer answer, std::atomic<int>& open)
      : ctx_(ctx), answer_(std::move(answer)), open_(open) {
    ++open_;
  }
  ~CannedBody() override { --open_; }

  Result<std::size_t> Read(char* dst, std::size_t max) override {
    // Checked before the data, so cancelling mid-body drops the bytes not yet served.
    if (ctx_.Cancelled()) return Fail(kFakeCanceled);
    if (pos_ < answer_.body.size()) {
      const std::size_t n =
          std::min({max, std::max<std::size_t>(answer_.piece, 1), answer_.body.size() - pos_});
      std::memcpy(dst, answer_.body.data() + pos_, n);
      pos_ += n;
      return n;
    }
    // Takes precedence over `stallAfterBody` when both are set.
    if (answer_.readFailure) return Fail(*answer_.readFailure);
    if (answer_.stallAfterBody) {
      if (!awaitCancel(ctx_)) return std::unexpected(stalledTooLong());
      return Fail(kFakeCanceled);
    }
    return 0;
  }

 private:
  // Held by reference, so the post's context must live as long as the body.
  const Context& ctx_;
  const CannedAnswer answer_;
  std::atomic<int>& open_;
  std::size_t pos_ = 0;
};

}  // namespace

void FakeEndpoint::AnswerSql(std::string sql, CannedAnswer answer) {
  const std::lock_guard lock(mu_);
  bySql_.insert_or_assign(std::move(sql), std::move(answer));
}

Result<EndpointResponse> FakeEndpoint::Post(const Context& ctx, const EndpointRequest& request) {
  CannedAnswer answer;
  {
    const std::lock_guard lock(mu_);
    // Recorded before the outcome is chosen, so failed and stalled posts are listed too.
    requests_.push_back(request);
    const auto it = bySql_.find(request.body);
    // A copy, so a stall below holds no lock and other posts go on.
    answer = it != bySql_.end() ? it->second : fallback_;
  }
  if (answer.postFailure) return std::unexpected(*answer.postFailure);
  if (answer.stallBeforeAnswer) {
    if (!awaitCancel(ctx)) return std::unexpected(stalledTooLong());
    return Fail(kFakeCanceled);
  }
  const int status = answer.status;
  return EndpointResponse{status,
                          std::make_unique<CannedBody>(ctx, std::move(answer), openBodies_)};
}

std::vector<EndpointRequest> FakeEndpoint::Requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace tarnvik::testing
