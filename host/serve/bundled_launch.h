// The plugin folder as it is shipped: under the executable name Grafana runs for each
// architecture sits a small, statically linked launcher; beside them, in "lib", the program of
// each architecture with its own dynamic loader (their names differ by architecture) and, in a
// folder per architecture, every shared library it needs. The launcher replaces itself (exec:
// same process, descriptors, environment and signals) with
//
//   <folder>/lib/<loader> --argv0 <its argv[0]> --inhibit-cache
//       --library-path <folder>/lib/<arch> <folder>/lib/<program> <its arguments...>
//
// after setting kLauncherPathVariable to its own path. The program then loads nothing from
// the host's library folders, and works out its plugin folder from that variable, since its
// /proc/self/exe names the loader.
//
// Constants only; shared by the launcher and the start-up step.
#pragma once

namespace tarnvik::serve {

// The launcher's own path (from /proc/self/exe), as the launcher passes it on.
inline constexpr char kLauncherPathVariable[] = "TARNVIK_LAUNCHER_PATH";

// The folder, beside the launcher, that holds the loader, the libraries and the program.
inline constexpr char kBundleLibDir[] = "lib";

}  // namespace tarnvik::serve
