// Builds and starts every gRPC server the plugin runs: the managed server Grafana launches,
// the standalone server a developer starts, and the servers of the tests and benchmarks.
// Each serves the router's four protocol services; the caller adds what else its mode needs
// (control services, transport security, builder options such as reflection) through
// `PluginServerOptions`. Stateless; call from any thread.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/protocol/call_router.h"
#include "host/protocol/metrics.h"
#include "host/records/result.h"

namespace tarnvik::protocol {

struct PluginServerOptions {
  // Transport security; null serves without.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  // Registered before the router's four services. Borrowed: each must outlive the server.
  std::vector<grpc::Service*> services;
  // Counts every call of the server, of every service on it, into this registry; null
  // builds the server without interceptors. Must outlive the server.
  Metrics* metrics = nullptr;
  // Largest request accepted; absent keeps the gRPC default (4 MiB).
  std::optional<int> maxReceiveMessageBytes;
  // Largest answer sent; absent keeps the gRPC default.
  std::optional<int> maxSendMessageBytes;
  // Applied to the builder in this order (reflection on or off, for one).
  std::vector<std::unique_ptr<grpc::ServerBuilderOption>> builderOptions;
};

struct StartedServer {
  std::unique_ptr<grpc::Server> server;
  int port = 0;  // the port chosen for a TCP address ending in ":0"; 0 for unix sockets
};

// Builds and starts a server with `router`'s services and `options` that listens on
// `address` ("unix:/abs/path", "127.0.0.1:0", "[::]:7000"). The port is never shared with
// another listener. Fails with "cannot listen on <address>" when the server cannot be
// started. `router` must outlive the server.
[[nodiscard]] Result<StartedServer> StartPluginServer(const std::string& address,
                                                      CallRouter& router,
                                                      PluginServerOptions options);

}  // namespace tarnvik::protocol
