/*
 * Turns a level, a message and key/value pairs into one JSON line and writes it to a descriptor.
 * HostLogger::Log filters by level, lets FormatRecord build the whole line, then passes it to
 * WriteAll under the logger's mutex. gRPC's own messages join the same path through grpcLogSink
 * once RouteGrpcDiagnostics has stored the target logger.
 */
#include "host/serve/host_log.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "host/frames/json_writer.h"

namespace tarnvik::serve {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  // Reached only by a value outside the five enumerators. The switch has no default label, so
  // compiler switch warnings can point out a newly added level.
  return "error";
}

std::string FormatTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  // Floor division so instants before 1970 keep a fraction in [0, 1e6).
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // For -1 microsecond the division gives 0 and -1; the correction makes that second -1 and
  // fraction 999999, printed as 23:59:59.999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Fills our own tm, where localtime would share one static buffer between logging threads.
  localtime_r(&t, &local);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<long long>(fraction));
  std::string out(buf, static_cast<std::size_t>(n));
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // The sign is taken before the offset is made positive, as the remainder below would otherwise
  // be negative too: -19800 seconds becomes '-', 330 minutes, "-05:30".
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  const long minutes = offset / 60;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

namespace {

void appendValue(frames::JsonObjectWriter& w, std::string_view key, const LogValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null(key);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(key, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.Int(key, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(key, v);
        } else {
          w.Strings(key, v);
        }
      },
      value);
}

Logger* grpcLog = nullptr;  // set once, before gRPC starts any thread

// gRPC takes a plain function pointer, which can carry no state, so the logger is reached through
// grpcLog. Severities other than debug and info are logged as errors.
void grpcLogSink(gpr_log_func_args* args) {
  if (grpcLog == nullptr || args == nullptr || args->message == nullptr) return;
  LogLevel level = LogLevel::kError;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = LogLevel::kDebug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = LogLevel::kInfo;
  grpcLog->Log(level, args->message, {});
}

}  // namespace

std::string FormatRecord(LogLevel level, std::string_view message, std::vector<LogPair> pairs,
                         std::chrono::system_clock::time_point when) {
  // Stable sort keeps the given order among equal keys, so the last of them is the one
  // written.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const LogPair& a, const LogPair& b) { return a.key < b.key; });
  frames::JsonObjectWriter w;
  // Every key of ours starts with a lower-case letter, which sorts after "@", so the three
  // fixed members always come first.
  w.String("@level", LevelName(level));
  w.String("@message", message);
  w.String("@timestamp", FormatTimestamp(when));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Skips a pair when its successor has the same key: k=first, a, k=second sorts to a, k=first,
    // k=second, and k=first is passed over.
    if (i + 1 < pairs.size() && pairs[i + 1].key == pairs[i].key) continue;
    appendValue(w, pairs[i].key, pairs[i].value);
  }
  std::string out = w.Finish();
  out += '\n';
  return out;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A write interrupted this way took no bytes, so the same text is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HostLogger::Log(LogLevel level, std::string_view message, std::vector<LogPair> pairs) {
  // Relies on LogLevel's enumerators ascending from trace to error.
  if (level < minLevel_) return;
  // The record is built before the lock is taken: only the write is serialised.
  const std::string record =
      FormatRecord(level, message, std::move(pairs), std::chrono::system_clock::now());
  // Held across the whole WriteAll loop, so a record needing several writes is not cut by another
  // from this logger.
  std::lock_guard lock(mu_);
  WriteAll(fd_, record);
}

std::unique_ptr<HostLogs> HostLogs::OnStandardError() {
  // The duplicate gets the lowest free number from 3 up, so a later dup2 onto 1 or 2 cannot
  // replace it.
  const int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  return std::make_unique<HostLogs>(fd >= 0 ? fd : 2);
}

void RouteGrpcDiagnostics(Logger& log) {
  // Stored before the sink is installed, so the first message already finds its logger.
  grpcLog = &log;
  gpr_set_log_function(grpcLogSink);
}

}  // namespace tarnvik::serve
