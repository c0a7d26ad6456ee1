#include "pkg/plugin/http/internal/transport.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "pkg/plugin/http/internal/connection_registry.h"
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

// curl stores this with each connection it opens and calls it for whichever transfer happens
// to close it, so it reaches the registry directly, never through a transfer.
int onCloseSocket(void*, curl_socket_t fd) {
  ConnectionClosed(fd);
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
  // An idle pooled connection older than this is closed rather than reused. The idle timer
  // (connection_registry.h) shuts it at that age already; this is the rule should the process
  // have had no thread to spare for the timer.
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

}  // namespace tarnvik::plugin::http_internal
