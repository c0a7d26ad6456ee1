// One request in flight on a multi handle of its own, and the pull reader of its body. Multi
// handles are kept for later transfers when one ends (a few, process-wide); easy handles are
// never reused, so nothing a request set (headers, credentials, redirects) outlives it.
//
// The transfer runs only while someone waits on it: `AwaitHeaders` drives it until the
// answer's headers are in, and each `Read` drives it until bytes are there. Bytes received
// while a `Read` waits go straight from curl's receive buffer into the reader's memory; only
// what does not fit there is kept, at most about `kPauseAt` bytes, after which the transfer
// pauses, so a slow reader holds back the server instead of growing a buffer. The body comes
// as it was sent: undoing a content coding is the gzip stage's job (gzip_source.h). Destroying
// the transfer ends it;
// curl keeps the connection for reuse only when the answer was read to its end. A pooled
// connection that the pool finds unusable when curl hands it over (see transport.h) is
// given up before anything is sent, and the request runs again on a new connection.
//
// Two bounds curl has no option for are kept here: the answer's header block may hold at
// most `kMaxHeaderBytes` (libcurl 7.88 refuses blocks over 300 KiB on its own, "Too large
// response headers", so today its stricter limit is the one met first; a single line over
// `kMaxHeaderLineBytes` fails too, reported naming that limit where curl says "Out of
// memory"), and over TLS a new connection gets `kTlsHandshakeLimit` from the end of its TCP connect
// until TLS is established (through a CONNECT proxy that span also holds the proxy's answer to
// CONNECT). curl reports no TCP connect time before TLS is up, so the transfer watches the sockets
// it opens and starts the clock when one is connected.
//
// Borrows `ctx`, which must outlive the transfer. Not thread-safe: one thread drives it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/records/context.h"
#include "host/records/result.h"
#include "pkg/plugin/http/internal/connection_registry.h"
#include "pkg/plugin/http/internal/transport.h"
#include "pkg/plugin/seams/byte_source.h"

namespace tarnvik::plugin::http_internal {

// The cause text of a request given up because its context was cancelled.
inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kTlsHandshakeTimeout = "TLS handshake timeout";
inline constexpr std::size_t kMaxHeaderBytes = 10 << 20;
// libcurl's own limit for one header line, the line end included (CURL_MAX_HTTP_HEADER).
inline constexpr std::size_t kMaxHeaderLineBytes = 100 * 1024;
inline constexpr std::chrono::milliseconds kTlsHandshakeLimit{10'000};

// Multi handles made so far in the process (kept ones are handed out again), for tests.
[[nodiscard]] std::size_t MultiHandlesMade();

// Where a transfer goes, for the bounds and pool records it keeps.
struct TransferTarget {
  bool tls = false;     // https: the TLS handshake is bounded
  std::string poolKey;  // see IdleConnectionsTo
};

class Transfer final : public ByteSource {
 public:
  // Bytes kept before the transfer pauses until the reader catches up.
  static constexpr std::size_t kPauseAt = 224 * 1024;
  // A receive that finds room is then taken whole: pausing inside one would make curl set its
  // rest aside and copy it again at every pause.
  static_assert(static_cast<std::size_t>(kReceiveBufferBytes) < kPauseAt,
                "one receive must fit under the pause point");

  Transfer(const Context& ctx, TransferTarget target);
  ~Transfer() override;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when curl could not allocate its handles; nothing else may be called then.
  [[nodiscard]] bool ok() const { return easy_ != nullptr && multi_ != nullptr; }
  // Why the handles could not be made: "out of memory", or the system's text when the
  // process ran out of file descriptors.
  [[nodiscard]] std::string SetupFailure() const;
  // For the caller to set the request's URL, headers and client settings before
  // `AwaitHeaders`. Owned by the transfer.
  [[nodiscard]] CURL* easy() const { return easy_; }

  // Sends a POST with `body`; the transfer keeps its own copy, so the caller's request may go
  // away before the answer is read.
  void SetBody(std::string body);
  // Sends a GET without a body instead.
  void SetGet();
  // Takes ownership of `headers` (may be null) and sends them.
  void SetHeaders(curl_slist* headers);
  // Sends "Accept-Encoding: gzip" and leaves the answer's bytes encoded, for the gzip stage
  // to undo only as fast as the reader takes them; curl's own decoding would inflate a whole
  // receive buffer at once, far past any bound, when the reader is behind.
  void AcceptGzip();

  // Starts the transfer and drives it until the final answer's status line and headers have
  // arrived. Returns the status, or the cause of the failure ("context canceled" when `ctx`
  // was cancelled, else curl's description).
  [[nodiscard]] Result<int> AwaitHeaders();

  // Body bytes, pulled from the connection as needed. Fails with "context canceled" once
  // `ctx` is cancelled, or with curl's description of a broken transfer (a cut-off or
  // malformed body). A failure is final: later reads repeat it.
  Result<std::size_t> Read(char* dst, std::size_t max) override;
  // A round of curl's work brings what the socket holds, often more than the reader had room
  // for; that rest is handed over here as it was kept, without a copy.
  bool TakeHeld(std::string& block) override;

  // The largest buffer the body ever needed, in bytes.
  [[nodiscard]] std::size_t peakBuffered() const { return peakBuffered_; }

  // The final answer's "Content-Encoding", lower case; "" without one.
  [[nodiscard]] const std::string& contentEncoding() const { return contentEncoding_; }

  // The first "Location" header of the final answer, if it had one.
  [[nodiscard]] const std::optional<std::string>& location() const { return location_; }

  // Reads and drops the body when it ends within `limit` bytes, so that a small answer that is
  // not wanted (a redirect's) still leaves its connection reusable. True when it ended.
  bool DiscardSmallBody(std::size_t limit);

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onPreRequest(void* self, char* remoteIp, char* localIp, int remotePort, int localPort);

  // One round of curl's work without waiting; notes the end of the transfer.
  void step();
  // Waits up to the poll interval for socket activity, so cancellation is seen in time.
  void waitForActivity();
  // Fails the transfer when a TLS handshake has run past its bound.
  void checkHandshake();
  // Ends the transfer with `cause`, which failure texts then name.
  void abort(std::string cause);
  [[nodiscard]] std::string failureCause() const;

  // Where a `Read` stands, decided afresh at each turn of its loop.
  enum class ReadState {
    kFailed,     // a read has failed; every later one repeats it
    kCancelled,  // the context was cancelled
    kBuffered,   // received bytes wait in `held_`
    kEnded,      // the body ended cleanly and every byte has been read
    kBroken,     // the transfer ended with a failure
    kPaused,     // paused with `held_` full; the reader has caught up
    kReceiving,  // nothing held: drive the transfer
  };
  [[nodiscard]] ReadState readState() const;
  // Hands out buffered bytes.
  std::size_t takeBuffered(char* dst, std::size_t max);
  // Drives the transfer once (unpausing it first when `resume`) with `dst` as the place for
  // what arrives; the count written there.
  std::size_t receiveInto(char* dst, std::size_t max, bool resume);
  // Keeps body bytes that found no reader waiting.
  void keep(const char* data, std::size_t n);

  const Context& ctx_;
  const TransferTarget target_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string requestBody_;
  char errorText_[CURL_ERROR_SIZE] = {};
  bool added_ = false;

  std::string ownFailure_;             // a cause of ours (a bound); wins over curl's text
  std::vector<curl_socket_t> opened_;  // sockets this transfer opened while connecting
  int socketFailure_ = 0;              // errno of a socket that could not be opened
  int setupFailure_ = 0;               // errno when the handles could not be made
  ConnectionTaken taken_;              // the connection curl handed us, as the pool knows it
  bool restartFresh_ = false;          // the pooled connection was stale: retry on a new one
  bool freshRetried_ = false;
  std::optional<std::chrono::steady_clock::time_point> handshakeDeadline_;
  bool handshakeDone_ = false;

  int lastStatus_ = 0;  // from the most recent status line (1xx answers come first)
  std::size_t headerBytes_ = 0;
  std::optional<std::string> location_;
  bool headersDone_ = false;  // the final answer's header block has ended
  bool done_ = false;         // curl reported the transfer finished
  CURLcode result_ = CURLE_OK;
  std::string readFailure_;  // set once a read has failed; reads then repeat it

  std::string contentEncoding_;  // of the final answer, lower case
  // A waiting reader's memory, while a `Read` drives the transfer: curl's bytes go there first.
  char* out_ = nullptr;
  std::size_t outRoom_ = 0;
  std::size_t outFilled_ = 0;
  // Body bytes received with no room left in the reader's memory; from `readPos_` on not yet
  // read.
  std::string held_;
  std::size_t readPos_ = 0;
  bool paused_ = false;
  std::size_t peakBuffered_ = 0;
};

}  // namespace tarnvik::plugin::http_internal
