// Locator mode: the copy of the plugin that Grafana launches while a standalone copy runs.
// It serves nothing; it hands Grafana the standalone copy's address in the handshake line
// and then only reminds whoever watches its output where the plugin really runs.
//
// Runs on the main thread until the process is killed or interrupted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnvik::serve {

// "1|2|tcp|<address>|grpc\n": the handshake line for a plugin served on TCP elsewhere.
[[nodiscard]] std::string LocatorLine(std::string_view address);

// "[2006-01-02 15:04:05] using address: <address>\n" in local time.
[[nodiscard]] std::string ReminderLine(std::string_view address,
                                       std::chrono::system_clock::time_point when);

// Writes the locator line to standard output at once and the reminder line every
// 10 seconds. Never returns.
[[noreturn]] void RunLocator(const std::string& address);

}  // namespace tarnvik::serve
