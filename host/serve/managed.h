// Managed mode: the plugin as Grafana launches it. Checks the cookie, opens a Unix socket
// (with automatic mutual TLS when Grafana asks for it), serves the plugin protocol and the
// control services, announces itself with the handshake line and serves until Grafana
// calls `Shutdown`.
//
// `RunManaged` runs once per process on the main thread: it installs a SIGINT handler and
// redirects descriptors 1 and 2 into the console pipes. It returns the exit status.
#pragma once

#include "host/protocol/call_router.h"
#include "host/serve/host_log.h"

namespace tarnvik::serve {

// The launch variables Grafana sets; nullptr when unset.
struct ManagedEnvironment {
  const char* cookie = nullptr;            // grafana_plugin_type
  const char* protocolVersions = nullptr;  // PLUGIN_PROTOCOL_VERSIONS
  const char* clientCert = nullptr;        // PLUGIN_CLIENT_CERT
  const char* tmpdir = nullptr;            // TMPDIR

  static ManagedEnvironment FromProcess();
};

// Runs managed mode to its end and returns the process's exit status: 1 for a refused
// cookie, failing console pipes or a failing TLS identity; 0 once serving has ended, and
// also when the socket or the server cannot be set up. The server carries `router`'s four
// services beside the control services, and counts every call into the process's metrics.
// `router` must outlive the call.
[[nodiscard]] int RunManaged(const ManagedEnvironment& env, HostLogs& logs,
                             protocol::CallRouter& router);

}  // namespace tarnvik::serve
