// The launch contract with Grafana: the cookie, the protocol version, the socket's name and
// the handshake line that tells Grafana where to connect.
//
// Pure functions apart from `CreateSocketPath`, which touches the file system; all are
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "host/records/quote.h"
#include "host/records/result.h"

namespace tarnvik::serve {

inline constexpr std::string_view kPluginId = "norvex-tarnvik-backend-datasource";
inline constexpr std::string_view kCookieKey = "grafana_plugin_type";
inline constexpr std::string_view kCookieValue = "datasource";
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;

// What a plugin prints when someone runs it by hand instead of through Grafana.
inline constexpr std::string_view kRefusalText =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// True when the cookie variable's value (nullptr when unset) is exactly "datasource".
[[nodiscard]] bool CookieAccepted(const char* value);

// Picks the application protocol version from Grafana's comma-separated list (nullptr or
// empty when unset). Each piece that is not a decimal integer appends
// "server sent invalid plugin version %q" (no line end) to `complaints` and is skipped. We
// offer only version 2 and fall back to it when Grafana lists no version we speak, so the
// answer is always 2; Grafana then decides whether it can talk to us.
[[nodiscard]] int NegotiateProtocolVersion(const char* versions, std::string& complaints);

// "1|2|unix|<address>|grpc|<certificate>\n"; `certificate` is empty without mutual TLS.
[[nodiscard]] std::string HandshakeLine(int appVersion, std::string_view network,
                                        std::string_view address, std::string_view certificate);

// Directory for the socket: `tmpdir` when set and not empty (made absolute against the
// working directory when relative), else "/tmp".
[[nodiscard]] std::string SocketDirectory(const char* tmpdir);

// Reserves a fresh path "<dir>/plugin<digits>": creates the file exclusively (new digits on
// a clash), closes and deletes it, so the listener can bind there. Fails with the system's
// reason, or when the path would not fit a Unix socket address.
[[nodiscard]] Result<std::string> CreateSocketPath(const std::string& dir);

}  // namespace tarnvik::serve
