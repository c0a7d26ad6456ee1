#include "pkg/plugin/http_transport.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "pkg/plugin/http_trust.h"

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

// The pooled connections no transfer is using. curl keeps no count per destination, so we
// keep one: a connection becomes idle when its transfer ends with it kept, stops being idle
// when a transfer takes it (curl's pre-request call names it by its local address) and leaves
// when curl closes its socket.
class IdleRegistry {
 public:
  std::size_t Count(const std::string& key) {
    const std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::ranges::count_if(idle_, [&](const Entry& e) { return e.key == key; }));
  }

  void Returned(curl_socket_t fd, const std::string& key, std::string localIp, long localPort) {
    const std::lock_guard lock(mu_);
    std::erase_if(idle_, [&](const Entry& e) { return e.fd == fd; });
    idle_.push_back({fd, key, std::move(localIp), localPort});
  }

  void Taken(std::string_view localIp, long localPort) {
    const std::lock_guard lock(mu_);
    std::erase_if(idle_,
                  [&](const Entry& e) { return e.localPort == localPort && e.localIp == localIp; });
  }

  void Closed(curl_socket_t fd) {
    const std::lock_guard lock(mu_);
    std::erase_if(idle_, [&](const Entry& e) { return e.fd == fd; });
  }

 private:
  struct Entry {
    curl_socket_t fd;
    std::string key;
    std::string localIp;
    long localPort;
  };
  std::mutex mu_;
  std::vector<Entry> idle_;  // guarded by mu_
};

IdleRegistry& idleRegistry() {
  // Never freed: curl may close pooled sockets while the process exits.
  static IdleRegistry* const registry = new IdleRegistry;
  return *registry;
}

// curl stores these with each connection it opens and calls them for whichever transfer
// happens to close it, so they reach the registry directly, never through a transfer.
int onPreRequest(void*, char*, char* localIp, int, int localPort) {
  idleRegistry().Taken(localIp, localPort);
  return CURL_PREREQFUNC_OK;
}

int onCloseSocket(void*, curl_socket_t fd) {
  idleRegistry().Closed(fd);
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
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPreRequest);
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
  // An idle pooled connection older than this is closed rather than reused.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleSeconds);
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

std::size_t IdleConnectionsTo(const std::string& key) { return idleRegistry().Count(key); }

void ConnectionLeftIdle(CURL* easy, const std::string& key) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return;  // curl closed it
  }
  char* localIp = nullptr;
  long localPort = 0;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &localIp);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
  idleRegistry().Returned(fd, key, localIp != nullptr ? localIp : "", localPort);
}

}  // namespace tarnvik::plugin::http_internal
