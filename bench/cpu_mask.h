// CPU sets for host_bench: parsing `taskset -c` style lists and running the plugin, or a
// floor it is compared with, on the CPUs given.
//
// A process started by a thread inherits that thread's CPU mask, and every thread it makes
// inherits its creator's, so a plugin launched from a pinned thread runs wholly on those CPUs
// and sees them as the CPUs it may use (as under a container's cpuset).
//
// Thread-safe functions; they change only the calling thread's mask, except `RunPinned`,
// which also puts this process's other threads back on their CPUs afterwards.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::bench {

// "0-3,8,10-11" (ascending, duplicates dropped); nullopt for anything else or an empty set.
[[nodiscard]] std::optional<std::vector<int>> ParseCpuList(std::string_view text);
// The reverse: ranges joined by commas.
[[nodiscard]] std::string CpuListText(const std::vector<int>& cpus);

// The CPUs this thread may run on.
[[nodiscard]] std::vector<int> AllowedCpus();

// Pins the calling thread to `cpus`; false when the kernel refuses (a CPU not in the cgroup).
bool PinThisThread(const std::vector<int>& cpus);

// Runs `work` on a new thread pinned to `cpus` and waits for it. Threads of this process that
// the work started (a gRPC client's, say) are then put back on the CPUs this process had, so
// only what the work launched stays pinned.
void RunPinned(const std::vector<int>& cpus, const std::function<void()>& work);

}  // namespace tarnvik::bench
