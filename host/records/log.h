// The logger interface that the plugin's own code writes through.
//
// A record is a level, a fixed message and key/value pairs. The host log implements it
// (one JSON object per line on standard error); tests capture records with their own
// implementation. Implementations must be thread-safe: workers of many calls log at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnvik {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// A pair's value: null, text, integer, boolean or a list of texts.
using LogValue =
    std::variant<std::monostate, std::string, std::int64_t, bool, std::vector<std::string>>;

struct LogPair {
  std::string key;
  LogValue value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view message, std::vector<LogPair> pairs) = 0;
};

}  // namespace tarnvik
