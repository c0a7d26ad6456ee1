// The process-wide libcurl transport behind every endpoint request: one global curl
// initialisation, one share handle that pools connections, DNS answers and TLS sessions, and
// the client settings each request's easy handle gets.
//
// Thread-safe. Used only by the endpoint exchange (http_client.cc, http_transfer.cc).
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace tarnvik::plugin::http_internal {

// The share handle every request joins. Created together with curl's global state on first
// use and kept for the life of the process, so no request ever sees it torn down.
[[nodiscard]] CURLSH* SharedPool();

// The proxy for a request to `url`, in curl's CURLOPT_PROXY form; "" connects directly.
[[nodiscard]] std::string ProxyFor(std::string_view url);

// Applies the client settings that every request shares (pool, proxy, time-outs, TLS,
// protocol) to `easy`, which is about to post to `url`.
void ApplyClientSettings(CURL* easy, std::string_view url);

}  // namespace tarnvik::plugin::http_internal
