// Test helpers for the endpoint client: reading a body to its end, answers of several chunks
// and their gzip forms (answers.h), the sample endpoint's echo, the Node servers of
// testing/http_test_servers.js with their ports by name, and runs of the http_probe program
// under a chosen environment. Header-only, for tests; link tarnvik_test_support (temporary
// directories, children, certificates), simdjson and zlib.
//
// Nothing here is thread-safe; each object belongs to one test.
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/plugin/http/testing/answers.h"
#include "pkg/plugin/seams/byte_source.h"
#include "tests/support/child_process.h"
#include "tests/support/node_servers.h"

#ifndef HTTP_PROBE_PATH
#error "define HTTP_PROBE_PATH (the http_probe program)"
#endif
#ifndef HTTP_TEST_SERVERS_JS
#error "define HTTP_TEST_SERVERS_JS (testing/http_test_servers.js)"
#endif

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

// An echo's "headers" member, [[name, value], ...], in the order received; nullopt when it is
// not that shape.
inline std::optional<Lines> echoedHeaders(const simdjson::dom::element& doc) {
  simdjson::dom::array headers;
  if (doc["headers"].get(headers)) return std::nullopt;
  Lines out;
  for (simdjson::dom::element line : headers) {
    std::string_view name, value;
    if (line.at(0).get(name) || line.at(1).get(value)) return std::nullopt;
    out.emplace_back(name, value);
  }
  return out;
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
  auto headers = echoedHeaders(doc);
  if (!headers) return std::nullopt;
  echo.headers = std::move(*headers);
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
  tarnvik::testing::ChildOptions options;
  options.argv = std::move(argv);
  options.env = tarnvik::testing::EnvironmentWith(env, [](std::string_view name) {
    return std::ranges::find(kClientVariables, name) != kClientVariables.end();
  });
  options.in = tarnvik::testing::Redirect::Null();
  auto child = tarnvik::testing::ChildProcess::Start(std::move(options));
  std::vector<ProbeResult> results;
  if (!child) return results;
  const std::string out = child->ReadAll();
  if (child->Wait() != 0) return results;
  simdjson::dom::parser parser;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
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

// The Node servers of testing/http_test_servers.js over certificates made for the run, with
// their ports by name. Ends them when destroyed.
class NodeServers {
 public:
  NodeServers() : servers_(HTTP_TEST_SERVERS_JS) {
    if (!servers_.ok()) return;
    for (auto [name, port] : {std::pair{"tls", &tls},
                              {"untrusted", &untrusted},
                              {"silent", &silent},
                              {"proxy", &proxy},
                              {"socks", &socks},
                              {"tlsProxy", &tlsProxy}}) {
      const auto announced = servers_.port(name);
      if (!announced) {
        error_ = "unexpected ports line: " + servers_.portsLine();
        return;
      }
      *port = *announced;
    }
  }

  [[nodiscard]] bool ok() const { return servers_.ok() && error_.empty(); }
  [[nodiscard]] const std::string& error() const {
    return servers_.ok() ? error_ : servers_.error();
  }
  [[nodiscard]] std::string caFile() const { return servers_.caFile(); }
  // A directory holding the test CA and nothing else.
  [[nodiscard]] std::string rootsDir() const { return servers_.rootsDir(); }

  int tls = 0, untrusted = 0, silent = 0, proxy = 0, socks = 0, tlsProxy = 0;

 private:
  tarnvik::testing::NodeServers servers_;
  std::string error_;
};

}  // namespace tarnvik::plugin::testing
