#include "pkg/plugin/http/internal/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/plugin/http/internal/trust.h"

namespace tarnvik::plugin::http_internal {
namespace {

// One lock per kind of shared data, so DNS look-ups do not wait on connection hand-outs.
struct Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool*>(user)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<Pool*>(user)->locks[data].unlock();
}

Pool* makePool() {
  // curl_global_init is not thread-safe; running it inside this one-time initialisation
  // makes every later caller wait for it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto* pool = new Pool;
  pool->share = curl_share_init();
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, lockShared);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return pool;
}

// Every socket the transfers opened, until curl closes it, with the state described in the
// header. Sockets are few (the pool holds at most 100, plus those of running transfers), so
// lists are searched linearly.
class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  std::size_t Count(const std::string& key) {
    const std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::ranges::count_if(
        entries_, [&](const Entry& e) { return e.state == State::kIdle && e.key == key; }));
  }

  void Opened(curl_socket_t fd, const std::string& key) {
    const std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.fd == fd; });
    Entry entry;
    entry.fd = fd;
    entry.key = key;
    entries_.push_back(std::move(entry));
  }

  ConnectionTaken Take(std::string_view localIp, long localPort, std::string_view remoteIp,
                       long remotePort) {
    const std::lock_guard lock(mu_);
    Entry* found = nullptr;
    for (Entry& e : entries_) {
      if (!e.ends) e.ends = endsOf(e.fd);  // known once connected
      if (e.ends && e.ends->localPort == localPort && e.ends->remotePort == remotePort &&
          e.ends->localIp == localIp && e.ends->remoteIp == remoteIp) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) return {};
    const State before = found->state;
    found->state = State::kBusy;
    found->token = ++lastToken_;
    ConnectionTaken taken{found->fd, found->token, false};
    if (before == State::kShut) {
      taken.stale = true;
    } else if (before == State::kIdle && !found->multiplexed) {
      // An HTTP/1.x connection says nothing between answers; anything it has to read now would
      // be taken for the start of our answer. HTTP/2 connections are left alone: curl reads
      // the frames that arrive between streams itself.
      pollfd p{found->fd, POLLIN | POLLRDHUP, 0};
      taken.stale = poll(&p, 1, 0) != 0;
    }
    if (taken.stale) {
      // Ours alone now; make sure curl sees it dead whatever it does with it next.
      shutdown(found->fd, SHUT_RDWR);
      found->state = State::kShut;
    }
    return taken;
  }

  void Returned(curl_socket_t fd, std::uint64_t token, bool multiplexed) {
    bool wake = false;
    {
      const std::lock_guard lock(mu_);
      // When the token differs, another transfer took the connection from the pool before we
      // got here: it is busy, not idle.
      const auto it = std::ranges::find_if(entries_, [&](const Entry& e) {
        return e.fd == fd && e.token == token && e.state == State::kBusy;
      });
      if (it == entries_.end()) return;
      it->state = State::kIdle;
      it->multiplexed = multiplexed;
      it->idleSince = Clock::now();
      startTimer();
      // A timer already waiting for an earlier moment looks at this one then; waking it for
      // nothing would cost every request a thread switch.
      wake = !timerWakesAt_ || it->idleSince + limit_ < *timerWakesAt_;
    }
    if (wake) changed_.notify_one();
  }

  void Closed(curl_socket_t fd) {
    const std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.fd == fd; });
  }

  void SetLimit(std::chrono::milliseconds limit) {
    {
      const std::lock_guard lock(mu_);
      limit_ = limit;
    }
    changed_.notify_one();
  }

 private:
  enum class State { kBusy, kIdle, kShut };
  struct Ends {
    std::string localIp, remoteIp;
    long localPort = 0, remotePort = 0;
  };
  struct Entry {
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::string key;
    State state = State::kBusy;
    std::uint64_t token = 0;
    bool multiplexed = false;
    Clock::time_point idleSince;
    std::optional<Ends> ends;
  };

  // Both ends of a connected socket, in the text form curl reports; nullopt before connect.
  static std::optional<Ends> endsOf(curl_socket_t fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
      return std::nullopt;
    }
    Ends ends;
    if (!address(local, ends.localIp, ends.localPort) ||
        !address(remote, ends.remoteIp, ends.remotePort)) {
      return std::nullopt;
    }
    return ends;
  }

  static bool address(const sockaddr_storage& a, std::string& ip, long& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return false;
      port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return false;
      port = ntohs(v6.sin6_port);
    } else {
      return false;
    }
    ip = text;
    return true;
  }

  // Caller holds mu_.
  void startTimer() {
    if (timerStarted_) return;
    timerStarted_ = true;
    // Runs for the life of the process, like the pool it watches.
    std::thread([this] { runTimer(); }).detach();
  }

  void runTimer() {
    std::unique_lock lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> next;
      for (Entry& e : entries_) {
        if (e.state != State::kIdle) continue;
        const Clock::time_point due = e.idleSince + limit_;
        if (due <= now) {
          // Idle means no transfer holds it, and none can start using it without first
          // passing Take, which waits for this lock and then sees it shut.
          shutdown(e.fd, SHUT_RDWR);
          e.state = State::kShut;
        } else if (!next || due < *next) {
          next = due;
        }
      }
      timerWakesAt_ = next;
      if (next) {
        changed_.wait_until(lock, *next);
      } else {
        changed_.wait(lock);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;                            // guarded by mu_
  std::uint64_t lastToken_ = 0;                           // guarded by mu_
  std::chrono::milliseconds limit_{kIdleSeconds * 1000};  // guarded by mu_
  bool timerStarted_ = false;                             // guarded by mu_
  // When the waiting timer looks again by itself; nullopt while it waits to be woken (or has
  // not waited yet). Guarded by mu_.
  std::optional<Clock::time_point> timerWakesAt_;
};

ConnectionRegistry& registry() {
  // Never freed: curl may close pooled sockets while the process exits, and the timer runs
  // until then.
  static ConnectionRegistry* const r = new ConnectionRegistry;
  return *r;
}

// curl stores this with each connection it opens and calls it for whichever transfer happens
// to close it, so it reaches the registry directly, never through a transfer.
int onCloseSocket(void*, curl_socket_t fd) {
  registry().Closed(fd);
  return close(fd);
}

// Each new TLS connection gets a context of its own; all of them share one store of roots.
CURLcode onSslContext(CURL*, void* context, void*) {
  X509_STORE* store = ProcessTrustStore();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
  return CURLE_OK;
}

}  // namespace

CURLSH* SharedPool() {
  // Never freed: requests may still run on other threads while the process exits.
  static Pool* const pool = makePool();
  return pool->share;
}

void ApplyClientSettings(CURL* easy, const std::string& proxy) {
  curl_easy_setopt(easy, CURLOPT_SHARE, SharedPool());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);

  // Always set, even when empty, and with an empty exception list: left unset, curl would
  // pick a proxy, or skip one, from the environment by rules of its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // Our header lines (credentials included) are for the endpoint, never for a CONNECT proxy.
  curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);

  // Worker threads must never receive curl's alarm signals.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");

  // No overall time limit: the caller's cancellation is the only bound on a long answer.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  // An idle pooled connection older than this is closed rather than reused (the idle timer
  // usually gets there first).
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  // curl 7.88 parks HTTP/2 data that does not fit its receive buffer and resumes only when
  // more bytes arrive, so an answer whose header block plus body outgrow one buffer can wait
  // for its last frame until the deadline. The buffer must hold the largest header block curl
  // accepts (300 KiB) plus one socket read; this also cuts receive calls many times over.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // A forwarded "Expect: 100-continue" waits this long for the go-ahead, then sends anyway.
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);

  // HTTP/1.1, and HTTP/2 over TLS when the server accepts it in ALPN ("h2", "http/1.1").
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  const long tlsVersions =
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, tlsVersions);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, tlsVersions);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);

  // Our own roots, for the endpoint and for an https proxy alike (the callback serves both);
  // curl's compiled-in bundle and directory are switched off so they cannot add roots.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
}

std::size_t IdleConnectionsTo(const std::string& key) { return registry().Count(key); }

void ConnectionOpened(curl_socket_t fd, const std::string& key) { registry().Opened(fd, key); }

ConnectionTaken TakeConnection(const char* localIp, long localPort, const char* remoteIp,
                               long remotePort) {
  return registry().Take(localIp != nullptr ? localIp : "", localPort,
                         remoteIp != nullptr ? remoteIp : "", remotePort);
}

void ConnectionReturned(curl_socket_t fd, std::uint64_t token, bool multiplexed) {
  registry().Returned(fd, token, multiplexed);
}

void SetIdleLimit(std::chrono::milliseconds limit) { registry().SetLimit(limit); }

}  // namespace tarnvik::plugin::http_internal
