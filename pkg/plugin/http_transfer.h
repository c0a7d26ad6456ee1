// One POST in flight on a multi handle of its own, and the pull reader of its body.
//
// The transfer runs only while someone waits on it: `AwaitHeaders` drives it until the
// answer's headers are in, and each `Read` drives it until bytes are there. The write
// callback keeps at most about `kPauseAt` bytes and then pauses the transfer, so a slow
// reader holds back the server instead of growing a buffer. Destroying the transfer ends it;
// curl keeps the connection for reuse only when the answer was read to its end.
//
// Borrows `ctx`, which must outlive the transfer. Not thread-safe: one thread drives it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <expected>
#include <string>

#include "host/records/context.h"
#include "pkg/plugin/byte_source.h"

namespace tarnvik::plugin::http_internal {

// The cause text of a request given up because its context was cancelled.
inline constexpr const char* kCanceled = "context canceled";

class Transfer final : public ByteSource {
 public:
  // Bytes kept before the transfer pauses until the reader catches up.
  static constexpr std::size_t kPauseAt = 64 * 1024;

  explicit Transfer(const Context& ctx);
  ~Transfer() override;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when curl could not allocate its handles; nothing else may be called then.
  [[nodiscard]] bool ok() const { return easy_ != nullptr && multi_ != nullptr; }
  // For the caller to set the request's URL, headers and client settings before
  // `AwaitHeaders`. Owned by the transfer.
  [[nodiscard]] CURL* easy() const { return easy_; }

  // Sends `body` as the POST body; the transfer keeps its own copy, so the caller's request
  // may go away before the answer is read.
  void SetBody(std::string body);
  // Takes ownership of `headers` (may be null) and sends them.
  void SetHeaders(curl_slist* headers);

  // Starts the transfer and drives it until the final answer's status line and headers have
  // arrived. Returns the status, or the cause of the failure ("context canceled" when `ctx`
  // was cancelled, else curl's description).
  [[nodiscard]] std::expected<int, std::string> AwaitHeaders();

  // Body bytes, pulled from the connection as needed. Fails with "context canceled" once
  // `ctx` is cancelled, or with curl's description of a broken transfer (a cut-off or
  // malformed body). A failure is final: later reads repeat it.
  Result<std::size_t> Read(char* dst, std::size_t max) override;

  // The largest buffer the body ever needed, in bytes.
  [[nodiscard]] std::size_t peakBuffered() const { return peakBuffered_; }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);

  // One round of curl's work without waiting; notes the end of the transfer.
  void step();
  // Waits up to the poll interval for socket activity, so cancellation is seen in time.
  void waitForActivity();
  [[nodiscard]] std::string failureCause() const;

  const Context& ctx_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string requestBody_;
  char errorText_[CURL_ERROR_SIZE] = {};
  bool added_ = false;

  int lastStatus_ = 0;        // from the most recent status line (1xx answers come first)
  bool headersDone_ = false;  // the final answer's header block has ended
  bool done_ = false;         // curl reported the transfer finished
  CURLcode result_ = CURLE_OK;
  std::string readFailure_;  // set once a read has failed; reads then repeat it

  std::string buffer_;  // body bytes received, not yet read, from `readPos_` on
  std::size_t readPos_ = 0;
  bool paused_ = false;
  std::size_t peakBuffered_ = 0;
};

}  // namespace tarnvik::plugin::http_internal
