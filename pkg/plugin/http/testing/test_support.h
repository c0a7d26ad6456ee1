// Test helpers for the endpoint client: the sample endpoint's echo, certificates made at test time,
// the Node servers of testing/http_test_servers.js, and runs of the http_probe program under a
// chosen environment. Header-only, for tests; link OpenSSL::Crypto and simdjson.
//
// Nothing here is thread-safe; each object belongs to one test.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/plugin/byte_source.h"

#ifndef HTTP_PROBE_PATH
#error "define HTTP_PROBE_PATH (the http_probe program)"
#endif
#ifndef HTTP_TEST_SERVERS_JS
#error "define HTTP_TEST_SERVERS_JS (testing/http_test_servers.js)"
#endif

extern char** environ;

namespace tarnvik::plugin::testing {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Reads `body` to its end in reads of at most `piece` bytes; the text read so far and the
// read failure, if one ended it.
struct ReadOutcome {
  std::string data;
  std::optional<std::string> failure;
};
inline ReadOutcome readAll(ByteSource& body, std::size_t piece = 65536) {
  ReadOutcome out;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) {
      out.failure = n.error().message;
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buf.data(), *n);
  }
}

// The sample endpoint's echo of the request it received.
struct Echo {
  std::string method, target, body;
  Lines headers;
  std::int64_t connection = 0;
};
inline std::optional<Echo> parseEcho(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc) != simdjson::SUCCESS) return std::nullopt;
  Echo echo;
  std::string_view s;
  if (doc["method"].get(s)) return std::nullopt;
  echo.method = s;
  if (doc["target"].get(s)) return std::nullopt;
  echo.target = s;
  if (doc["body"].get(s)) return std::nullopt;
  echo.body = s;
  if (doc["connection"].get(echo.connection)) return std::nullopt;
  simdjson::dom::array headers;
  if (doc["headers"].get(headers)) return std::nullopt;
  for (simdjson::dom::element line : headers) {
    std::string_view name, value;
    if (line.at(0).get(name) || line.at(1).get(value)) return std::nullopt;
    echo.headers.emplace_back(name, value);
  }
  return echo;
}

inline bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The values of the header lines named `name` (any case), in order.
inline std::vector<std::string> valuesOf(const Lines& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) out.push_back(v);
  }
  return out;
}

// A directory of its own under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "http-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Certificates for the TLS servers, written to `dir`: the test CA (ca.pem, and alone in the
// directory roots/), a server
// certificate it signed (server.pem, server-key.pem) and one signed by a CA nobody trusts
// (untrusted.pem, untrusted-key.pem). Server names: localhost, db.test, sub.db.test,
// other.test, 127.0.0.1, 0.0.0.0 and ::1. Keys live only in the temporary directory.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& dir) {
    const Issued ca = issue("tarnvik test CA", nullptr, nullptr);
    const Issued other = issue("nobody's CA", nullptr, nullptr);
    const Issued server = issue("localhost", &ca, kNames);
    const Issued untrusted = issue("localhost", &other, kNames);
    ok_ = ca.ok() && other.ok() && server.ok() && untrusted.ok() &&
          write(dir + "/ca.pem", ca.cert) && std::filesystem::create_directory(dir + "/roots") &&
          write(dir + "/roots/ca.pem", ca.cert) && write(dir + "/server.pem", server.cert) &&
          write(dir + "/server-key.pem", server.key) &&
          write(dir + "/untrusted.pem", untrusted.cert) &&
          write(dir + "/untrusted-key.pem", untrusted.key);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  static constexpr const char* kNames =
      "DNS:localhost,DNS:db.test,DNS:sub.db.test,DNS:other.test,IP:127.0.0.1,IP:0.0.0.0,IP:::1";

  struct Issued {
    std::shared_ptr<EVP_PKEY> key_;
    std::shared_ptr<X509> cert_;
    std::string cert, key;  // PEM
    [[nodiscard]] bool ok() const { return !cert.empty() && !key.empty(); }
  };

  static std::string pem(const std::function<int(BIO*)>& write) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1) return "";
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }

  static bool extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
  }

  // A self-signed CA when `issuer` is null, else a server certificate for `names`.
  static Issued issue(const char* commonName, const Issued* issuer, const char* names) {
    Issued out;
    out.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    out.cert_.reset(X509_new(), X509_free);
    X509* cert = out.cert_.get();
    if (!out.key_ || cert == nullptr) return out;
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_set_version(cert, X509_VERSION_3);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer->cert_.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    X509_set_pubkey(cert, out.key_.get());
    bool extended = extend(cert, cert, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
      extended = extended && extend(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
                 extend(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      extended = extended && extend(cert, signer, NID_authority_key_identifier, "keyid") &&
                 extend(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
                 extend(cert, signer, NID_ext_key_usage, "serverAuth") &&
                 extend(cert, signer, NID_subject_alt_name, names);
    }
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key_.get() : out.key_.get();
    if (!extended || X509_sign(cert, signingKey, EVP_sha256()) <= 0) return out;
    out.cert = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
    out.key = pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, out.key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
  }

  static bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
  }

  bool ok_ = false;
};

// What a child process printed and how it ended.
struct ChildRun {
  std::string out;
  int exitCode = -1;
};

// Runs `argv` with this process's environment less `unset`, plus `set`; stdin from
// /dev/null, stdout captured, stderr shared.
inline ChildRun runChild(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& set,
                         const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::ranges::find(unset, name) == unset.end() && !set.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  ChildRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Pooled client sockets of this process must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return run;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// One request's outcome as the probe printed it.
struct ProbeResult {
  bool ok = false;
  int status = 0;
  std::string body;
  std::string stage;  // "create" or "send" when !ok
  std::string error;
};

// The variables a probe never inherits from the test's own environment.
inline const std::vector<std::string> kClientVariables = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",    "https_proxy",   "NO_PROXY",    "no_proxy",
    "ALL_PROXY",  "all_proxy",  "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Runs http_probe with `env` (on top of the test's environment less kClientVariables) and
// `args`; one result per request, or an empty list when the probe did not run through.
inline std::vector<ProbeResult> runProbe(const std::map<std::string, std::string>& env,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv = {HTTP_PROBE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildRun run = runChild(argv, env, kClientVariables);
  std::vector<ProbeResult> results;
  if (run.exitCode != 0) return results;
  simdjson::dom::parser parser;
  std::size_t start = 0;
  while (start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    const std::string line = run.out.substr(start, end - start);
    start = end == std::string::npos ? run.out.size() : end + 1;
    simdjson::dom::element doc;
    if (parser.parse(line).get(doc) != simdjson::SUCCESS) return {};
    ProbeResult r;
    bool ok = false;
    std::string_view text;
    if (doc["ok"].get(ok)) return {};
    r.ok = ok;
    if (ok) {
      int64_t status = 0;
      if (doc["status"].get(status) || doc["body"].get(text)) return {};
      r.status = static_cast<int>(status);
      r.body = text;
    } else {
      if (doc["stage"].get(text)) return {};
      r.stage = text;
      if (doc["error"].get(text)) return {};
      r.error = text;
    }
    results.push_back(std::move(r));
  }
  return results;
}

// The Node servers of testing/http_test_servers.js over certificates made for the run.
// Ends them when destroyed (their stdin closes).
class NodeServers {
 public:
  NodeServers() {
    if (dir_.path().empty() || !TestCertificates(dir_.path()).ok()) {
      error_ = "could not make the test certificates";
      return;
    }
    start();
  }
  ~NodeServers() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }
  NodeServers(const NodeServers&) = delete;
  NodeServers& operator=(const NodeServers&) = delete;

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string caFile() const { return dir_.file("ca.pem"); }
  // A directory holding the test CA and nothing else.
  [[nodiscard]] std::string rootsDir() const { return dir_.file("roots"); }

  int tls = 0, untrusted = 0, silent = 0, proxy = 0, socks = 0, tlsProxy = 0;

 private:
  void start() {
    std::vector<std::string> args = {"node", HTTP_TEST_SERVERS_JS, dir_.path()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      error_ = "could not start node";
      return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        error_ = "no ports line from the node servers";
        return;
      }
      char buf[512];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) {
        error_ = "the node servers ended before listening";
        return;
      }
      line.append(buf, static_cast<std::size_t>(n));
    }
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    int64_t t = 0, u = 0, s = 0, p = 0, k = 0, q = 0;
    if (parser.parse(line.substr(0, line.find('\n'))).get(doc) || doc["tls"].get(t) ||
        doc["untrusted"].get(u) || doc["silent"].get(s) || doc["proxy"].get(p) ||
        doc["socks"].get(k) || doc["tlsProxy"].get(q)) {
      error_ = "unexpected ports line: " + line;
      return;
    }
    tls = static_cast<int>(t);
    untrusted = static_cast<int>(u);
    silent = static_cast<int>(s);
    proxy = static_cast<int>(p);
    socks = static_cast<int>(k);
    tlsProxy = static_cast<int>(q);
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string error_;
};

}  // namespace tarnvik::plugin::testing
