// libcurl downloading the sample endpoint's answers in host_bench's own process: the transfer
// floor the plugin's figures are compared with.
//
// `CurlClient` is one easy handle with its kept connection (thread-compatible: one thread at a
// time). `CurlCallers` holds one client per caller and downloads with all of them at once,
// each on its own thread pinned to the CPUs given; its figures are the wall time of the whole
// batch and the CPU time of those threads. Exits the process when a download fails, as every
// host_bench figure would be void.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnvik::bench {

class CurlClient {
 public:
  CurlClient();
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // POSTs "select" to `url` on the handle's kept connection; returns the body length, and
  // the body itself when `keep` is given.
  std::size_t Post(const std::string& url, std::string* keep = nullptr);

 private:
  CURL* easy_;
};

struct BatchFigures {
  double wallSeconds = 0;  // first start to last end
  double cpuSeconds = 0;   // of the callers' threads
};

class CurlCallers {
 public:
  explicit CurlCallers(int callers);

  // Every caller downloads `url` once, all at once on `cpus`; each body must be `bytes` long.
  BatchFigures Download(const std::string& url, const std::vector<int>& cpus, std::size_t bytes);

 private:
  std::vector<std::unique_ptr<CurlClient>> clients_;
};

}  // namespace tarnvik::bench
