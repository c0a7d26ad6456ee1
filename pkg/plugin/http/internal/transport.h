// The process-wide libcurl transport behind every endpoint request: one global curl
// initialisation, one share handle that pools connections, DNS answers and TLS sessions, and
// the client settings each request's easy handle gets. What the pool does beyond curl's own
// checks (the idle timer, stale connections, idle connections per destination) is the
// connection registry's (connection_registry.h).
//
// Pool limits: the shared cache keeps at most `kMaxPooledConnections` (curl closes the oldest
// idle one beyond that).
//
// Thread-safe. Used only by the endpoint exchange (client.cc, transfer.cc).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace tarnvik::plugin::http_internal {

inline constexpr long kMaxPooledConnections = 100;
// curl's receive buffer: one receive brings at most this many bytes.
inline constexpr long kReceiveBufferBytes = 192 * 1024;

// The share handle every request joins. Created together with curl's global state on first
// use and kept for the life of the process, so no request ever sees it torn down.
[[nodiscard]] CURLSH* SharedPool();

// Applies the settings every request shares (pool, time-outs, TLS and its roots, protocol,
// the proxy `proxy` in CURLOPT_PROXY form, "" for none) to `easy`.
void ApplyClientSettings(CURL* easy, const std::string& proxy);

}  // namespace tarnvik::plugin::http_internal
