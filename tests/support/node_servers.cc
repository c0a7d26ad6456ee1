/*
 * Runs a script under node, passing it a directory of fresh test certificates, and learns the
 * ports from one line of JSON on its stdout. The constructor stops at the first failing step and
 * leaves the reason in error_. After a good start process_ owns the child, even if a later step
 * fails.
 */
#include "tests/support/node_servers.h"

#include <simdjson.h>

#include "tests/support/certificates.h"

namespace tarnvik::testing {

NodeServers::NodeServers(const std::string& script, std::chrono::milliseconds startTimeout) {
  if (!dir_.ok() || !TestCertificates(dir_.path()).ok()) {
    error_ = "could not make the test certificates";
    return;
  }
  ChildOptions options;
  options.argv = {"node", script, dir_.path().string()};
  auto started = ChildProcess::Start(std::move(options));
  if (!started) {
    error_ = started.error().message;
    return;
  }
  process_.emplace(std::move(*started));
  auto line = process_->ReadLine(startTimeout);
  if (!line) {
    error_ = "no ports line from the node servers: " + line.error().message;
    return;
  }
  line_ = std::move(*line);
  simdjson::dom::parser parser;
  simdjson::dom::object doc;
  if (parser.parse(line_).get(doc) != simdjson::SUCCESS) {
    error_ = "unexpected ports line: " + line_;
    return;
  }
  // Each value must be an integer. With {"a":1,"b":"x"} the port of "a" is already stored when "b"
  // sets the error.
  for (const auto field : doc) {
    std::int64_t port = 0;
    if (field.value.get(port) != simdjson::SUCCESS) {
      error_ = "unexpected ports line: " + line_;
      return;
    }
    ports_.emplace(std::string(field.key), static_cast<int>(port));
  }
}

std::optional<int> NodeServers::port(std::string_view name) const {
  const auto it = ports_.find(name);
  if (it == ports_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnvik::testing
