// The start-up step that every start of the plugin runs before it serves anything: switch the
// profiler on when Grafana asks for it, read the command line, and work out the run options
// that choose between managed, standalone and locator mode.
//
// Standalone mode serves on TCP and records its address in "standalone.txt" beside the
// executable; every later start that is not standalone finds the address (there or in the
// locator variable) and runs in locator mode, pointing Grafana at the standalone copy.
//
// Debug builds: the `debug_bin` target puts the plugin at <source>/pkg/__debug_bin. Started
// from there with -standalone, the plugin picks a free port by itself, takes <source>/dist
// (where the packaging target lays out plugin.json and the executable) as its plugin
// directory, and ends the copies Grafana runs from there so that Grafana's next launch
// finds the address file.
//
// Runs once, on the main thread, before any other thread of ours exists.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/records/log.h"
#include "host/records/result.h"
#include "host/serve/env_lookup.h"
#include "host/serve/run_options.h"

namespace tarnvik::serve {

// The suffix of the executable path that marks a debug build.
inline constexpr std::string_view kDebugBuildMarker = "/pkg/__debug_bin";

// "GF_PLUGIN_GRPC_ADDRESS_" + the plugin id in capitals with "-" replaced by "_".
[[nodiscard]] std::string LocatorVariable(std::string_view pluginId);

// True when `executablePath` ends with the debug-build marker.
[[nodiscard]] bool IsDebugBuild(std::string_view executablePath);

// The path of the plugin's executable for a process whose running binary (/proc/self/exe)
// is `running`: `launcherPath` (the launcher's variable, see bundled_launch.h) when `running`
// sits in the library folder beside that path, that is when this process is the program that
// launcher started through its loader; `running` otherwise, so that a value inherited by some
// other process is ignored.
[[nodiscard]] std::string LaunchedExecutablePath(const std::string& running,
                                                 const std::optional<std::string>& launcherPath);

// The path of the plugin's executable: from /proc/self/exe, without the " (deleted)" that the
// kernel appends once the file has been replaced (as a rebuild does), and through
// LaunchedExecutablePath with the process's launcher variable.
[[nodiscard]] Result<std::string> OwnExecutablePath();

// The run options for a command line that asked for `standalone` (steps after parsing):
// debugger detection with its free port, the plugin directory, then the address from the
// locator variable, then from "standalone.txt" (whole content, unchanged; empty or
// unreadable counts as absent). Fails only when `executablePath` holds a failure.
[[nodiscard]] Result<RunOptions> WorkOutRunOptions(bool standalone,
                                                   const Result<std::string>& executablePath,
                                                   std::string_view pluginId, const EnvLookup& env);

// The whole start-up step for this process. `args` is argv. Writes the "Profiler" records
// to `log` (which must live as long as the process: the profiler reports to it later). On
// a request for help or a command-line error it writes the usage text to standard error
// and ends the process with status 0 or 2. Fails when the own executable path cannot be
// found.
[[nodiscard]] Result<RunOptions> RunStartup(std::string_view pluginId,
                                            std::span<const std::string> args, Logger& log);

}  // namespace tarnvik::serve
