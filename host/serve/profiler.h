// The profiling HTTP endpoint that Grafana switches on for one plugin by setting
// GF_PLUGINS_PROFILER to the plugin's id (port from GF_PLUGINS_PROFILER_PORT, default
// "6060"). It listens on every interface and serves, in the forms google-pprof reads
// (`google-pprof http://host:6060/debug/pprof/profile`):
//
//   /debug/pprof/            an HTML index of what follows
//   /debug/pprof/heap        memory in use by allocation stack, recorded since the switch
//   /debug/pprof/growth      the stacks that made the heap grow
//   /debug/pprof/profile     a CPU profile over ?seconds=N (default 30)
//   /debug/pprof/trace       the CPU profile over a short window, ?seconds=N (default 1);
//                            the process records no event trace of its own
//   /debug/pprof/cmdline     the command line, arguments separated by NUL bytes
//   /debug/pprof/symbol      GET: "num_symbols: 1"; POST "0xpc+0xpc..": "0xpc name" lines
//
// One CPU profile runs at a time; a second request meanwhile gets status 500. The heap
// profile exists only in builds linked with tcmalloc (not in sanitizer builds). Switching
// on records every allocation's stack, which slows allocation; gperftools also writes a
// heap dump into the temporary directory after each GiB allocated (removed at exit) and
// reports CPU profiles and dumps with a plain line on the console's standard error.
//
// The server runs in threads of its own until the process ends and shares no state with
// the rest of the plugin. Thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "host/records/log.h"
#include "host/records/result.h"
#include "host/serve/env_lookup.h"

namespace tarnvik::serve {

// The profiler switch: writes the record "Profiler" with "enabled"; when
// GF_PLUGINS_PROFILER equals `pluginId` byte for byte, also "Profiler" with "port", starts
// the heap profiler and the server, and writes "Error Running profiler: <reason>" when the
// server cannot listen. `log` must live as long as the process. `commandLine` (argv) is what
// /debug/pprof/cmdline serves; when empty, /proc/self/cmdline, which under the packaged
// launcher also holds the loader's own arguments.
void StartProfilerIfAsked(std::string_view pluginId, const EnvLookup& env, Logger& log,
                          std::span<const std::string> commandLine = {});

// Listens on ":" + `portText` on every interface (an empty text or "0" lets the system
// choose) and serves the endpoints in the background for the rest of the process. Returns
// the port; fails with "listen tcp :<port>: <reason>". Should serving stop with an error
// later, writes "Error Running profiler: <reason>" to `log`, which must live as long as the
// process.
[[nodiscard]] Result<int> StartProfilerServer(std::string_view portText, Logger& log);

// Starts recording allocations for /debug/pprof/heap. The profiler's dumps go into a fresh
// private directory (mode 0700) under TMPDIR (else /tmp), removed at exit. False when this
// build has no heap profiler or the directory cannot be made. Call before other threads
// start: it briefly silences descriptor 2.
bool StartHeapProfiler();

// The directory of the running heap profiler's dumps; empty when it is not running.
[[nodiscard]] std::string HeapProfileDirectory();

}  // namespace tarnvik::serve
