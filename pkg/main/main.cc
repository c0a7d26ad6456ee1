// The plugin executable. Grafana starts it with the cookie and its launch variables set and
// reads the handshake line from its standard output; everything else it has to say goes to
// standard error as host log records.
#include <memory>
#include <string>
#include <vector>

#include "host/protocol/call_router.h"
#include "host/serve/handshake.h"
#include "host/serve/locator.h"
#include "host/serve/managed.h"
#include "host/serve/standalone.h"
#include "host/serve/startup.h"
#include "pkg/plugin/datasource.h"
#include "pkg/plugin/http/client.h"

int main(int argc, char** argv) {
  using namespace tarnvik;
  // Made before anything can redirect descriptor 2, and kept until the process ends: every
  // data source instance logs through it.
  const std::unique_ptr<serve::HostLogs> logs = serve::HostLogs::OnStandardError();
  serve::RouteGrpcDiagnostics(logs->supervision());

  // The start-up step (profiler switch, command line, run options) runs before any mode
  // starts. Its failure is written as an error record with the failure's text.
  const std::vector<std::string> args(argv, argv + argc);
  const auto options = serve::RunStartup(serve::kPluginId, args, logs->plugin());
  if (!options) {
    logs->plugin().Log(LogLevel::kError, options.error().message, {});
    return 1;
  }
  if (!options->standalone && !options->address.empty()) serve::RunLocator(options->address);

  // The instances share the plugin logger; it outlives them (see `logs` above).
  const std::shared_ptr<Logger> pluginLog(std::shared_ptr<void>(), &logs->plugin());
  // Every instance posts through the HTTP client, whose transport the process shares.
  const auto endpoint = std::make_shared<plugin::HttpEndpoint>();
  protocol::CallRouter router([pluginLog, endpoint](const DataSourceInstanceSettings& settings) {
    return plugin::NewTarnvikDatasource(settings, pluginLog, endpoint);
  });
  if (options->standalone) {
    if (auto served = serve::RunStandalone(*options, router, logs->plugin()); !served) {
      logs->plugin().Log(LogLevel::kError, served.error().message, {});
      return 1;
    }
    return 0;
  }
  return serve::RunManaged(serve::ManagedEnvironment::FromProcess(), *logs, router);
}
