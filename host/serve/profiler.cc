#include "host/serve/profiler.h"

#include <backtrace.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if TARNVIK_HEAP_PROFILE
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>
#endif

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace tarnvik::serve {

namespace {

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

// ---- heap ----

#if TARNVIK_HEAP_PROFILE
std::string& heapDirectory() {
  static std::string dir;
  return dir;
}

// Stops the heap profiler before gperftools' own exit dump would write another file, and
// removes the private directory with the dumps it wrote while running.
void stopHeapProfiler() {
  HeapProfilerStop();
  std::error_code ec;
  std::filesystem::remove_all(heapDirectory(), ec);
}
#endif

// ---- CPU ----

// gperftools keeps one CPU profile per process.
std::mutex cpuProfileMu;

int secondsParam(const httplib::Request& req, int fallback) {
  const std::string text = req.get_param_value("seconds");
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) return fallback;
  return seconds > 86'400 ? 86'400 : static_cast<int>(seconds);
}

void serveCpuProfile(const httplib::Request& req, httplib::Response& res, int defaultSeconds) {
  std::unique_lock lock(cpuProfileMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n",
                    "text/plain; charset=utf-8");
    return;
  }
  // gperftools writes the profile to a path. An unnamed temporary file, reached through
  // its descriptor's /proc link, leaves nothing behind should the process be killed while
  // profiling.
  const int fd = open(tempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ProfilerStart(path.c_str()) == 0) {
    if (fd >= 0) close(fd);
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", "text/plain; charset=utf-8");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(secondsParam(req, defaultSeconds)));
  ProfilerStop();
  std::optional<std::string> profile = std::string();
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      profile.reset();
      break;
    }
    profile->append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  close(fd);
  if (!profile) {
    res.status = 500;
    res.set_content("Could not read the CPU profile\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(*profile), "application/octet-stream");
}

// ---- symbols ----

backtrace_state* symbolState() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// The function containing `pc`, or empty. Where code was inlined, the inlined functions
// come first, then their callers, joined by "--" as pprof reads them.
std::string functionAt(std::uintptr_t pc) {
  std::string name;
  auto onError = [](void*, const char*, int) {};
  backtrace_pcinfo(
      symbolState(), pc,
      [](void* out, std::uintptr_t, const char*, int, const char* function) {
        auto& n = *static_cast<std::string*>(out);
        if (function != nullptr) n += (n.empty() ? "" : "--") + std::string(function);
        return 0;
      },
      onError, &name);
  if (name.empty()) {
    backtrace_syminfo(
        symbolState(), pc,
        [](void* out, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
          if (symbol != nullptr) *static_cast<std::string*>(out) = symbol;
        },
        onError, &name);
  }
  return name;
}

constexpr std::size_t kMaxSymbolRequest = 16 << 20;

// pprof posts "0xpc+0xpc+..."; a GET only checks that symbols are offered at all.
std::string symbolLines(std::string_view words) {
  std::string out = "num_symbols: 1\n";
  while (!words.empty()) {
    const auto end = words.find_first_of("+ \r\n");
    std::string word(words.substr(0, end));
    words.remove_prefix(end == std::string_view::npos ? words.size() : end + 1);
    char* stop = nullptr;
    errno = 0;
    const unsigned long long pc = std::strtoull(word.c_str(), &stop, 0);
    if (word.empty() || *stop != '\0' || errno != 0 || pc == 0) continue;
    const std::string name = functionAt(static_cast<std::uintptr_t>(pc));
    if (name.empty()) continue;
    char hex[24];
    std::snprintf(hex, sizeof hex, "%#llx ", pc);
    out += hex;
    out += name;
    out += '\n';
  }
  return out;
}

// ---- named profiles and index ----

struct NamedProfile {
  std::string_view name;
  std::string_view about;
};

std::vector<NamedProfile> namedProfiles() {
  std::vector<NamedProfile> out;
#if TARNVIK_HEAP_PROFILE
  if (IsHeapProfilerRunning()) out.push_back({"heap", "memory in use, by allocation stack"});
  out.push_back({"growth", "the stacks that made the heap grow"});
#endif
  return out;
}

std::optional<std::string> namedProfile(std::string_view name) {
#if TARNVIK_HEAP_PROFILE
  if (name == "heap" && IsHeapProfilerRunning()) {
    std::unique_ptr<char, decltype(&std::free)> text(GetHeapProfile(), &std::free);
    if (text) return std::string(text.get());
  }
  if (name == "growth") {
    std::string text;
    MallocExtension::instance()->GetHeapGrowthStacks(&text);
    return text;
  }
#else
  (void)name;
#endif
  return std::nullopt;
}

std::string indexPage() {
  std::string rows;
  for (const auto& p : namedProfiles()) {
    rows += "<tr><td><a href=\"" + std::string(p.name) + "\">" + std::string(p.name) +
            "</a></td><td>" + std::string(p.about) + "</td></tr>\n";
  }
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>/debug/pprof/</p>\n<table>\n" +
         rows +
         "<tr><td><a href=\"profile?seconds=30\">profile</a></td>"
         "<td>CPU profile over ?seconds=N (default 30)</td></tr>\n"
         "<tr><td><a href=\"trace?seconds=1\">trace</a></td>"
         "<td>CPU profile over a short window, ?seconds=N (default 1)</td></tr>\n"
         "<tr><td><a href=\"cmdline\">cmdline</a></td>"
         "<td>the command line, arguments separated by NUL</td></tr>\n"
         "<tr><td><a href=\"symbol\">symbol</a></td>"
         "<td>function names for the addresses POSTed as 0xpc+0xpc</td></tr>\n"
         "</table>\n</body></html>\n";
}

// The command line /debug/pprof/cmdline serves, arguments each ended by NUL; empty: read it
// from /proc/self/cmdline.
std::string& servedCommandLine() {
  static std::string line;
  return line;
}

void addRoutes(httplib::Server& server) {
  server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(indexPage(), "text/html; charset=utf-8");
  });
  server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string line = servedCommandLine().empty() ? readFile("/proc/self/cmdline").value_or("")
                                                   : servedCommandLine();
    if (!line.empty() && line.back() == '\0') line.pop_back();
    res.set_content(line, "text/plain; charset=utf-8");
  });
  server.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    serveCpuProfile(req, res, 30);
  });
  server.Get("/debug/pprof/trace", [](const httplib::Request& req, httplib::Response& res) {
    serveCpuProfile(req, res, 1);
  });
  server.Get("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
    std::string words;
    for (const auto& [key, value] : req.params)
      words += key + (value.empty() ? "" : "=" + value) + "+";
    res.set_content(symbolLines(words), "text/plain; charset=utf-8");
  });
  // pprof posts with curl's default form content type, whose bodies httplib caps at 8 KiB
  // when it reads them itself; reading the body here takes the address lists of large
  // profiles as well.
  server.Post("/debug/pprof/symbol", [](const httplib::Request&, httplib::Response& res,
                                        const httplib::ContentReader& read) {
    std::string body;
    read([&body](const char* data, std::size_t size) {
      body.append(data, size);
      return body.size() <= kMaxSymbolRequest;
    });
    res.set_content(symbolLines(body), "text/plain; charset=utf-8");
  });
  server.Get(R"(/debug/pprof/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    auto profile = namedProfile(req.matches[1].str());
    if (!profile) {
      res.status = 404;
      res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(std::move(*profile), "application/octet-stream");
  });
}

// Why binding `port` on every interface fails, in the words of the system.
std::string bindFailure(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  std::string reason = "bind: cannot listen";
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    reason = std::string("bind: ") + std::strerror(errno);
  }
  close(fd);
  return reason;
}

}  // namespace

bool StartHeapProfiler() {
#if TARNVIK_HEAP_PROFILE
  if (IsHeapProfilerRunning()) return true;
  // The dumps go into a directory of our own, created fresh (mode 0700), never to names in
  // the shared temporary directory that anyone could predict and plant a link at.
  std::string dir = tempDir() + "/tarnvik-heap.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return false;
  heapDirectory() = dir;
  const std::string prefix = dir + "/heap";
  // gperftools greets with a plain line on descriptor 2, where Grafana expects only JSON
  // records at this point. Nothing else runs yet, so that descriptor can be parked briefly.
  const int saved = dup(STDERR_FILENO);
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && sink >= 0) dup2(sink, STDERR_FILENO);
  HeapProfilerStart(prefix.c_str());
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  if (sink >= 0) close(sink);
  std::atexit(stopHeapProfiler);
  return true;
#else
  return false;
#endif
}

std::string HeapProfileDirectory() {
#if TARNVIK_HEAP_PROFILE
  return IsHeapProfilerRunning() ? heapDirectory() : std::string();
#else
  return {};
#endif
}

Result<int> StartProfilerServer(std::string_view portText, Logger& log) {
  const std::string where = "listen tcp :" + std::string(portText);
  int port = 0;
  if (!portText.empty()) {
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
      return Fail(where + ": unknown port");
    }
  }

  auto server = std::make_unique<httplib::Server>();
  addRoutes(*server);
  // "::" takes IPv4 as well on Linux's default dual-stack sockets; hosts without IPv6
  // fall back to every IPv4 interface.
  int bound = -1;
  for (const char* host : {"::", "0.0.0.0"}) {
    if (port == 0) {
      bound = server->bind_to_any_port(host);
    } else if (server->bind_to_port(host, port)) {
      bound = port;
    }
    if (bound > 0) break;
  }
  if (bound <= 0) return Fail(where + ": " + bindFailure(port));

  // The server lives as long as the process: its thread may be inside `listen_after_bind`
  // when the process ends, so it is never destroyed.
  httplib::Server* running = server.release();
  std::thread([running, &log, where] {
    if (!running->listen_after_bind()) {
      log.Log(LogLevel::kError, "Error Running profiler: " + where + ": server stopped", {});
    }
  }).detach();
  return bound;
}

void StartProfilerIfAsked(std::string_view pluginId, const EnvLookup& env, Logger& log,
                          std::span<const std::string> commandLine) {
  const auto wanted = env("GF_PLUGINS_PROFILER");
  const bool enabled = wanted && *wanted == pluginId;
  log.Log(LogLevel::kInfo, "Profiler", {{"enabled", enabled}});
  if (!enabled) return;
  // Set before the server's threads exist, never changed afterwards.
  servedCommandLine().clear();
  for (const std::string& arg : commandLine) servedCommandLine() += arg + '\0';
  const std::string port = env("GF_PLUGINS_PROFILER_PORT").value_or("6060");
  log.Log(LogLevel::kInfo, "Profiler", {{"port", port}});
  StartHeapProfiler();
  if (auto started = StartProfilerServer(port, log); !started) {
    log.Log(LogLevel::kError, "Error Running profiler: " + started.error().message, {});
  }
}

}  // namespace tarnvik::serve
