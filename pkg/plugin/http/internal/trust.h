// The TLS roots that endpoint certificates are verified against.
//
// curl's own defaults (one compiled-in bundle, or an OpenSSL hashed directory) do not match
// where distributions keep their roots, so the client reads the usual places itself and hands
// curl one PEM blob. SSL_CERT_FILE replaces the list of bundle files, SSL_CERT_DIR (":"
// separated) the list of directories. Of the bundle files the first readable one is used;
// every file of every directory is read. Missing files and directories are no error, and a
// block that is not a valid certificate is skipped without spoiling the others.
//
// `ProcessTrustedRoots` and `ProcessTrustStore` load once per process, on first use; the rest
// is pure apart from reading files. Thread-safe.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tarnvik::plugin::http_internal {

struct TrustSources {
  std::vector<std::string> files;  // bundle files; the first readable one is used
  std::vector<std::string> dirs;   // every file in each is read
};

// The default places, replaced by SSL_CERT_FILE and SSL_CERT_DIR when set (read through
// `getenv`, which returns nullptr for an unset name).
[[nodiscard]] TrustSources TrustSourcesFromEnvironment(
    const std::function<const char*(const char*)>& getenv);

// Every distinct certificate found in `sources`, re-encoded as one PEM text ("" when none).
[[nodiscard]] std::string LoadTrustedRoots(const TrustSources& sources);

// The roots of this process, loaded from the environment's sources at first use.
[[nodiscard]] const std::string& ProcessTrustedRoots();

// The same roots as one certificate store, built once and shared by every TLS connection:
// handing curl the PEM text instead would have it parse the whole bundle again for each new
// connection (about 20 ms for a distribution's 140 roots). Any certificate in it is a trust
// anchor, whether or not it is self-signed. Never freed; callers take a reference of their
// own (X509_STORE_up_ref, or SSL_CTX_set1_cert_store).
[[nodiscard]] X509_STORE* ProcessTrustStore();

}  // namespace tarnvik::plugin::http_internal
