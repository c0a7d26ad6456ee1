// How busy some CPUs of the machine are, from /proc/stat: on a shared machine, the figure that
// tells whether the plugin left cores idle or found them taken by other processes.
// Header-only; thread-safe.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnvik::bench {

// CPU seconds spent so far on `cpus` by anything but the idle task (user, nice, system, irq,
// softirq, steal), by every process of the machine.
inline double BusyCpuSeconds(const std::vector<int>& cpus) {
  std::ifstream in("/proc/stat");
  unsigned long long busy = 0;
  for (std::string line; std::getline(in, line);) {
    // "cpuN user nice system idle iowait irq softirq steal ..."
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    unsigned long long v[8] = {};
    fields >> cpu;
    for (unsigned long long& x : v) fields >> x;
    for (const int wanted : cpus) {
      if (wanted == cpu) busy += v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    }
  }
  return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace tarnvik::bench
