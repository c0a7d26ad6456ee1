// The process-wide libcurl transport behind every endpoint request: one global curl
// initialisation, one share handle that pools connections, DNS answers and TLS sessions, the
// record of every pooled connection and its state, the idle timer, and the client settings
// each request's easy handle gets.
//
// Pool limits: the shared cache keeps at most `kMaxPooledConnections` (curl closes the oldest
// idle one beyond that), and at most `kMaxIdlePerHost` idle connections are kept per
// destination: a transfer that finds that many already idle closes its own connection when it
// ends. Transfers that end at the same moment can each see room and leave one more; such a
// surplus is not trimmed and ages out like any other.
//
// Idle connections are shut down (shutdown(2), never close(2): the descriptor stays curl's)
// once idle for the idle limit, by a timer of our own, with or without traffic; curl then
// finds them dead and closes them the next time it looks at its pool. A connection is in one
// of three states: busy (a transfer holds it, from curl's pre-request call to the transfer's
// end), idle, or shut. Each taking hands out a fresh token; the end of a transfer marks its
// connection idle only when the token is still the one its transfer got, so a connection that
// another transfer took from the pool in the meantime stays busy and the timer never touches
// it. The timer shuts only idle connections, under the same lock as the taking, and a taker
// that finds its connection shut (or, for HTTP/1.x, readable while it sat idle: a stray
// answer, junk, a late "408" or a close) is told to give it up and connect afresh.
//
// Thread-safe. Used only by the endpoint exchange (client.cc, transfer.cc).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnvik::plugin::http_internal {

inline constexpr long kMaxPooledConnections = 100;
inline constexpr std::size_t kMaxIdlePerHost = 2;
inline constexpr long kIdleSeconds = 90;
// curl's receive buffer. Kept below the transfer's pause point (transfer.h): everything one
// receive brings is then taken before the transfer pauses, where a larger receive would make
// curl set its rest aside and copy it again at every pause.
inline constexpr long kReceiveBufferBytes = 192 * 1024;

// The share handle every request joins. Created together with curl's global state on first
// use and kept for the life of the process, so no request ever sees it torn down.
[[nodiscard]] CURLSH* SharedPool();

// Applies the settings every request shares (pool, time-outs, TLS and its roots, protocol,
// the proxy `proxy` in CURLOPT_PROXY form, "" for none) to `easy`.
void ApplyClientSettings(CURL* easy, const std::string& proxy);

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

// The idle limit: 90 s unless changed (for tests). Applies to idle connections at once.
void SetIdleLimit(std::chrono::milliseconds limit);

}  // namespace tarnvik::plugin::http_internal
