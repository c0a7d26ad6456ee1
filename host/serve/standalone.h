// Standalone mode: the plugin started by hand (often under a debugger) serves the four
// pluginv2 services on a TCP address and records that address in "standalone.txt" in the
// plugin directory, where the copies Grafana launches find it and run in locator mode.
//
// The server is the gRPC layer's plain one: no transport security, no call interceptors,
// requests up to the default 4 MiB, none of managed mode's control services. Standalone
// mode checks no cookie, writes no handshake line and leaves SIGINT at its default, which
// ends the process. "standalone.txt" stays behind when the process ends.
//
// In a debug build (see startup.h) it first ends the running copies of the plugin that the
// system finds under the executable name in plugin.json (the kill step), so that Grafana
// relaunches them and they pick up the address.
//
// Runs on the main thread; the server runs calls in its own threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/protocol/call_router.h"
#include "host/protocol/plugin_server.h"
#include "host/records/log.h"
#include "host/records/result.h"
#include "host/serve/startup.h"

namespace tarnvik::serve {

// Runs standalone mode until the server stops. Fails with "standalone address must be
// specified" when `options.address` is empty, and with the listening failure. `router`
// must outlive the call.
[[nodiscard]] Result<void> RunStandalone(const RunOptions& options, protocol::CallRouter& router,
                                         Logger& log);

// Writes `address`, without a line end, to "standalone.txt" in `pluginDir`, creating the
// file with permissions 0600. False when it cannot be written (which standalone mode
// ignores).
bool WriteAddressFile(const std::string& pluginDir, std::string_view address);

// The gRPC form of a host:port address: an empty host means every interface.
[[nodiscard]] std::string ListenAddress(std::string_view address);

using StandaloneServer = protocol::StartedServer;

// Builds the server with `router`'s four services, writes the record "Standalone plugin
// server" with its capabilities, and listens on `address`. Fails with
// "listen tcp <address>: cannot listen".
[[nodiscard]] Result<StandaloneServer> StartStandaloneServer(std::string_view address,
                                                             protocol::CallRouter& router,
                                                             Logger& log);

// ---- kill step ----

// Runs a system command from its argument vector (no shell) and waits for it. Returns its
// standard output, or a failure: "exit status N", "signal: <name>", or why it could not
// start.
using CommandRunner = std::function<Result<std::string>(const std::vector<std::string>& argv)>;
[[nodiscard]] Result<std::string> RunCommand(const std::vector<std::string>& argv);

struct KillStepIO {
  CommandRunner run = RunCommand;
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// Local time as "2006/01/02 15:04:05", a space, `text` and a line end.
[[nodiscard]] std::string DatedLine(std::chrono::system_clock::time_point when,
                                    std::string_view text);

// Ends, with kill -9, each process that pgrep finds for the "executable" of plugin.json in
// `pluginDir`. Does nothing when plugin.json is missing or not a JSON object; reports a
// missing or non-text "executable", a failing search and failing kills on `io`.
void KillRunningCopies(const std::string& pluginDir, const KillStepIO& io);

// The same with the process's own standard output and error and real commands.
void KillRunningCopies(const std::string& pluginDir);

}  // namespace tarnvik::serve
