// How this start of the plugin is to run, worked out once by the start-up step before any
// mode starts. The default value means managed mode: launched by Grafana, which talks to us
// over the socket we announce.
#pragma once

#include <string>

namespace tarnvik::serve {

struct RunOptions {
  bool standalone = false;  // serve on `address` over TCP for a developer
  std::string address;      // set without `standalone`: hand Grafana this address instead
  bool debugger = false;    // started from a debug build
  std::string pluginDir;    // directory of the executable (or of the dist folder)
};

}  // namespace tarnvik::serve
