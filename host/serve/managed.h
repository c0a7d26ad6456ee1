// Managed mode: the plugin as Grafana launches it. Checks the cookie, opens a Unix socket
// (with automatic mutual TLS when Grafana asks for it), serves the plugin protocol and the
// control services, announces itself with the handshake line and serves until Grafana
// calls `Shutdown`.
//
// `RunManaged` runs once per process on the main thread: it installs a SIGINT handler and
// redirects descriptors 1 and 2 into the console pipes. It returns the exit status.
#pragma once

#include <functional>
#include <memory>

#include <grpcpp/server_builder.h>

#include "host/serve/host_log.h"

namespace tarnvik::serve {

// The launch variables Grafana sets; nullptr when unset.
struct ManagedEnvironment {
  const char* cookie = nullptr;          // grafana_plugin_type
  const char* protocolVersions = nullptr;  // PLUGIN_PROTOCOL_VERSIONS
  const char* clientCert = nullptr;      // PLUGIN_CLIENT_CERT
  const char* tmpdir = nullptr;          // TMPDIR

  static ManagedEnvironment FromProcess();
};

// Both loggers over one descriptor: the original standard error, duplicated before the
// console is redirected so the host log keeps reaching Grafana. Thread-safe.
class HostLogs {
 public:
  // Duplicates descriptor 2 (close-on-exec); falls back to 2 itself when that fails.
  static std::unique_ptr<HostLogs> OnStandardError();

  explicit HostLogs(int fd)
      : fd_(fd), plugin_(fd, LogLevel::kDebug), supervision_(fd, LogLevel::kTrace) {}

  // Program code, the entry and the records that open and close serving; drops trace.
  HostLogger& plugin() { return plugin_; }
  // The managed-mode plumbing (socket, TLS, server, signals, console); every level.
  HostLogger& supervision() { return supervision_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  HostLogger plugin_;
  HostLogger supervision_;
};

// Registers the four pluginv2 services on `builder` and installs the metric interceptors,
// which then count every call of the server, the control services' included. What it
// registers must outlive the server.
using ServiceInstaller = std::function<void(grpc::ServerBuilder& builder)>;

// Runs managed mode to its end and returns the process's exit status: 1 for a refused
// cookie, failing console pipes or a failing TLS identity; 0 once serving has ended, and
// also when the socket or the server cannot be set up.
[[nodiscard]] int RunManaged(const ManagedEnvironment& env, HostLogs& logs,
                             const ServiceInstaller& installPluginServices);

// Sends gRPC's own diagnostics into `log` as records, so they neither reach the console
// pipes nor break the one-record-per-line form of the host log. `log` must live until the
// process ends.
void RouteGrpcDiagnostics(Logger& log);

}  // namespace tarnvik::serve
