// The share of a process's CPU samples spent in some functions, from Linux `perf`: host_bench
// samples the plugin during a few warm calls to tell how much of them is memmove.
//
// Recording needs `perf` on the PATH and permission to sample the process (root, or a
// perf_event_paranoid that allows it); without either, `Start` fails and the figure is left
// out. Thread-compatible.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tarnvik::bench {

class PerfSampling {
 public:
  PerfSampling() : dir_("host_bench_perf") {}

  // Starts sampling every thread of `pid` (user and kernel), as threads come and go.
  bool Start(pid_t pid);
  // Stops the sampling; the share of its samples whose user-space symbol contains any of
  // `names`, in percent, or nullopt when nothing was recorded.
  std::optional<double> StopAndShare(const std::vector<std::string>& names);

 private:
  testing::TempDir dir_;
  std::optional<testing::ChildProcess> perf_;
};

}  // namespace tarnvik::bench
