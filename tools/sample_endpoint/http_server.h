// A small HTTP/1.1 server for the sample endpoint: one thread per connection, keep-alive,
// request bodies by Content-Length, and a response writer that can also misbehave on purpose
// (cut an answer short, break its chunk framing, stall).
//
// Written over plain sockets rather than a library because the echo answer must report the
// request's header lines exactly as they arrived, in order, which a parsed header map loses.
//
// `Serve` runs the handler on connection threads at once; the handler must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/records/result.h"

namespace tarnvik::sample {

struct HttpRequest {
  std::string method;
  std::string target;                                        // as in the request line
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::uint64_t connection = 0;  // numbers the connections since start, from 1

  // Path part of `target` (before "?").
  [[nodiscard]] std::string_view path() const;
  // Value of the query parameter `name` of `target`, percent-decoded; "" when absent.
  [[nodiscard]] std::string query(std::string_view name) const;
};

// Writes one answer on a connection. Each call returns false once the client has gone.
class ResponseWriter {
 public:
  explicit ResponseWriter(int fd) : fd_(fd) {}

  // A complete answer with a Content-Length. `extraHeaders` are whole header lines, each
  // ending in CRLF.
  bool SendFixed(int status, std::string_view contentType, std::string_view body,
                 std::string_view extraHeaders = "");
  // Status line and headers of an answer in chunked transfer encoding.
  bool StartChunked(int status, std::string_view contentType);
  // Each non-empty piece as one HTTP chunk.
  bool SendChunks(std::span<const std::string_view> pieces);
  bool SendChunk(std::string_view piece) { return SendChunks({&piece, 1}); }
  // The terminating zero-length chunk.
  bool FinishChunked();
  // Bytes as they are, no framing.
  bool SendRaw(std::string_view bytes);

  // Closes the connection after this answer, whatever state the answer is in.
  void CloseAfter() { closeAfter_ = true; }
  [[nodiscard]] bool closeAfter() const { return closeAfter_; }

  // Waits up to `millis` for the client to go away; true when it has.
  bool WaitForClientGone(int millis);

 private:
  int fd_;
  bool closeAfter_ = false;
};

using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;

class HttpServer {
 public:
  // Binds to `host`:`port` (0 picks a free port). Returns the port, or why it cannot listen.
  [[nodiscard]] Result<int> Bind(const std::string& host, int port);
  // Accepts connections for ever, serving each on a thread of its own.
  [[noreturn]] void Serve(Handler handler);

 private:
  int listenFd_ = -1;
};

// Connections being served right now, the one asking included.
[[nodiscard]] std::int64_t OpenConnections();

// "%41b" -> "Ab"; "+" stays "+". Malformed escapes are kept as they are.
[[nodiscard]] std::string PercentDecode(std::string_view text);

}  // namespace tarnvik::sample
