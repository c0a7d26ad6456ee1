// A raw HTTP server on 127.0.0.1 for tests that need exact bytes on the wire (several gzip
// members, a broken trailer, a body cut off, a coding the request did not offer), which the
// sample endpoint would not send. It answers every request with the same bytes and closes
// the connection. Header-only; serves on a thread of its own, which the destructor joins.
// Construct and destroy on one thread; `url` may be called from any.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnvik::plugin::testing {

class OneAnswerServer {
 public:
  // Answers with `head` (the status line and header lines, each ended by CRLF, without the
  // blank line), a Content-Length of `length` (the body's size unless given) and `body`: a
  // shorter body is a cut answer. After each offset of `pauses` (ascending, into the body) the
  // server waits a little before sending on, so that the client has read what came before on
  // its own, apart from what follows.
  OneAnswerServer(std::string head, std::string body, std::optional<std::size_t> length = {},
                  std::vector<std::size_t> pauses = {})
      : answer_(std::move(head) +
                "Content-Length: " + std::to_string(length.value_or(body.size())) +
                "\r\nConnection: close\r\n\r\n" + body),
        bodyStart_(answer_.size() - body.size()),
        pauses_(std::move(pauses)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  OneAnswerServer(const OneAnswerServer&) = delete;
  OneAnswerServer& operator=(const OneAnswerServer&) = delete;

  // False when no port could be had; every request then fails to connect.
  [[nodiscard]] bool ok() const { return port_ > 0; }
  // "http://127.0.0.1:PORT": what a data source's URL setting would hold.
  [[nodiscard]] std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The SQL endpoint's address, as the data source builds it from `baseUrl`.
  [[nodiscard]] std::string url() const { return baseUrl() + "/api/v2/sql?chunked=true"; }

 private:
  void serve() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The request: its header block, then the body its Content-Length announces.
      std::string in;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
      }
      if (end != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        const std::size_t want = end + 4 + (at < end ? std::stoul(in.substr(at + 16)) : 0);
        while (in.size() < want) {
          const ssize_t got = recv(fd, buf, sizeof buf, 0);
          if (got <= 0) break;
          in.append(buf, static_cast<std::size_t>(got));
        }
        send(fd);
      }
      close(fd);
    }
  }

  void send(int fd) const {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::size_t sent = 0;
    for (std::size_t i = 0; i <= pauses_.size(); ++i) {
      const std::size_t upTo =
          i < pauses_.size() ? std::min(answer_.size(), bodyStart_ + pauses_[i]) : answer_.size();
      while (sent < upTo) {
        const ssize_t n = ::send(fd, answer_.data() + sent, upTo - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      if (i < pauses_.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const std::string answer_;
  const std::size_t bodyStart_;
  const std::vector<std::size_t> pauses_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarnvik::plugin::testing
