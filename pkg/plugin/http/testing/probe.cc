// http_probe: posts to URLs with the endpoint client in a process of its own, for tests of
// what the client reads from its environment once per process (proxies, trust roots).
//
//   http_probe [--header NAME=VALUE]... [--auth USER:PASS] [--body TEXT]
//              [--setenv-after-first NAME=VALUE]... [--threads T --repeat N]
//              [--cancel-after MS] [--spare-fds N] [--idle-limit MS] [--pause MS] URL...
//
// Posts to each URL in turn (with --threads, T threads at once post N times each) and prints
// one JSON line per request:
//   {"ok":true,"status":200,"body":"..."}
//   {"ok":false,"stage":"create"|"send","error":"..."}
// The --setenv-after-first variables are set once the first request has finished. With
// --cancel-after each request is cancelled once it has run MS milliseconds. With --spare-fds
// the probe first uses up its file descriptors, all but N of them, so that requests meet a
// process that has run out. --idle-limit sets the pool's idle limit; --pause waits that long
// between one URL and the next. Exits 0
// once every request has been made, whatever their outcome; 2 for a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/plugin/http/client.h"
#include "pkg/plugin/http/internal/connection_registry.h"

namespace {

using tarnvik::plugin::BasicAuth;
using tarnvik::plugin::EndpointRequest;

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "http_probe: %s\n", problem);
  std::exit(2);
}

std::pair<std::string, std::string> split(std::string_view text, char sep) {
  const std::size_t at = text.find(sep);
  if (at == std::string_view::npos) usage("expected NAME=VALUE or USER:PASS");
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

// Cancels `ctx` after `millis` (none when 0), unless destroyed first.
class CancelLater {
 public:
  CancelLater(tarnvik::CancelSource& ctx, int millis) {
    if (millis <= 0) return;
    thread_ = std::jthread([&ctx, millis](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, stop, std::chrono::milliseconds(millis), [] { return false; })) {
        if (!stop.stop_requested()) ctx.Cancel();
      }
    });
  }

 private:
  std::jthread thread_;
};

// Posts `request` and describes the outcome in one JSON line.
std::string post(const EndpointRequest& request, int cancelAfter) {
  tarnvik::CancelSource ctx;
  const CancelLater cancel(ctx, cancelAfter);
  auto response = tarnvik::plugin::PostEndpoint(ctx, request);
  if (!response) {
    const bool create = response.error().kind == tarnvik::plugin::kCreateRequestFailed;
    return std::string("{\"ok\":false,\"stage\":\"") + (create ? "create" : "send") +
           "\",\"error\":" + jsonString(response.error().message) + "}";
  }
  std::string body;
  char buf[16384];
  for (;;) {
    auto got = response->body->Read(buf, sizeof buf);
    if (!got || *got == 0) break;
    body.append(buf, *got);
  }
  return "{\"ok\":true,\"status\":" + std::to_string(response->status) +
         ",\"body\":" + jsonString(body) + "}";
}

int count(std::string_view text) {
  const int n = std::atoi(std::string(text).c_str());
  if (n <= 0) usage("expected a positive count");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  EndpointRequest request;
  std::vector<std::pair<std::string, std::string>> later;
  std::vector<std::string> urls;
  int threads = 1;
  int repeat = 1;
  int cancelAfter = 0;
  int pause = 0;
  int spareFds = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--header") {
      auto [name, text] = split(value(), '=');
      request.headers[name] = text;
    } else if (arg == "--auth") {
      auto [user, password] = split(value(), ':');
      request.basicAuth = BasicAuth{user, password};
    } else if (arg == "--body") {
      request.body = value();
    } else if (arg == "--setenv-after-first") {
      later.push_back(split(value(), '='));
    } else if (arg == "--threads") {
      threads = count(value());
    } else if (arg == "--repeat") {
      repeat = count(value());
    } else if (arg == "--cancel-after") {
      cancelAfter = count(value());
    } else if (arg == "--idle-limit") {
      tarnvik::plugin::http_internal::SetIdleLimit(std::chrono::milliseconds(count(value())));
    } else if (arg == "--pause") {
      pause = count(value());
    } else if (arg == "--spare-fds") {
      spareFds = std::atoi(std::string(value()).c_str());
    } else {
      urls.emplace_back(arg);
    }
  }
  if (urls.empty()) usage("no URL");
  if (spareFds >= 0) {
    std::vector<int> held;
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held.push_back(fd);
    }
    for (int i = 0; i < spareFds && !held.empty(); ++i) {
      close(held.back());
      held.pop_back();
    }
  }

  std::mutex printing;
  for (std::size_t n = 0; n < urls.size(); ++n) {
    EndpointRequest one = request;
    one.url = urls[n];
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          for (int r = 0; r < repeat; ++r) {
            const std::string line = post(one, cancelAfter);
            const std::lock_guard lock(printing);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
          }
        });
      }
    }
    if (n == 0) {
      for (const auto& [name, text] : later) setenv(name.c_str(), text.c_str(), 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  return 0;
}
