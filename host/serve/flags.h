// The plugin's command line: one boolean option, -standalone ("should this run standalone").
//
// Developers start the plugin by hand with the same conventions as Grafana's other
// command-line tools: an option is written with one or two dashes; a boolean takes a value
// only as -standalone=value; parsing stops at the first argument that is not an option (a
// lone "-" is one) or after "--", and the rest is ignored. -h and -help ask for the usage
// text. Errors name the argument and are followed by the usage text.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnvik::serve {

struct CommandLine {
  bool standalone = false;
  // Set when the process must end now: 0 after a request for help, 2 after an error.
  std::optional<int> exitStatus;
  // Written to standard error before the process ends: the usage text, preceded by the
  // error line on an error. Empty when `exitStatus` is absent.
  std::string message;
};

// Parses `args`, the whole argument vector: args[0] is the program path as the process was
// started (absent counts as empty), the options follow.
[[nodiscard]] CommandLine ParseCommandLine(std::span<const std::string> args);

// "Usage of <program>:\n  -standalone\n    \tshould this run standalone\n".
[[nodiscard]] std::string UsageText(std::string_view program);

}  // namespace tarnvik::serve
