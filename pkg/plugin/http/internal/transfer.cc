#include "pkg/plugin/http/internal/transfer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/plugin/http/internal/transport.h"

namespace tarnvik::plugin::http_internal {
namespace {

// Longest wait between two looks at the cancellation flag.
constexpr int kPollMillis = 100;

// "HTTP/1.1 200 OK" -> 200; 0 when the line is not a status line.
int statusOf(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// True when `line` is a header line named `name` (lower case), compared without regard to case.
bool isHeader(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != name[i]) return false;
  }
  return true;
}

// The value of a header line, without the surrounding blanks and line end.
std::string headerValue(std::string_view line) {
  line.remove_prefix(line.find(':') + 1);
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t begin = line.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return "";
  return std::string(line.substr(begin, line.find_last_not_of(kBlank) - begin + 1));
}

// Holds SIGPIPE back from this thread while curl works in it. The handles ask curl to leave
// signals alone (CURLOPT_NOSIGNAL), and curl then leaves SIGPIPE to us: closing a TLS
// connection whose socket is already shut (by the idle timer, or because it was found stale)
// writes the TLS close alert into it, and that write would raise SIGPIPE, which by default
// ends the process. A SIGPIPE raised meanwhile is taken off this thread before the mask is
// restored.
class HoldSigpipe {
 public:
  HoldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~HoldSigpipe() {
    if (sigismember(&before_, SIGPIPE) == 1) return;
    const timespec none{};
    while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  HoldSigpipe(const HoldSigpipe&) = delete;
  HoldSigpipe& operator=(const HoldSigpipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t before_{};
};

// Multi handles between transfers. Making one costs a socket pair for its wake-ups, hash
// tables and, on cleanup, a round of signal handling: more than a small answer's whole transfer.
// A multi handle of ours keeps no connection (every one lives in the shared pool) and, once its
// transfer's easy handle is removed, no transfer, message or timer either; what is kept is
// only what every transfer sets up alike. Each is used by one transfer at a time.
class SpareMultiHandles {
 public:
  // A spare multi handle, else a new one; null when curl could not make one, with `failure`
  // set to the errno when descriptors ran out.
  CURLM* Take(int& failure) {
    {
      const std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        CURLM* multi = spare_.back();
        spare_.pop_back();
        return multi;
      }
    }
    errno = 0;
    CURLM* multi = curl_multi_init();
    // The multi handle needs a socket pair of its own; with no descriptor to spare that is
    // what fails, and saying so beats a vague "out of memory".
    if (multi == nullptr) {
      if (errno == EMFILE || errno == ENFILE) failure = errno;
      return nullptr;
    }
    made_.fetch_add(1, std::memory_order_relaxed);
    // The connection cache is shared, but its size limit is read from whichever multi handle
    // returns a connection; without this each would allow only 4 (its own handle count times 4).
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
    // A transfer never shares an HTTP/2 connection with another one while that one runs: the
    // other transfer lives on another multi handle, driven by another thread.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    return multi;
  }

  // Keeps `multi`, which no easy handle may still be added to, or cleans it up when enough
  // are kept already.
  void GiveBack(CURLM* multi) {
    {
      const std::lock_guard lock(mu_);
      if (spare_.size() < kKept) {
        spare_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

  [[nodiscard]] std::size_t Made() const { return made_.load(std::memory_order_relaxed); }

 private:
  // Enough for the exchanges of a few requests at once; every spare holds two descriptors.
  static constexpr std::size_t kKept = 16;
  std::mutex mu_;
  std::vector<CURLM*> spare_;  // guarded by mu_
  std::atomic<std::size_t> made_{0};
};

SpareMultiHandles& spareMultiHandles() {
  // Never freed: transfers may still end on other threads while the process exits.
  static SpareMultiHandles* const spares = new SpareMultiHandles;
  return *spares;
}

}  // namespace

std::size_t MultiHandlesMade() { return spareMultiHandles().Made(); }

Transfer::Transfer(const Context& ctx, TransferTarget target)
    : ctx_(ctx), target_(std::move(target)), easy_(curl_easy_init()) {
  if (easy_ != nullptr) multi_ = spareMultiHandles().Take(setupFailure_);
  if (!ok()) return;
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::onPreRequest);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  // The answer to a proxy's CONNECT is the tunnel's business, not the endpoint's answer.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

Transfer::~Transfer() {
  // Removing an unfinished transfer closes its connection; a finished one has already gone
  // back to the shared pool.
  const HoldSigpipe hold;
  // A multi handle that still held the transfer could carry it into the next one.
  const bool removed = !added_ || curl_multi_remove_handle(multi_, easy_) == CURLM_OK;
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) {
    if (removed) {
      spareMultiHandles().GiveBack(multi_);
    } else {
      curl_multi_cleanup(multi_);
    }
  }
  curl_slist_free_all(headers_);
}

void Transfer::SetBody(std::string body) {
  requestBody_ = std::move(body);
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, requestBody_.data());
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(requestBody_.size()));
}

void Transfer::SetGet() {
  requestBody_.clear();
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
}

void Transfer::AcceptGzip() {
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  // curl sends the header; the bytes come to us as they were sent.
  curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
}

void Transfer::SetHeaders(curl_slist* headers) {
  curl_slist_free_all(headers_);
  headers_ = headers;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  t->headerBytes_ += line.size();
  if (t->headerBytes_ > kMaxHeaderBytes) {
    t->ownFailure_ =
        "server response headers exceeded " + std::to_string(kMaxHeaderBytes) + " bytes; aborted";
    return 0;  // curl ends the transfer
  }
  if (const int status = statusOf(line); status != 0) {
    t->lastStatus_ = status;
    t->location_.reset();  // a new answer begins (after a 100 Continue, say)
    t->contentEncoding_.clear();
  } else if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue) end with a blank line too; only a final one counts.
    if (t->lastStatus_ >= 200) t->headersDone_ = true;
  } else if (!t->location_ && isHeader(line, "location")) {
    t->location_ = headerValue(line);
  } else if (isHeader(line, "content-encoding")) {
    t->contentEncoding_ = headerValue(line);
    std::ranges::transform(t->contentEncoding_, t->contentEncoding_.begin(),
                           [](unsigned char c) { return std::tolower(c); });
  }
  return size * count;
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->headersDone_ = true;
  const std::size_t n = size * count;
  if (t->held_.size() - t->readPos_ >= kPauseAt) {
    // curl keeps these bytes and offers them again once the reader unpauses it.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t direct = 0;
  if (t->out_ != nullptr) {
    direct = std::min(n, t->outRoom_ - t->outFilled_);
    std::memcpy(t->out_ + t->outFilled_, data, direct);
    t->outFilled_ += direct;
  }
  if (direct < n) t->keep(data + direct, n - direct);
  return n;
}

void Transfer::keep(const char* data, std::size_t n) {
  if (readPos_ == held_.size()) {
    held_.clear();
    readPos_ = 0;
  }
  if (held_.size() + n > held_.capacity()) {
    const std::string_view unread = std::string_view(held_).substr(readPos_);
    // curl hands over at most CURL_MAX_WRITE_SIZE bytes a call, so the buffer never needs
    // more than this; it grows towards it only as far as an answer needs.
    constexpr std::size_t kMost = kPauseAt + CURL_MAX_WRITE_SIZE;
    // An answer that needed more before needs it again: no steps through smaller sizes.
    const std::size_t grown = std::min(kMost, std::max({unread.size() + n, 2 * held_.capacity(),
                                                        peakBuffered_, std::size_t{16} << 10}));
    // Made afresh, so that it gets exactly this capacity rather than whatever doubling gives.
    std::string bigger;
    bigger.reserve(grown);
    bigger.append(unread);
    held_ = std::move(bigger);
    readPos_ = 0;
  }
  held_.append(data, n);
  peakBuffered_ = std::max(peakBuffered_, held_.capacity());
}

bool Transfer::TakeHeld(std::string& block) {
  if (readPos_ != 0 || held_.empty()) return false;
  block.clear();
  std::swap(held_, block);
  return true;
}

void Transfer::step() {
  const HoldSigpipe hold;
  if (restartFresh_) {
    // The pooled connection curl picked was unusable and nothing has been sent on it: run the
    // same request again on a connection of its own.
    restartFresh_ = false;
    freshRetried_ = true;
    curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    done_ = false;
    result_ = CURLE_OK;
    errorText_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (!added_) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      done_ = true;
      result_ = CURLE_OUT_OF_MEMORY;
      return;
    }
    added_ = true;
  }
  // Decided again before each round, since the transfer may end in any of them: with enough
  // idle connections to this destination already, this one is closed rather than kept.
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE,
                   IdleConnectionsTo(target_.poolKey) >= kMaxIdlePerHost ? 1L : 0L);
  int running = 0;
  if (const CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
    done_ = true;
    result_ = CURLE_RECV_ERROR;
    std::snprintf(errorText_, sizeof errorText_, "%s", curl_multi_strerror(code));
    return;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
      if (result_ == CURLE_OK && taken_.fd != CURL_SOCKET_BAD) {
        long version = 0;
        curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
        ConnectionReturned(taken_.fd, taken_.token, version >= CURL_HTTP_VERSION_2_0);
      }
    }
  }
  if (done_ && restartFresh_) step();
}

int Transfer::onPreRequest(void* self, char* remoteIp, char* localIp, int remotePort,
                           int localPort) {
  auto* t = static_cast<Transfer*>(self);
  t->taken_ = TakeConnection(localIp, localPort, remoteIp, remotePort);
  if (!t->taken_.stale) return CURL_PREREQFUNC_OK;
  // A fresh connection cannot be stale; should one be, the request fails rather than loop.
  if (!t->freshRetried_) t->restartFresh_ = true;
  return CURL_PREREQFUNC_ABORT;
}

curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec: child processes started meanwhile must not hold our connections open.
  auto* t = static_cast<Transfer*>(self);
  const curl_socket_t fd =
      socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) {
    t->socketFailure_ = errno;
    return fd;
  }
  t->opened_.push_back(fd);
  ConnectionOpened(fd, t->target_.poolKey);
  return fd;
}

void Transfer::checkHandshake() {
  if (!target_.tls || handshakeDone_ || done_) return;
  curl_off_t secured = 0;
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &secured);
  // A reused connection opens no socket and answers without a handshake of its own.
  if (secured > 0 || lastStatus_ != 0) {
    handshakeDone_ = true;
    return;
  }
  if (!handshakeDeadline_) {
    const bool connected = std::ranges::any_of(opened_, [](curl_socket_t fd) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    });
    if (!connected) return;
    handshakeDeadline_ = std::chrono::steady_clock::now() + kTlsHandshakeLimit;
  }
  if (std::chrono::steady_clock::now() >= *handshakeDeadline_) abort(kTlsHandshakeTimeout);
}

void Transfer::abort(std::string cause) {
  ownFailure_ = std::move(cause);
  done_ = true;
  result_ = CURLE_ABORTED_BY_CALLBACK;
}

void Transfer::waitForActivity() { curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr); }

std::string Transfer::SetupFailure() const {
  return setupFailure_ != 0 ? std::strerror(setupFailure_) : "out of memory";
}

std::string Transfer::failureCause() const {
  if (!ownFailure_.empty()) return ownFailure_;
  // curl says only that it could not connect, or even that a host did not resolve.
  if (socketFailure_ != 0 &&
      (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_COULDNT_RESOLVE_HOST ||
       result_ == CURLE_COULDNT_RESOLVE_PROXY)) {
    return std::string("cannot open a socket: ") + std::strerror(socketFailure_);
  }
  // curl 7.88 reports a header line longer than its buffer for one line as running out of
  // memory.
  if (result_ == CURLE_OUT_OF_MEMORY && !headersDone_) {
    return "server response header line exceeded " + std::to_string(kMaxHeaderLineBytes) +
           " bytes, the HTTP client's limit for one header line";
  }
  if (errorText_[0] != '\0') return errorText_;
  return curl_easy_strerror(result_);
}

Result<int> Transfer::AwaitHeaders() {
  for (;;) {
    if (ctx_.Cancelled()) return Fail(kCanceled);
    step();
    checkHandshake();
    if (headersDone_ || (done_ && result_ == CURLE_OK)) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      return static_cast<int>(status);
    }
    if (done_) return Fail(failureCause());
    waitForActivity();
  }
}

Transfer::ReadState Transfer::readState() const {
  if (!readFailure_.empty()) return ReadState::kFailed;
  if (ctx_.Cancelled()) return ReadState::kCancelled;
  if (readPos_ < held_.size()) return ReadState::kBuffered;
  if (done_) return result_ == CURLE_OK ? ReadState::kEnded : ReadState::kBroken;
  if (paused_) return ReadState::kPaused;
  return ReadState::kReceiving;
}

Result<std::size_t> Transfer::Read(char* dst, std::size_t max) {
  for (;;) {
    switch (readState()) {
      case ReadState::kFailed:
        return Fail(readFailure_);
      case ReadState::kCancelled:
        readFailure_ = kCanceled;
        break;
      case ReadState::kBuffered:
        return takeBuffered(dst, max);
      case ReadState::kEnded:
        return 0;
      case ReadState::kBroken:
        readFailure_ = failureCause();
        break;
      case ReadState::kPaused:
      case ReadState::kReceiving: {
        const bool resume = paused_;
        if (const std::size_t n = receiveInto(dst, max, resume); n > 0) return n;
        // Waiting is for a transfer that brought nothing new; anything else is looked at first.
        if (!resume && readPos_ == held_.size() && !done_) waitForActivity();
        break;
      }
    }
  }
}

std::size_t Transfer::takeBuffered(char* dst, std::size_t max) {
  const std::size_t n = std::min(max, held_.size() - readPos_);
  std::memcpy(dst, held_.data() + readPos_, n);
  readPos_ += n;
  if (readPos_ == held_.size()) {
    held_.clear();
    readPos_ = 0;
  }
  return n;
}

std::size_t Transfer::receiveInto(char* dst, std::size_t max, bool resume) {
  out_ = dst;
  outRoom_ = max;
  outFilled_ = 0;
  if (resume) {
    // Unpausing may hand over the held-back bytes at once, from inside this call.
    paused_ = false;
    const HoldSigpipe hold;
    if (const CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT); code != CURLE_OK) {
      done_ = true;
      result_ = code;
    }
  } else {
    step();
  }
  out_ = nullptr;
  return outFilled_;
}

bool Transfer::DiscardSmallBody(std::size_t limit) {
  char buf[1024];
  std::size_t total = 0;
  while (total <= limit) {
    auto n = Read(buf, sizeof buf);
    if (!n) return false;
    if (*n == 0) return true;
    total += *n;
  }
  return false;
}

}  // namespace tarnvik::plugin::http_internal
