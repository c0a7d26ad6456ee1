/*
 * Scans the argument vector once, left to right, and returns either the option's value or a
 * message with an exit status. The scan ends at the first non-option, at a request for help or at
 * the first error; a later occurrence of the option overwrites an earlier one. Names and values
 * are views into `args`, copied only when a message is built.
 */
#include "host/serve/flags.h"

#include <utility>

#include "host/serve/handshake.h"

namespace tarnvik::serve {

namespace {

constexpr std::string_view kStandaloneName = "standalone";
constexpr std::string_view kStandaloneHelp = "should this run standalone";

// Case matters beyond the listed spellings: "tRUE" gives no value and becomes an error in the
// caller.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string UsageText(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n  -";
  out += kStandaloneName;
  out += "\n    \t";
  out += kStandaloneHelp;
  out += '\n';
  return out;
}

CommandLine ParseCommandLine(std::span<const std::string> args) {
  CommandLine result;
  const std::string_view program = args.empty() ? std::string_view() : args[0];
  // Adds to `result` rather than replacing it, so a value set by an earlier option stays.
  auto fail = [&](std::string line) {
    result.exitStatus = 2;
    result.message = std::move(line) + "\n" + UsageText(program);
    return result;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // "--standalone=1" splits into "standalone" and "1". In "-standalone=" the value is present
    // but empty, which `parseBool` rejects; a bare "-standalone" has none and means true.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != kStandaloneName) {
      if (name == "help" || name == "h") {
        result.exitStatus = 0;
        result.message = UsageText(program);
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      result.standalone = true;
      continue;
    }
    const auto parsed = parseBool(*value);
    if (!parsed) {
      return fail("invalid boolean value " + QuoteText(*value) + " for -" + std::string(name) +
                  ": parse error");
    }
    result.standalone = *parsed;
  }
  return result;
}

}  // namespace tarnvik::serve
