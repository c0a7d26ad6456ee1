#include "pkg/plugin/http/internal/connection_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnvik::plugin::http_internal {
namespace {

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
    try {
      // Runs for the life of the process, like the pool it watches.
      std::thread([this] { runTimer(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare now; curl's own age rule holds meanwhile, and a later return tries
      // again.
      timerStarted_ = false;
    }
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

}  // namespace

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

void ConnectionClosed(curl_socket_t fd) { registry().Closed(fd); }

void SetIdleLimit(std::chrono::milliseconds limit) { registry().SetLimit(limit); }

}  // namespace tarnvik::plugin::http_internal
