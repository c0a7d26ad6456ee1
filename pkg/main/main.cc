// The plugin executable. Grafana starts it with the cookie and its launch variables set and
// reads the handshake line from its standard output; everything else it has to say goes to
// standard error as host log records.
#include <memory>

#include "host/protocol/call_router.h"
#include "host/protocol/metrics.h"
#include "host/protocol/plugin_server.h"
#include "host/serve/managed.h"
#include "host/serve/run_options.h"
#include "pkg/plugin/datasource.h"

namespace {
constexpr int kMaxReceiveBytes = 16 * 1024 * 1024;
}  // namespace

int main() {
  using namespace tarnvik;
  // Made before anything can redirect descriptor 2, and kept until the process ends: every
  // data source instance logs through it.
  const std::unique_ptr<serve::HostLogs> logs = serve::HostLogs::OnStandardError();
  serve::RouteGrpcDiagnostics(logs->supervision());

  // The start-up step (profiler switch, command line, run options) belongs here, before any
  // mode starts: its failure is written as an error record with the failure's text and ends
  // the process with status 1, and options asking for standalone or locator mode continue
  // in those modes instead of managed mode. Until it exists every start runs managed mode,
  // which is what the default options mean.
  const serve::RunOptions options;
  if (!options.Managed()) {
    logs->plugin().Log(LogLevel::kError, "development modes are not available in this build",
                       {});
    return 1;
  }

  // The instances share the plugin logger; it outlives them (see `logs` above).
  const std::shared_ptr<Logger> pluginLog(std::shared_ptr<void>(), &logs->plugin());
  protocol::CallRouter router([pluginLog](const DataSourceInstanceSettings& settings) {
    return plugin::NewTarnvikDatasource(settings, pluginLog);
  });
  return serve::RunManaged(
      serve::ManagedEnvironment::FromProcess(), *logs, [&router](grpc::ServerBuilder& builder) {
        protocol::ConfigurePluginServer(
            builder, router,
            protocol::PluginServerOptions{.metrics = &protocol::ProcessMetrics(),
                                          .maxReceiveMessageBytes = kMaxReceiveBytes});
      });
}
