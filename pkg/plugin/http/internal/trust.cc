#include "pkg/plugin/http/internal/trust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace tarnvik::plugin::http_internal {
namespace {

constexpr const char* kDefaultFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kDefaultDirs[] = {
    "/etc/ssl/certs",                // SLES10, SLES11
    "/etc/pki/tls/certs",            // Fedora, RHEL
    "/system/etc/security/cacerts",  // Android
};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Collects the certificates of one PEM text. Each block is decoded on its own, so a broken one
// loses only itself.
class RootCollector {
 public:
  void Add(std::string_view pem) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
         at = pem.find(kBegin, at + kBegin.size())) {
      const std::size_t end = pem.find(kEnd, at);
      if (end == std::string_view::npos) return;
      addBlock(pem.substr(at, end + kEnd.size() - at));
    }
  }

  std::string Take() { return std::move(blob_); }

 private:
  void addBlock(std::string_view block) {
    // The bundle and the directory files usually hold the same text; skip it unparsed.
    if (!seenText_.emplace(block).second) return;
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
    if (!in) return;
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return;
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) return;
    const bool fresh = seen_.emplace(reinterpret_cast<const char*>(der), length).second;
    OPENSSL_free(der);
    if (!fresh) return;  // bundles and directories usually hold the same roots

    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return;
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    blob_.append(data, static_cast<std::size_t>(size));
  }

  std::set<std::string, std::less<>> seenText_;  // PEM blocks looked at
  std::set<std::string> seen_;                   // DER of the certificates taken
  std::string blob_;
};

std::vector<std::string> splitColons(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t colon = text.find(':');
    if (!text.substr(0, colon).empty()) out.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

TrustSources TrustSourcesFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  TrustSources sources{{std::begin(kDefaultFiles), std::end(kDefaultFiles)},
                       {std::begin(kDefaultDirs), std::end(kDefaultDirs)}};
  if (const char* file = getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    sources.files = {file};
  }
  if (const char* dirs = getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
    sources.dirs = splitColons(dirs);
  }
  return sources;
}

std::string LoadTrustedRoots(const TrustSources& sources) {
  RootCollector roots;
  for (const std::string& file : sources.files) {
    if (const auto text = readFile(file)) {
      roots.Add(*text);
      break;
    }
  }
  for (const std::string& dir : sources.dirs) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().string());
    }
    // A fixed order keeps the blob the same from run to run.
    std::ranges::sort(names);
    for (const std::string& name : names) {
      // Directories and unreadable entries give no text and are passed over.
      if (std::filesystem::is_directory(name, ec)) continue;
      if (const auto text = readFile(name)) roots.Add(*text);
    }
  }
  return roots.Take();
}

X509_STORE* ProcessTrustStore() {
  static X509_STORE* const store = [] {
    X509_STORE* built = X509_STORE_new();
    if (built == nullptr) return built;
    // A root pool trusts what it holds, an intermediate included.
    X509_STORE_set_flags(built, X509_V_FLAG_PARTIAL_CHAIN);
    const std::string& roots = ProcessTrustedRoots();
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(roots.data(), static_cast<int>(roots.size())), BIO_free);
    while (in) {
      X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;  // the end: every block was checked when the text was made
      X509_STORE_add_cert(built, cert);
      X509_free(cert);
    }
    return built;
  }();
  return store;
}

const std::string& ProcessTrustedRoots() {
  static const std::string roots = LoadTrustedRoots(TrustSourcesFromEnvironment(
      [](const char* name) -> const char* { return std::getenv(name); }));
  return roots;
}

}  // namespace tarnvik::plugin::http_internal
