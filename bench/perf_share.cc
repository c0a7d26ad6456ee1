#include "bench/perf_share.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace tarnvik::bench {

bool PerfSampling::Start(pid_t pid) {
  if (!dir_.ok()) return false;
  testing::ChildOptions options;
  options.argv = {"perf",
                  "record",
                  "-q",
                  "-F",
                  "2999",
                  "-p",
                  std::to_string(pid),
                  "-o",
                  (dir_.path() / "perf.data").string()};
  options.in = testing::Redirect::Inherit();
  options.out = testing::Redirect::File("/dev/null");
  options.err = testing::Redirect::File("/dev/null");
  auto started = testing::ChildProcess::Start(std::move(options));
  if (!started) return false;
  perf_.emplace(std::move(*started));
  // perf attaches to the threads only after it has started; a call made before would be lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (perf_->WaitFor(std::chrono::milliseconds(0))) {
    perf_.reset();  // ended already: not allowed to sample, or not installed
    return false;
  }
  return true;
}

std::optional<double> PerfSampling::StopAndShare(const std::vector<std::string>& names) {
  if (!perf_) return std::nullopt;
  perf_->Signal(SIGINT);
  // perf ends on SIGINT with an exit code of its own; whether it wrote its samples shows in
  // the report below.
  (void)perf_->Wait();
  perf_.reset();
  testing::ChildOptions options;
  options.argv = {"perf",
                  "report",
                  "-i",
                  (dir_.path() / "perf.data").string(),
                  "--stdio",
                  "--no-children",
                  "--sort",
                  "symbol",
                  "--percent-limit",
                  "0",
                  "-q"};
  options.in = testing::Redirect::Inherit();
  options.err = testing::Redirect::File("/dev/null");
  auto report = testing::ChildProcess::Start(std::move(options));
  if (!report) return std::nullopt;
  const std::string text = report->ReadAll();
  if (report->Wait() != 0) return std::nullopt;
  // Lines as "    14.02%  [.] __memmove_avx_unaligned_erms"; only user-space symbols ("[.]")
  // count, as the kernel's own copies (of socket buffers, say) are no copy the plugin makes.
  double share = 0;
  bool any = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const double percent = std::strtod(line.c_str(), nullptr);
    if (line.find('%') == std::string::npos) continue;
    any = true;
    if (line.find("[.]") == std::string::npos) continue;
    for (const std::string& name : names) {
      if (line.find(name) != std::string::npos) {
        share += percent;
        break;
      }
    }
  }
  if (!any) return std::nullopt;
  return share;
}

}  // namespace tarnvik::bench
