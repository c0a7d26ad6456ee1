// A canned endpoint for tests of the data source: each post gets a scripted answer (a status
// and a body served in pieces of a chosen size, or a failure, or a stall until the post's
// context is cancelled), and every request is kept for the test to look at. No production
// target links it.
//
// Thread-safe: the data source's workers post at once. The bodies it hands out are read by one
// reader each, as any `ByteSource`.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/records/context.h"
#include "host/records/result.h"
#include "pkg/plugin/seams/endpoint.h"

namespace tarnvik::testing {

using plugin::ByteSource;
using plugin::Endpoint;
using plugin::EndpointRequest;
using plugin::EndpointResponse;

// What a post's context being cancelled does to the fake, as to the HTTP client: a waiting post
// or read fails with this text.
inline constexpr const char* kFakeCanceled = "context canceled";

struct CannedAnswer {
  int status = 200;
  std::string body = {};
  std::size_t piece = 65536;  // the most bytes one read returns
  // The post fails with this instead of answering (its kind tells create from send failures).
  std::optional<Error> postFailure = std::nullopt;
  // The post waits until its context is cancelled, then fails with kFakeCanceled.
  bool stallBeforeAnswer = false;
  // Once the body is served, the next read fails with this text instead of ending the body
  // (an answer cut off or broken in transit).
  std::optional<std::string> readFailure = std::nullopt;
  // Once the body is served, reads wait until the context is cancelled, then fail with
  // kFakeCanceled.
  bool stallAfterBody = false;
};

class FakeEndpoint final : public Endpoint {
 public:
  // `answer` goes to every request that `AnswerSql` names no answer for.
  explicit FakeEndpoint(CannedAnswer answer = {}) : fallback_(std::move(answer)) {}

  // Answers a request whose body is exactly `sql` with `answer`.
  void AnswerSql(std::string sql, CannedAnswer answer);

  [[nodiscard]] Result<EndpointResponse> Post(const Context& ctx,
                                              const EndpointRequest& request) override;

  // Every request posted so far, in the order they came.
  [[nodiscard]] std::vector<EndpointRequest> Requests() const;
  // Bodies handed out and not yet destroyed.
  [[nodiscard]] int OpenBodies() const { return openBodies_.load(); }

 private:
  mutable std::mutex mu_;
  CannedAnswer fallback_;                      // guarded by mu_
  std::map<std::string, CannedAnswer> bySql_;  // guarded by mu_
  std::vector<EndpointRequest> requests_;      // guarded by mu_
  std::atomic<int> openBodies_{0};
};

}  // namespace tarnvik::testing
