// Starts the sample endpoint (main.cc) as a child process on a free loopback port, for tests,
// and stops it again. Header-only; link the CMake target `sample_endpoint_launcher`, which
// builds the program, defines SAMPLE_ENDPOINT_PATH and brings the test support library.
//
//   tarnvik::testing::SampleEndpointProcess server;            // or ({"--rows-per-chunk", "2"})
//   ASSERT_TRUE(server.ok()) << server.error();
//   request.url = server.ScriptUrl("status", {"500", "boom"}) + "/api/v2/sql?chunked=true";
//
// The child ends when this object is destroyed, and also when the test process dies (it
// watches its stdin, a pipe from us). Thread-compatible.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/records/quote.h"
#include "tests/support/child_process.h"

#ifndef SAMPLE_ENDPOINT_PATH
#error "link the CMake target sample_endpoint_launcher, which defines SAMPLE_ENDPOINT_PATH"
#endif

namespace tarnvik::testing {

class SampleEndpointProcess {
 public:
  explicit SampleEndpointProcess(std::vector<std::string> extraArgs = {}) {
    start(std::move(extraArgs));
  }
  SampleEndpointProcess(const SampleEndpointProcess&) = delete;
  SampleEndpointProcess& operator=(const SampleEndpointProcess&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_ ? process_->pid() : -1; }

  // "http://127.0.0.1:PORT": what a data source's URL setting would hold.
  [[nodiscard]] std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The SQL endpoint's address, as the data source builds it.
  [[nodiscard]] std::string SqlUrl() const { return BaseUrl() + "/api/v2/sql?chunked=true"; }
  // Base URL of a scripted answer, its arguments percent-encoded; append the SQL path as a
  // data source would ("/api/v2/sql?chunked=true").
  [[nodiscard]] std::string ScriptUrl(std::string_view name,
                                      std::initializer_list<std::string_view> args = {}) const {
    std::string url = BaseUrl() + "/script/" + PercentEncode(name);
    for (const std::string_view arg : args) url += "/" + PercentEncode(arg);
    return url;
  }

 private:
  void start(std::vector<std::string> extraArgs) {
    ChildOptions options;
    options.argv = {SAMPLE_ENDPOINT_PATH, "--host", "127.0.0.1", "--port", "0",
                    "--exit-with-stdin"};
    options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
    auto started = ChildProcess::Start(std::move(options));
    if (!started) return fail(started.error().message);
    process_.emplace(std::move(*started));

    // The first line, "listening 127.0.0.1:PORT", says the server accepts connections.
    const auto line = process_->ReadLine(std::chrono::seconds(60));
    if (!line)
      return fail("no \"listening\" line from " SAMPLE_ENDPOINT_PATH ": " + line.error().message);
    const std::size_t colon = line->rfind(':');
    if (!line->starts_with("listening ") || colon == std::string::npos) {
      return fail("unexpected first line: " + *line);
    }
    port_ = std::atoi(line->c_str() + colon + 1);
    if (port_ <= 0) fail("unexpected first line: " + *line);
  }

  void fail(std::string what) {
    error_ = std::move(what);
    port_ = 0;
    process_.reset();
  }

  // Closing its stdin tells the child to end; its stdout stays open until then so that late
  // writes of the child do not fail.
  std::optional<ChildProcess> process_;
  int port_ = 0;
  std::string error_;
};

}  // namespace tarnvik::testing
