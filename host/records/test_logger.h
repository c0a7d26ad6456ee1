// A logger for tests: keeps every record in memory for the assertions. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/records/log.h"

namespace tarnvik {

struct LoggedRecord {
  LogLevel level;
  std::string message;
  std::vector<LogPair> pairs;

  // The text value of `key`, or "<absent>".
  std::string Text(const std::string& key) const {
    for (const auto& p : pairs) {
      if (p.key == key) {
        if (auto* s = std::get_if<std::string>(&p.value)) return *s;
        return "<not text>";
      }
    }
    return "<absent>";
  }
};

class TestLogger final : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, std::vector<LogPair> pairs) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(message), std::move(pairs)});
  }
  std::vector<LoggedRecord> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<LoggedRecord> records_;
};

}  // namespace tarnvik
