// The record of every connection the transfers opened, and the idle timer: what the pool
// needs beyond the checks curl makes on its own.
//
// curl's pool looks at a connection only when a transfer asks it for one: `CURLOPT_MAXAGE_CONN`
// then refuses one idle too long, and curl keeps no count of idle connections per destination.
// Three things are therefore kept here:
// - Idle connections are shut down at the idle limit by a timer of our own, with or without
//   traffic, so that a quiet process holds no connection open past it (the endpoint's side,
//   its proxy and its load balancer count on that). The descriptor stays curl's: it is shut
//   (shutdown(2), never close(2)), and curl finds it dead and closes it the next time it looks
//   at its pool.
// - A connection curl hands out that we shut, or, for HTTP/1.x, that became readable while it
//   sat idle (a stray answer, junk, a late "408" or a close), is reported stale: the transfer
//   gives it up and connects afresh. curl 7.88 would read those bytes as the start of the next
//   answer.
// - At most `kMaxIdlePerHost` idle connections are kept per destination: a transfer that finds
//   that many already idle closes its own connection when it ends. Transfers that end at the
//   same moment can each see room and leave one more; such a surplus is not trimmed and ages
//   out like any other.
//
// A connection is in one of three states: busy (a transfer holds it, from curl's pre-request
// call to the transfer's end), idle, or shut. Each taking hands out a fresh token; the end of a
// transfer marks its connection idle only when the token is still the one its transfer got, so
// a connection that another transfer took from the pool in the meantime stays busy and the
// timer never touches it. The timer shuts only idle connections, under the same lock as the
// taking. Should no thread be had for the timer, idle connections are left to curl's own
// `CURLOPT_MAXAGE_CONN` rule (transport.cc sets it to the same limit).
//
// Thread-safe. The timer is one detached thread, started with the first connection to go idle
// and running for the life of the process.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnvik::plugin::http_internal {

inline constexpr std::size_t kMaxIdlePerHost = 2;
inline constexpr long kIdleSeconds = 90;

// Idle connections per destination. `key` names a destination as curl matches connections:
// scheme, host, port and proxy.
[[nodiscard]] std::size_t IdleConnectionsTo(const std::string& key);

// Records a socket just opened for a connection to `key`; it counts as busy.
void ConnectionOpened(curl_socket_t fd, const std::string& key);

// What a transfer learns when curl hands it a connection (its pre-request call, named by both
// ends' addresses as curl reports them).
struct ConnectionTaken {
  curl_socket_t fd = CURL_SOCKET_BAD;  // CURL_SOCKET_BAD: not one of ours (left alone)
  std::uint64_t token = 0;             // give back to ConnectionReturned
  bool stale = false;                  // shut, or bytes arrived while idle: do not use it
};
[[nodiscard]] ConnectionTaken TakeConnection(const char* localIp, long localPort,
                                             const char* remoteIp, long remotePort);

// Records that the transfer holding `token` on `fd` ended with the connection kept in the
// pool. `multiplexed`: HTTP/2, whose idle connections may legitimately carry frames.
void ConnectionReturned(curl_socket_t fd, std::uint64_t token, bool multiplexed);

// Forgets `fd`, which curl is closing.
void ConnectionClosed(curl_socket_t fd);

// The idle limit: 90 s unless changed (for tests). Applies to idle connections at once.
void SetIdleLimit(std::chrono::milliseconds limit);

}  // namespace tarnvik::plugin::http_internal
