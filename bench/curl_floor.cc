#include "bench/curl_floor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>

#include "bench/bench_figures.h"
#include "bench/cpu_mask.h"

namespace tarnvik::bench {
namespace {

struct Sink {
  std::string* keep;
  std::size_t bytes;
};

std::size_t write(char* data, std::size_t, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->bytes += n;
  if (sink->keep != nullptr) sink->keep->append(data, n);
  return n;
}

}  // namespace

CurlClient::CurlClient() : easy_(curl_easy_init()) {}
CurlClient::~CurlClient() { curl_easy_cleanup(easy_); }

std::size_t CurlClient::Post(const std::string& url, std::string* keep) {
  Sink sink{keep, 0};
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "select");
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &write);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);
  long status = 0;
  if (curl_easy_perform(easy_) != CURLE_OK ||
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    std::fprintf(stderr, "libcurl download of %s failed\n", url.c_str());
    std::exit(1);
  }
  return sink.bytes;
}

CurlCallers::CurlCallers(int callers) {
  for (int i = 0; i < callers; ++i) clients_.push_back(std::make_unique<CurlClient>());
}

BatchFigures CurlCallers::Download(const std::string& url, const std::vector<int>& cpus,
                                   std::size_t bytes) {
  const auto n = static_cast<std::ptrdiff_t>(clients_.size());
  std::latch ready(n + 1), go(1);
  std::atomic<long long> cpuNanos{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (auto& client : clients_) {
    threads.emplace_back([&, c = client.get()] {
      const bool pinned = PinThisThread(cpus);
      ready.count_down();
      go.wait();
      const double start = CpuNow(CLOCK_THREAD_CPUTIME_ID);
      if (!pinned || c->Post(url) != bytes) wrong = true;
      cpuNanos += static_cast<long long>((CpuNow(CLOCK_THREAD_CPUTIME_ID) - start) * 1e9);
    });
  }
  ready.arrive_and_wait();
  const auto start = Clock::now();
  go.count_down();
  for (std::thread& t : threads) t.join();
  BatchFigures figures{SecondsSince(start), static_cast<double>(cpuNanos.load()) / 1e9};
  if (wrong) {
    std::fprintf(stderr, "libcurl download of %s: wrong length or CPUs %s refused\n", url.c_str(),
                 CpuListText(cpus).c_str());
    std::exit(1);
  }
  return figures;
}

}  // namespace tarnvik::bench
