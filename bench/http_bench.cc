// Throughput and latency figures of the endpoint exchange against the sample endpoint on
// loopback. Prints figures; asserts nothing.
//
//   http_bench [rows=1000000] [runs=5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/plugin/http/client.h"
#include "pkg/plugin/http/internal/trust.h"
#include "tools/sample_endpoint/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnvik::CancelSource;
using tarnvik::plugin::EndpointRequest;
using tarnvik::plugin::PostEndpoint;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Posts `url` and reads the body in `piece`-byte reads; bytes read, or -1 on failure.
long long fetch(const std::string& url, std::size_t piece, std::size_t* peak) {
  const CancelSource ctx;
  auto response = PostEndpoint(ctx, EndpointRequest{url, "q", std::nullopt, {}});
  if (!response || response->status != 200) return -1;
  std::vector<char> buf(piece);
  long long total = 0;
  for (;;) {
    auto n = response->body->Read(buf.data(), buf.size());
    if (!n) return -1;
    if (*n == 0) break;
    total += static_cast<long long>(*n);
  }
  if (peak != nullptr) *peak = tarnvik::plugin::PeakBufferedBytes(*response->body);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string rows = argc > 1 ? argv[1] : "1000000";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  tarnvik::testing::SampleEndpointProcess server;
  if (!server.ok()) {
    std::fprintf(stderr, "http_bench: %s\n", server.error().c_str());
    return 1;
  }
  const std::string big = server.ScriptUrl("big", {rows}) + "/api/v2/sql?chunked=true";
  if (fetch(big, 65536, nullptr) < 0) {  // the server generates the answer on first use
    std::fprintf(stderr, "http_bench: the synthetic answer failed\n");
    return 1;
  }

  for (const std::size_t piece : {4096u, 65536u, 1048576u}) {
    for (int run = 0; run < runs; ++run) {
      std::size_t peak = 0;
      const auto start = Clock::now();
      const long long bytes = fetch(big, piece, &peak);
      const double s = seconds(Clock::now() - start);
      std::printf(
          "body %s rows, reads of %7zu B: %lld bytes in %.3f s = %.0f MB/s, peak buffer %zu B\n",
          rows.c_str(), piece, bytes, s, static_cast<double>(bytes) / s / 1e6, peak);
    }
  }

  // Small requests over the pooled connection: the cost of one exchange.
  const std::string echo = server.ScriptUrl("echo") + "/api/v2/sql?chunked=true";
  for (int run = 0; run < runs; ++run) {
    constexpr int kRequests = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      if (fetch(echo, 65536, nullptr) < 0) return 1;
    }
    std::printf("small exchanges: %.1f us each\n", seconds(Clock::now() - start) / kRequests * 1e6);
  }

  // A chain of nine redirects before the answer, all on the pooled connection.
  const std::string chain =
      server.ScriptUrl("loop", {"307", "0", "9"}) + "/api/v2/sql?chunked=true";
  for (int run = 0; run < runs; ++run) {
    constexpr int kChains = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kChains; ++i) {
      if (fetch(chain, 65536, nullptr) < 0) return 1;
    }
    std::printf("ten-request redirect chains: %.1f us each\n",
                seconds(Clock::now() - start) / kChains * 1e6);
  }

  // Reading the system's trust roots, which every process does once before its first TLS
  // request.
  for (int run = 0; run < runs; ++run) {
    const auto sources = tarnvik::plugin::http_internal::TrustSourcesFromEnvironment(
        [](const char* name) -> const char* { return std::getenv(name); });
    const auto start = Clock::now();
    const std::string roots = tarnvik::plugin::http_internal::LoadTrustedRoots(sources);
    std::size_t certs = 0;
    for (std::size_t at = roots.find("BEGIN CERT"); at != std::string::npos;
         at = roots.find("BEGIN CERT", at + 1)) {
      ++certs;
    }
    std::printf("trust roots: %zu certificates (%zu PEM bytes) in %.1f ms\n", certs, roots.size(),
                seconds(Clock::now() - start) * 1e3);
  }

  // How long a stalled read takes to give up once its context is cancelled.
  const std::string stall = server.ScriptUrl("stall") + "/api/v2/sql?chunked=true";
  for (int run = 0; run < runs; ++run) {
    CancelSource ctx;
    auto response = PostEndpoint(ctx, EndpointRequest{stall, "q", std::nullopt, {}});
    if (!response) return 1;
    Clock::time_point cancelled;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      cancelled = Clock::now();
      ctx.Cancel();
    });
    char c;
    (void)response->body->Read(&c, 1);
    const auto returned = Clock::now();
    canceller.join();
    std::printf("cancelled read returned after %.1f ms\n", seconds(returned - cancelled) * 1e3);
  }
  return 0;
}
