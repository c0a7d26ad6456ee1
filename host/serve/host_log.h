// The host log: records as one JSON object per line on the standard error the process was
// started with, which Grafana reads and files under the plugin's name.
//
// A record is {"@level":..,"@message":..,"@timestamp":..,<pairs in key order>}. The
// timestamp is local time with microseconds and the zone offset ("Z" when it is zero).
// Strings are written by the project's one JSON writer, so "<", ">", "&", U+2028 and
// U+2029 come out as \u escapes, as Grafana's own log readers expect.
//
// Two loggers share the descriptor: the plugin logger (program code; drops trace) and the
// supervision logger (managed-mode plumbing; writes every level). Each `HostLogger` is
// thread-safe: it builds a record whole and writes it with one write under its own lock, so
// records of concurrent calls never interleave within a line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/log.h"

namespace tarnvik::serve {

// "trace", "debug", "info", "warn" or "error".
[[nodiscard]] std::string_view LevelName(LogLevel level);

// Local time as 2024-03-05T14:07:09.120530+08:00, or ...Z when the local offset is zero.
[[nodiscard]] std::string FormatTimestamp(std::chrono::system_clock::time_point when);

// One record, line end included. Pairs are written in ascending byte order of their keys;
// of two pairs with one key the later wins.
[[nodiscard]] std::string FormatRecord(LogLevel level, std::string_view message,
                                       std::vector<LogPair> pairs,
                                       std::chrono::system_clock::time_point when);

class HostLogger final : public Logger {
 public:
  // Writes to `fd`, which must stay open while the logger is in use (the entry keeps a
  // duplicate of the original standard error for the whole process). Records below
  // `minLevel` are dropped.
  HostLogger(int fd, LogLevel minLevel) : fd_(fd), minLevel_(minLevel) {}

  void Log(LogLevel level, std::string_view message, std::vector<LogPair> pairs) override;

 private:
  const int fd_;
  const LogLevel minLevel_;
  std::mutex mu_;  // held while one record is written
};

// Both loggers over one descriptor: the original standard error, duplicated before the
// console is redirected so the host log keeps reaching Grafana. Thread-safe.
class HostLogs {
 public:
  // Duplicates descriptor 2 (close-on-exec); falls back to 2 itself when that fails.
  static std::unique_ptr<HostLogs> OnStandardError();

  explicit HostLogs(int fd) : plugin_(fd, LogLevel::kDebug), supervision_(fd, LogLevel::kTrace) {}

  // Program code, the entry and the records that open and close serving; drops trace.
  HostLogger& plugin() { return plugin_; }
  // The managed-mode plumbing (socket, TLS, server, signals, console); every level.
  HostLogger& supervision() { return supervision_; }

 private:
  HostLogger plugin_;
  HostLogger supervision_;
};

// Sends gRPC's own diagnostics into `log` as records, so they neither reach the console
// pipes nor break the one-record-per-line form of the host log. `log` must live until the
// process ends.
void RouteGrpcDiagnostics(Logger& log);

// Writes all of `text` to `fd`, retrying short writes and EINTR. False when the descriptor
// refuses it.
bool WriteAll(int fd, std::string_view text);

}  // namespace tarnvik::serve
