#include "host/protocol/plugin_server.h"

#include <vector>

namespace tarnvik::protocol {

void ConfigurePluginServer(grpc::ServerBuilder& builder, CallRouter& router,
                           const PluginServerOptions& options) {
  router.RegisterServices(builder);
  if (options.maxReceiveMessageBytes) {
    builder.SetMaxReceiveMessageSize(*options.maxReceiveMessageBytes);
  }
  if (options.metrics != nullptr) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(NewMetricsInterceptorFactory(*options.metrics));
    builder.experimental().SetInterceptorCreators(std::move(creators));
  }
}

Result<StartedServer> StartPluginServer(const std::string& address, CallRouter& router,
                                        const PluginServerOptions& options) {
  grpc::ServerBuilder builder;
  StartedServer started;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &started.port);
  ConfigurePluginServer(builder, router, options);
  started.server = builder.BuildAndStart();
  if (!started.server) return Fail("cannot listen on " + address);
  return started;
}

}  // namespace tarnvik::protocol
