#include "host/serve/locator.h"

#include <unistd.h>

#include <ctime>
#include <thread>

#include "host/serve/host_log.h"

namespace tarnvik::serve {

std::string LocatorLine(std::string_view address) {
  std::string line = "1|2|tcp|";
  line += address;
  line += "|grpc\n";
  return line;
}

std::string ReminderLine(std::string_view address, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] ", &local);
  std::string line = stamp;
  line += "using address: ";
  line += address;
  line += '\n';
  return line;
}

void RunLocator(const std::string& address) {
  // Written straight to the descriptor: Grafana waits for this line, so it must not sit in
  // a buffer.
  WriteAll(STDOUT_FILENO, LocatorLine(address));
  // Ticks on a fixed schedule from the start, so the reminders do not drift.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(10);
    std::this_thread::sleep_until(next);
    WriteAll(STDOUT_FILENO, ReminderLine(address, std::chrono::system_clock::now()));
  }
}

}  // namespace tarnvik::serve
