// How the start-up code reads environment variables: through a function value, so that the
// profiler switch and the run options can be tested with a fake environment. Thread-safe as
// long as nothing changes the environment meanwhile (the process never does after start-up).
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace tarnvik::serve {

// Reads one environment variable; std::nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment (getenv).
[[nodiscard]] inline EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace tarnvik::serve
