// The plugin as Grafana runs it, beside an endpoint that hangs.
//
//   gate_bench [--plugin PATH] [--reps N] [--queries N]
//
// Two figures, through a C++ gRPC client over the plugin's Unix socket:
//   - the latency of a one-query call to data source 77, whose endpoint (the sample endpoint,
//     10 rows) is healthy, while data source 1 has 64, 100 and 1,000 queries of one call, or
//     64 calls of one query, stalled on an endpoint that accepts connections and never answers
//     (no deadline on those calls). REPS healthy calls per case (default 20), each with a 5 s
//     deadline; a call that reaches it, or answers anything but its frame, is counted as held
//     up.
//   - the peak thread and descriptor counts of the plugin process (/proc, sampled every
//     millisecond) over one call of QUERIES queries (default 10,000) to the healthy endpoint,
//     with the call's wall time and how many of its queries answered without an error.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/plugin_process.h"
#include "proto/backend.grpc.pb.h"
#include "tools/sample_endpoint/test_server.h"

namespace {

using namespace tarnvik;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string plugin = TARNVIK_PLUGIN_PATH;
  int reps = 20;
  int queries = 10'000;
};

Options parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--plugin" && hasValue) {
      opt.plugin = argv[++i];
    } else if (arg == "--reps" && hasValue) {
      opt.reps = std::atoi(argv[++i]);
    } else if (arg == "--queries" && hasValue) {
      opt.queries = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: gate_bench [--plugin PATH] [--reps N] [--queries N]\n");
      std::exit(2);
    }
  }
  return opt;
}

// Accepts every connection on a loopback port and never sends a byte.
class HungEndpoint {
 public:
  HungEndpoint() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 4096) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("hung endpoint");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        const std::lock_guard lock(mu_);
        held_.push_back(fd);
      }
    });
  }
  ~HungEndpoint() {
    acceptor_.request_stop();
    acceptor_.join();
    CloseAll();
    close(listener_);
  }

  [[nodiscard]] std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::size_t Accepted() {
    const std::lock_guard lock(mu_);
    return held_.size();
  }
  void CloseAll() {
    const std::lock_guard lock(mu_);
    for (const int fd : held_) close(fd);
    held_.clear();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;  // guarded by mu_
  std::jthread acceptor_;
};

pluginv2::QueryDataRequest requestOf(std::int64_t dataSource, const std::string& url, int n) {
  pluginv2::QueryDataRequest req;
  auto* settings = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
  settings->set_id(dataSource);
  settings->set_url(url);
  settings->set_jsondata("{}");
  settings->set_lastupdatedms(1);
  req.mutable_plugincontext()->set_orgid(1);
  for (int i = 0; i < n; ++i) {
    auto* q = req.add_queries();
    q->set_refid("Q" + std::to_string(i));
    q->set_json(R"({"formatQuery":"select $from $to","format":"table"})");
    q->mutable_timerange()->set_fromepochms(1'700'000'000'000);
    q->mutable_timerange()->set_toepochms(1'700'003'600'000);
  }
  return req;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

long descriptorsOf(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

void healthyWhileStalled(const Options& opt, const bench::PluginProcess& plugin,
                         const std::string& healthyUrl) {
  HungEndpoint hung;
  auto stub = pluginv2::Data::NewStub(plugin.channel());
  const struct {
    const char* name;
    int calls;
    int queriesPerCall;
  } cases[] = {
      {"64 queries in one call", 1, 64},
      {"100 queries in one call", 1, 100},
      {"1,000 queries in one call", 1, 1000},
      {"64 calls of one query", 64, 1},
  };
  std::printf("%-28s %9s %9s %9s %9s\n", "stalled on data source 1", "p50 ms", "p90 ms", "max ms",
              "held up");
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::jthread> stalled;
    for (int i = 0; i < c.calls; ++i) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      stalled.emplace_back([&, ctx = contexts.back().get()] {
        pluginv2::QueryDataResponse out;
        (void)stub->QueryData(ctx, requestOf(1, hung.Url(), c.queriesPerCall), &out);
      });
    }
    // Every exchange the plugin lets the hung endpoint have is connected.
    const auto want = static_cast<std::size_t>(std::min(c.calls * c.queriesPerCall, 64));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (hung.Accepted() < want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::size_t accepted = hung.Accepted();

    std::vector<double> ms;
    int heldUp = 0;
    for (int r = 0; r < opt.reps; ++r) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      pluginv2::QueryDataResponse out;
      const auto start = Clock::now();
      const grpc::Status status = stub->QueryData(&ctx, requestOf(77, healthyUrl, 1), &out);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      const auto it = out.responses().find("Q0");
      if (!status.ok() || it == out.responses().end() || !it->second.error().empty() ||
          it->second.frames_size() != 1) {
        ++heldUp;
      }
    }
    std::printf("%-28s %9.2f %9.2f %9.2f %6d/%d   (%zu stalled connections)\n", c.name,
                percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0), heldUp, opt.reps,
                accepted);
    for (auto& ctx : contexts) ctx->TryCancel();
    stalled.clear();
    // The plugin ends the cancelled exchanges on its own time; none may count in the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hung.CloseAll();
  }
}

void manyQueries(const Options& opt, const bench::PluginProcess& plugin,
                 const std::string& healthyUrl) {
  auto stub = pluginv2::Data::NewStub(plugin.channel());
  const pid_t pid = plugin.pid();
  const long threadsBefore = threadsOf(pid), fdsBefore = descriptorsOf(pid);
  std::atomic<bool> done{false};
  long peakThreads = threadsBefore, peakFds = fdsBefore;
  std::jthread sampler([&] {
    while (!done.load()) {
      peakThreads = std::max(peakThreads, threadsOf(pid));
      peakFds = std::max(peakFds, descriptorsOf(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
  pluginv2::QueryDataResponse out;
  const auto start = Clock::now();
  const grpc::Status status = stub->QueryData(&ctx, requestOf(77, healthyUrl, opt.queries), &out);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done.store(true);
  sampler.join();
  int answered = 0;
  for (const auto& [refId, r] : out.responses()) {
    if (r.error().empty() && r.frames_size() == 1) ++answered;
  }
  std::printf(
      "%d queries in one call: %.2f s, status %d, %d answered; plugin threads %ld before, peak "
      "%ld; descriptors %ld before, peak %ld\n",
      opt.queries, seconds, static_cast<int>(status.error_code()), answered, threadsBefore,
      peakThreads, fdsBefore, peakFds);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  testing::SampleEndpointProcess server;
  if (!server.ok()) {
    std::fprintf(stderr, "sample endpoint: %s\n", server.error().c_str());
    return 1;
  }
  const std::string healthyUrl = server.ScriptUrl("big", {"10"});
  bench::PluginProcess plugin(opt.plugin);
  if (!plugin.ok()) {
    std::fprintf(stderr, "plugin: %s\n", plugin.error().c_str());
    return 1;
  }
  std::printf("plugin %s, descriptor limit %ld\n", opt.plugin.c_str(), sysconf(_SC_OPEN_MAX));
  healthyWhileStalled(opt, plugin, healthyUrl);
  manyQueries(opt, plugin, healthyUrl);
  return 0;
}
