// The process-wide libcurl transport behind every endpoint request: one global curl
// initialisation, one share handle that pools connections, DNS answers and TLS sessions, the
// record of which pooled connections sit idle, and the client settings each request's easy
// handle gets.
//
// Pool limits: the shared cache keeps at most `kMaxPooledConnections` (curl closes the oldest
// idle one beyond that), each connection is reused only within `kIdleSeconds` of its last use,
// and at most `kMaxIdlePerHost` idle connections are kept per destination: a transfer that
// finds that many already idle closes its own connection when it ends. Transfers that end at
// the same moment can each see room and leave one more; such a surplus is not trimmed, since
// an idle connection cannot be closed safely from outside curl (another transfer may have
// just taken it and sent its request), and ages out like any other.
//
// Thread-safe. Used only by the endpoint exchange (http_client.cc, http_transfer.cc).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace tarnvik::plugin::http_internal {

inline constexpr long kMaxPooledConnections = 100;
inline constexpr std::size_t kMaxIdlePerHost = 2;
inline constexpr long kIdleSeconds = 90;

// The share handle every request joins. Created together with curl's global state on first
// use and kept for the life of the process, so no request ever sees it torn down.
[[nodiscard]] CURLSH* SharedPool();

// Applies the settings every request shares (pool, time-outs, TLS and its roots, protocol,
// the proxy `proxy` in CURLOPT_PROXY form, "" for none) to `easy`.
void ApplyClientSettings(CURL* easy, const std::string& proxy);

// Idle connections per destination. `key` names a destination as curl matches connections:
// scheme, host, port and proxy.
[[nodiscard]] std::size_t IdleConnectionsTo(const std::string& key);
// Records that `easy`, which has just finished with its connection kept in the pool, left it
// idle for `key`.
void ConnectionLeftIdle(CURL* easy, const std::string& key);

}  // namespace tarnvik::plugin::http_internal
