#include "host/protocol/plugin_server.h"

#include <utility>

namespace tarnvik::protocol {

Result<StartedServer> StartPluginServer(const std::string& address, CallRouter& router,
                                        PluginServerOptions options) {
  grpc::ServerBuilder builder;
  for (auto& option : options.builderOptions) builder.SetOption(std::move(option));
  // gRPC shares ports between listeners by default. A second copy of the plugin on the same
  // address would then quietly take half of Grafana's calls; it must fail to listen instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  StartedServer started;
  builder.AddListeningPort(
      address, options.credentials ? options.credentials : grpc::InsecureServerCredentials(),
      &started.port);
  if (options.maxReceiveMessageBytes) {
    builder.SetMaxReceiveMessageSize(*options.maxReceiveMessageBytes);
  }
  if (options.maxSendMessageBytes) builder.SetMaxSendMessageSize(*options.maxSendMessageBytes);
  for (grpc::Service* service : options.services) builder.RegisterService(service);
  router.RegisterServices(builder);
  if (options.metrics != nullptr) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(NewMetricsInterceptorFactory(*options.metrics));
    builder.experimental().SetInterceptorCreators(std::move(creators));
  }
  started.server = builder.BuildAndStart();
  if (!started.server) return Fail("cannot listen on " + address);
  return started;
}

}  // namespace tarnvik::protocol
