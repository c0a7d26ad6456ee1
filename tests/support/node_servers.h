// Local servers written in Node for tests: `node SCRIPT CERT_DIR`, over test certificates
// made for the run (certificates.h) in a temporary directory of their own.
//
// The script must print one JSON object of named ports on its first line of output, e.g.
// {"tls":40001,"proxy":40002}, once every server listens, and serve until its stdin closes.
// Destroying the object closes that stdin and ends the process. The object owns the process
// and the certificates; it is neither copied nor moved. Thread-compatible.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tarnvik::testing {

class NodeServers {
 public:
  explicit NodeServers(const std::string& script,
                       std::chrono::milliseconds startTimeout = std::chrono::seconds(30));
  NodeServers(const NodeServers&) = delete;
  NodeServers& operator=(const NodeServers&) = delete;

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  // The port the script announced under `name`, if it did.
  [[nodiscard]] std::optional<int> port(std::string_view name) const;
  // The first line as the script printed it.
  [[nodiscard]] const std::string& portsLine() const { return line_; }
  [[nodiscard]] std::string caFile() const { return dir_.file("ca.pem"); }
  // A directory holding the test CA and nothing else.
  [[nodiscard]] std::string rootsDir() const { return dir_.file("roots"); }

 private:
  TempDir dir_{"node-servers"};
  std::optional<ChildProcess> process_;
  std::string line_;
  std::map<std::string, int, std::less<>> ports_;
  std::string error_;
};

}  // namespace tarnvik::testing
