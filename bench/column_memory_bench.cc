// Column memory against plain malloc: the same columns grown over `TieredBlocks` and over
// `MallocBlocks`, alternating rep by rep.
//
//   column_memory_bench [--reps N]
//
// Two shapes, each filled then freed, twice per rep (a cold fill, then a warm one that may
// reuse what the first freed): one table's worth of large columns (6 columns of 1M values, as
// a 1M-row answer makes), and many columns growing side by side (2,000 series of 2,500 values,
// written row by row as a series answer does). Printed per shape and allocator: the median
// time of the warm fill, and the resident growth over the first rep (what the process keeps
// after it: the tiered caches, or what malloc did not give back).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/memory/column.h"

namespace {

using namespace tarnvik::memory;
using Clock = std::chrono::steady_clock;

long rssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// Fills `columns` columns of `values` each, value by value across the columns; returns a
// checksum so that the work cannot be dropped.
template <class Blocks>
std::int64_t fill(std::size_t columns, std::size_t values) {
  std::vector<Column<std::int64_t, Blocks>> cs(columns);
  for (std::size_t i = 0; i < values; ++i) {
    for (auto& c : cs) c.push_back(static_cast<std::int64_t>(i));
  }
  std::int64_t sum = 0;
  for (const auto& c : cs) sum += c.back();
  return sum;
}

struct Figures {
  std::vector<double> warmMs;
  std::vector<double> growthMB;
};

template <class Blocks>
void rep(std::size_t columns, std::size_t values, Figures& f, std::int64_t& sink) {
  const long before = rssBytes();
  sink += fill<Blocks>(columns, values);
  const auto start = Clock::now();
  sink += fill<Blocks>(columns, values);
  f.warmMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  f.growthMB.push_back(static_cast<double>(rssBytes() - before) / 1e6);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  if (argc == 3 && std::string(argv[1]) == "--reps") reps = std::max(1, std::stoi(argv[2]));
  struct Shape {
    const char* name;
    std::size_t columns, values;
  } shapes[] = {{"table, 6 x 1M values", 6, 1'000'000}, {"series, 2000 x 2500 values", 2000, 2500}};
  std::int64_t sink = 0;
  for (const Shape& s : shapes) {
    Figures tiered, malloced;
    for (int r = 0; r < reps; ++r) {
      rep<TieredBlocks>(s.columns, s.values, tiered, sink);
      rep<MallocBlocks>(s.columns, s.values, malloced, sink);
    }
    std::printf(
        "%-28s tiered: warm fill %7.2f ms, first rep RSS %6.1f MB | malloc: warm fill %7.2f ms, "
        "first rep RSS %6.1f MB\n",
        s.name, median(tiered.warmMs), tiered.growthMB[0], median(malloced.warmMs),
        malloced.growthMB[0]);
  }
  return sink == 0 ? 1 : 0;
}
