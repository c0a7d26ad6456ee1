// Assembles a gRPC server that serves the plugin protocol, for every mode that runs one.
//
// `ConfigurePluginServer` puts the four protocol services and the chosen settings on a
// builder, leaving the caller free to add its own services, ports and credentials before
// building (the managed mode adds its control services and TLS). `StartPluginServer` is
// the whole job for a server with nothing else on it. Not thread-safe; call once per
// builder, before building.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>

#include "host/protocol/call_router.h"
#include "host/protocol/metrics.h"
#include "host/records/result.h"

namespace tarnvik::protocol {

struct PluginServerOptions {
  // Counts every call of the server, of every service on it, into this registry; null
  // builds the server without interceptors. Must outlive the server.
  Metrics* metrics = nullptr;
  // Largest request accepted; absent keeps the gRPC default (4 MiB).
  std::optional<int> maxReceiveMessageBytes;
};

// Registers `router`'s services on `builder` and applies `options`. Installing the metric
// interceptors replaces any interceptor creators set on `builder` before. `router` must
// outlive the server built from `builder`.
void ConfigurePluginServer(grpc::ServerBuilder& builder, CallRouter& router,
                           const PluginServerOptions& options);

struct StartedServer {
  std::unique_ptr<grpc::Server> server;
  int port = 0;  // the port chosen for a TCP address ending in ":0"; 0 for unix sockets
};

// Builds and starts a server without transport security that listens on `address`
// ("unix:/abs/path", "127.0.0.1:0", ":7000"). Fails with "cannot listen on <address>" when
// the server cannot be started.
[[nodiscard]] Result<StartedServer> StartPluginServer(const std::string& address,
                                                      CallRouter& router,
                                                      const PluginServerOptions& options);

}  // namespace tarnvik::protocol
