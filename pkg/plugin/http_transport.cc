#include "pkg/plugin/http_transport.h"

#include <array>
#include <mutex>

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

}  // namespace

CURLSH* SharedPool() {
  // Never freed: requests may still run on other threads while the process exits.
  static Pool* const pool = makePool();
  return pool->share;
}

std::string ProxyFor(std::string_view /*url*/) {
  // TODO(http): choose from HTTP_PROXY/HTTPS_PROXY/NO_PROXY, read once per process. Until
  // then every request connects directly.
  return "";
}

void ApplyClientSettings(CURL* easy, std::string_view url) {
  curl_easy_setopt(easy, CURLOPT_SHARE, SharedPool());
  // Always set, even when empty: left unset, curl would pick a proxy from the environment by
  // rules of its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, ProxyFor(url).c_str());
  // Worker threads must never receive curl's alarm signals.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");

  // No overall time limit: the caller's cancellation is the only bound on a long answer.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  // An idle pooled connection older than this is closed rather than reused.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  // A forwarded "Expect: 100-continue" waits this long for the go-ahead, then sends anyway.
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);

  // HTTP/1.1, and HTTP/2 over TLS when the server accepts it in ALPN.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(
      easy, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
}

}  // namespace tarnvik::plugin::http_internal
