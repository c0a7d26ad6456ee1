/*
 * A small blocking HTTP/1.1 server with one detached thread per connection. Bind opens the
 * listening socket, then Serve accepts without end; each thread reads a request, hands it to the
 * handler with a ResponseWriter on the same socket, and repeats until either side wants to close.
 * Bytes read past one request stay in the connection's buffer for the next. The threads share the
 * handler and an atomic count of open connections, so the handler must bear concurrent calls.
 */
#include "tools/sample_endpoint/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace tarnvik::sample {
namespace {

constexpr std::size_t kMaxHead = 16u << 20;
constexpr std::size_t kMaxBody = 256u << 20;
// A kept-alive connection with no new request for this long is closed.
constexpr int kIdleMillis = 60'000;

// The default covers the statuses that scripts choose freely; clients go by the number, so a
// generic phrase is enough.
std::string_view reasonOf(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Sends every byte of `iov`, resuming after partial writes.
bool sendAll(int fd, iovec* iov, std::size_t count) {
  // Changes the caller's array: finished entries are skipped and a partly sent one is moved
  // forward. With entries of 5 and 10 bytes and 8 sent, the first is dropped and the second
  // continues at offset 3 with 7 bytes left.
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    // Linux refuses a message of more than 1024 entries, so longer lists go out in several calls.
    msg.msg_iovlen = std::min<std::size_t>(count, 1024);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole process.
    const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    // The >= also steps over empty entries when nothing is left to count, so an empty body cannot
    // keep the loop going.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool sendText(int fd, std::string_view text) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  return sendAll(fd, &iov, 1);
}

// Reads more bytes into `in`; false on end of stream, error or idle time-out.
bool receiveMore(int fd, std::string& in) {
  pollfd p{fd, POLLIN, 0};
  // The wait applies to each read, not to the whole request: a client that keeps sending a little
  // within every minute is not timed out.
  if (poll(&p, 1, kIdleMillis) <= 0) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// kRequest means req is filled; kGone means the connection ended, failed or went idle; kRejected
// means an error answer was already tried. The connection goes on only after kRequest.
enum class ReadOutcome { kRequest, kGone, kRejected };

// Reads the next request from `fd` into `req`, keeping bytes that follow it in `in`.
ReadOutcome readRequest(int fd, std::string& in, HttpRequest& req) {
  std::size_t headEnd;
  // Looks in the buffer before reading, since a pipelined request may already be there in full.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead) {
      sendText(fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n");
      return ReadOutcome::kRejected;
    }
    if (!receiveMore(fd, in)) return ReadOutcome::kGone;
  }
  // A view into the buffer: the head must be parsed completely before the body is read, because
  // appending to the buffer can move its bytes.
  const std::string_view head = std::string_view(in).substr(0, headEnd);
  auto reject = [&](int status, std::string_view text) {
    std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) +
        "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
    answer += text;
    sendText(fd, answer);
    return ReadOutcome::kRejected;
  };

  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t sp1 = requestLine.find(' ');
  // The method ends at the first space and the version starts after the last, so spaces in between
  // belong to the target. If both are the same space, a part is missing.
  const std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return reject(400, "bad request line");
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = requestLine.substr(sp2 + 1);

  std::optional<std::size_t> contentLength;
  bool expectContinue = false;
  // lineEnd is the line break before the next header. The head excludes its closing blank line, so
  // the last header finds no further break and ends the loop; a request without headers never
  // enters it.
  while (lineEnd != std::string_view::npos) {
    const std::size_t begin = lineEnd + 2;
    lineEnd = head.find("\r\n", begin);
    const std::string_view line = head.substr(
        begin, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - begin);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return reject(400, "header line without a colon");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    req.headers.emplace_back(name, value);
    if (equalsIgnoringCase(name, "Content-Length")) {
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value, so signs, trailing text and overflow are refused. A
      // repeated header passes only with the same number, since two lengths would leave the end of
      // the body open.
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
          (contentLength && *contentLength != n)) {
        return reject(400, "bad Content-Length");
      }
      contentLength = n;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      // Refused because the length would then be unknown here, and body bytes would be taken for
      // the next request.
      return reject(501, "request bodies in transfer encodings are not supported");
    } else if (equalsIgnoringCase(name, "Expect") && equalsIgnoringCase(value, "100-continue")) {
      expectContinue = true;
    }
  }

  const std::size_t bodyStart = headEnd + 4;
  const std::size_t length = contentLength.value_or(0);
  // Checked before length is added to bodyStart below, so those sums cannot overflow.
  if (length > kMaxBody) return reject(413, "request body too large");
  // A client that sent the body without waiting needs no interim answer; one that waits would
  // otherwise hold it back.
  if (expectContinue && in.size() < bodyStart + length) {
    if (!sendText(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::kGone;
  }
  while (in.size() < bodyStart + length) {
    if (!receiveMore(fd, in)) return ReadOutcome::kGone;
  }
  req.body = in.substr(bodyStart, length);
  // Removes just this request, so that the next call starts at the first byte after it.
  in.erase(0, bodyStart + length);
  return ReadOutcome::kRequest;
}

std::atomic<std::int64_t> openConnections{0};

void serveConnection(int fd, std::uint64_t id, const Handler& handler) {
  openConnections.fetch_add(1);
  // Lives as long as the connection, not the request, so that pipelined bytes survive from one
  // round to the next.
  std::string in;
  for (;;) {
    HttpRequest req;
    if (readRequest(fd, in, req) != ReadOutcome::kRequest) break;
    req.connection = id;
    // A new writer for each request, so a close asked for through it concerns this answer's
    // connection only.
    ResponseWriter writer(fd);
    handler(req, writer);
    const bool clientCloses = std::ranges::any_of(req.headers, [](const auto& h) {
      return equalsIgnoringCase(h.first, "Connection") && equalsIgnoringCase(h.second, "close");
    });
    if (writer.closeAfter() || clientCloses) break;
  }
  close(fd);
  // Lowered after the close, so a connection is counted until its descriptor has been released.
  openConnections.fetch_sub(1);
}

}  // namespace

std::int64_t OpenConnections() { return openConnections.load(); }

std::string_view HttpRequest::path() const {
  // Without a "?" find gives npos, and the whole target is the path. It is returned still encoded.
  return std::string_view(target).substr(0, target.find('?'));
}

// The first pair with this name wins. Names and values are decoded after the split, so an encoded
// "&" or "=" stays part of its value. A missing name and an empty value both give "".
std::string HttpRequest::query(std::string_view name) const {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

// Decodes only complete escapes and copies anything else as it stands: "%41" becomes "A", while
// "%4" and "%zz" stay unchanged. A "+" is not turned into a space.
std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Each line in extraHeaders must bring its own line break, because the blank line that ends the
// head follows directly. The head and the body go out together without copying the body.
bool ResponseWriter::SendFixed(int status, std::string_view contentType, std::string_view body,
                               std::string_view extraHeaders) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) +
                     "\r\nContent-Type: " + std::string(contentType) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                     std::string(extraHeaders) + "\r\n";
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  return sendAll(fd_, iov, 2);
}

bool ResponseWriter::StartChunked(int status, std::string_view contentType) {
  return sendText(fd_, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) +
                           "\r\nContent-Type: " + std::string(contentType) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n");
}

bool ResponseWriter::SendChunks(std::span<const std::string_view> pieces) {
  static char crlf[] = "\r\n";
  // The size lines are completed before any iovec points at them; adding to the vector later could
  // move the strings and leave those pointers dangling.
  std::vector<std::string> sizes;
  sizes.reserve(pieces.size());
  std::vector<iovec> iov;
  iov.reserve(pieces.size() * 3);
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;  // an empty chunk would end the answer
    char hex[24];
    // Chunk sizes are hexadecimal: a piece of 300 bytes gets the line "12c".
    const auto end = std::to_chars(hex, hex + sizeof hex, piece.size(), 16).ptr;
    sizes.emplace_back(hex, end);
    sizes.back() += "\r\n";
  }
  // Counts only pieces that are not empty, in step with the first loop; both must skip the same
  // ones, or sizes and data would no longer match.
  std::size_t s = 0;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    iov.push_back({sizes[s].data(), sizes[s].size()});
    ++s;
    iov.push_back({const_cast<char*>(piece.data()), piece.size()});
    iov.push_back({crlf, 2});
  }
  return sendAll(fd_, iov.data(), iov.size());
}

// The chunk of size zero ends the body; without it the client goes on waiting on a kept-alive
// connection.
bool ResponseWriter::FinishChunked() { return sendText(fd_, "0\r\n\r\n"); }

bool ResponseWriter::SendRaw(std::string_view bytes) { return sendText(fd_, bytes); }

bool ResponseWriter::WaitForClientGone(int millis) {
  // Asks only for the hang-up, so request bytes waiting to be read do not cut the wait short. A
  // client that has shut down just its sending side counts as gone too.
  pollfd p{fd_, POLLRDHUP, 0};
  const int ready = poll(&p, 1, millis);
  if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  if (ready == 0) return false;
  // Readable data without a hang-up: the client is still there.
  return false;
}

Result<int> HttpServer::Bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Accepts numeric addresses only, so no name lookup can delay or change what is bound; a host
  // name is an error.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      rc != 0) {
    return Fail("address " + host + ": " + gai_strerror(rc));
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  // Lets a restarted server take the same port while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 512) != 0) {
    // The text is made before the cleanup below, which could overwrite errno.
    std::string error =
        "listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    freeaddrinfo(found);
    if (fd >= 0) close(fd);
    return Fail(std::move(error));
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // With port 0 the system chooses a free port; asking the socket is how the caller learns which.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  listenFd_ = fd;
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// Never returns, which keeps handler alive for the detached threads that hold a reference to it.
// Connection ids start at 1 and are not reused, so requests with the same id came over the same
// connection.
void HttpServer::Serve(Handler handler) {
  std::uint64_t next = 0;
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or interrupted: let running connections finish some work.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Answers are written in few, large pieces; waiting to coalesce them only adds latency.
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread(serveConnection, fd, ++next, std::cref(handler)).detach();
  }
}

}  // namespace tarnvik::sample
