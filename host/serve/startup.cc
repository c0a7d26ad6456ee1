#include "host/serve/startup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/serve/bundled_launch.h"
#include "host/serve/flags.h"
#include "host/serve/host_log.h"
#include "host/serve/profiler.h"

namespace tarnvik::serve {

namespace {

constexpr std::string_view kAddressFile = "standalone.txt";

// A port the system considers free right now: listen on localhost:0, read the port, close.
// Another process may take it before standalone mode listens; the debug flow accepts that.
std::optional<int> findFreePort() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", "0", &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<int> port;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 1) == 0) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      if (bound.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
      } else if (bound.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
      }
    }
  }
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  return port;
}

// The directory part of a path, as a path without a trailing separator ("." for a bare name).
std::string directoryOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.lexically_normal().parent_path();
  if (dir.empty()) return ".";
  return dir.string();
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

Result<std::string> runningBinary() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Fail("readlink /proc/self/exe: " + ec.message());
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// Started through the launcher, the kernel named this process after the loader it ran. Give it
// the launcher's name back (the kernel keeps 15 bytes), so that whoever looks for the plugin's
// processes by their executable's name, the debug flow's pgrep among them, finds this one.
void nameProcessAfterLauncher(const Result<std::string>& exe) {
  const Result<std::string> running = runningBinary();
  if (!running || !exe || *running == *exe) return;
  const std::string name = std::filesystem::path(*exe).filename().string().substr(0, 15);
  prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

}  // namespace

std::string LocatorVariable(std::string_view pluginId) {
  std::string name = "GF_PLUGIN_GRPC_ADDRESS_";
  for (char c : pluginId) {
    if (c == '-') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

bool IsDebugBuild(std::string_view executablePath) {
  return executablePath.ends_with(kDebugBuildMarker);
}

std::string LaunchedExecutablePath(const std::string& running,
                                   const std::optional<std::string>& launcherPath) {
  if (!launcherPath || launcherPath->empty()) return running;
  const std::filesystem::path launcher = std::filesystem::path(*launcherPath).lexically_normal();
  const std::filesystem::path libDir = launcher.parent_path() / kBundleLibDir;
  if (launcher.is_absolute() &&
      std::filesystem::path(running).lexically_normal().parent_path() == libDir) {
    return launcher.string();
  }
  return running;
}

Result<std::string> OwnExecutablePath() {
  const auto running = runningBinary();
  if (!running) return running;
  return LaunchedExecutablePath(*running, ProcessEnvironment()(kLauncherPathVariable));
}

Result<RunOptions> WorkOutRunOptions(bool standalone, const Result<std::string>& executablePath,
                                     std::string_view pluginId, const EnvLookup& env) {
  if (!executablePath) return std::unexpected(executablePath.error());
  RunOptions options;
  options.standalone = standalone;
  std::filesystem::path exe = *executablePath;

  if (standalone && IsDebugBuild(exe.string())) {
    options.debugger = true;
    // Appended rather than ":" + to_string: at -O3 GCC 12 warns falsely (-Wrestrict) about the
    // insert that operator+ inlines.
    if (const auto port = findFreePort())
      options.address = std::string(":").append(std::to_string(*port));
    // The debug binary lives in <build>/pkg; the plugin as Grafana loads it in <build>/dist.
    exe = exe.parent_path() / ".." / "dist" / "exe";
  }
  options.pluginDir = directoryOf(exe);

  if (options.address.empty()) {
    if (auto value = env(LocatorVariable(pluginId))) options.address = std::move(*value);
  }
  // Read even when an address is known already, as a read failure is never an error here.
  const auto file = readWholeFile(std::filesystem::path(options.pluginDir) / kAddressFile);
  if (options.address.empty() && file && !file->empty()) options.address = *file;
  return options;
}

Result<RunOptions> RunStartup(std::string_view pluginId, std::span<const std::string> args,
                              Logger& log) {
  const EnvLookup env = ProcessEnvironment();
  // Read first, so that the process carries its name before any thread of ours starts; a
  // failure is reported only after the command line has been read.
  const Result<std::string> exe = OwnExecutablePath();
  nameProcessAfterLauncher(exe);
  StartProfilerIfAsked(pluginId, env, log, args);

  const CommandLine line = ParseCommandLine(args);
  if (line.exitStatus) {
    WriteAll(STDERR_FILENO, line.message);
    std::exit(*line.exitStatus);
  }
  return WorkOutRunOptions(line.standalone, exe, pluginId, env);
}

}  // namespace tarnvik::serve
