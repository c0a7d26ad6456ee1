/*
 * Turns the text of several /proc files, a listing of the open descriptors and malloc's own
 * counters into Prometheus metric families. The helpers each fetch or parse one figure and hand
 * back a double or an error. The two public functions gather all their figures first, return the
 * first error if there is one, and only then convert units and build the families, so a caller
 * gets a complete set or none. Nothing is kept between calls.
 */
#include "host/protocol/process_metrics.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

namespace tarnvik::protocol {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// `type` has to be Counter or Gauge: a value of another type would land in the gauge member while
// the family announces something else.
MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  prometheus::ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return MetricFamily{std::move(name), std::move(help), type, {m}};
}

Result<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return Fail(std::string("reading ") + path + ": " + std::strerror(errno));
  std::ostringstream s;
  // Reads until the stream ends instead of asking for a size, since /proc files commonly report a
  // length of zero. An empty file yields an empty string, which the callers' own searches then
  // reject.
  s << in.rdbuf();
  return s.str();
}

// The fields of /proc/self/stat after the command name, which is in parentheses and may
// itself hold spaces and parentheses. fields[0] is the state, the third field of the file.
Result<std::vector<std::string>> statFields() {
  auto text = readFile("/proc/self/stat");
  if (!text) return std::unexpected(text.error());
  // The last parenthesis ends the name even if the name contains some. For "42 (a) b) S 1" the
  // rest is " S 1", so fields[0] is "S"; searching from the front would stop inside the name.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return Fail("parsing /proc/self/stat: no command name");
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

// Field `n` (counted from 1, as in proc(5)) of /proc/self/stat, as a number.
Result<double> statField(const std::vector<std::string>& fields, std::size_t n) {
  // Field 14 is at index 11. `n` must be at least 3; a smaller one wraps around to a huge index
  // and is reported as a failure by the range check.
  const std::size_t i = n - 3;
  // from_chars takes no minus sign for an unsigned type, so a negative field comes back as an
  // error.
  std::uint64_t v = 0;
  if (i >= fields.size() ||
      std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v).ec != std::errc{}) {
    return Fail("parsing /proc/self/stat: field " + std::to_string(n));
  }
  return static_cast<double>(v);
}

// The soft limit of the /proc/self/limits line starting with `name`; "unlimited" reads as
// the largest 64-bit value, as other exporters show it.
Result<double> softLimit(const std::string& limits, std::string_view name) {
  auto at = limits.find(name);
  if (at == std::string::npos) return Fail("parsing /proc/self/limits: no " + std::string(name));
  // `name` must be the whole label, because the first word after it is taken as the soft limit.
  // From "Max open files 1024 4096 files" this reads 1024 and ignores the hard limit.
  std::istringstream line(limits.substr(at + name.size()));
  std::string soft;
  line >> soft;
  if (soft == "unlimited") return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t v = 0;
  if (std::from_chars(soft.data(), soft.data() + soft.size(), v).ec != std::errc{}) {
    return Fail("parsing /proc/self/limits: " + std::string(name));
  }
  return static_cast<double>(v);
}

Result<double> bootTimeSeconds() {
  auto text = readFile("/proc/stat");
  if (!text) return std::unexpected(text.error());
  // The leading newline ties the match to the start of a line. It counts among the 7 characters
  // skipped below: newline, five letters, one space.
  auto at = text->find("\nbtime ");
  if (at == std::string::npos) return Fail("parsing /proc/stat: no btime");
  std::istringstream line(text->substr(at + 7));
  std::uint64_t v = 0;
  if (!(line >> v)) return Fail("parsing /proc/stat: btime");
  return static_cast<double>(v);
}

Result<double> openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return Fail(std::string("reading /proc/self/fd: ") + std::strerror(errno));
  double n = 0;
  // Listing the directory opens a descriptor that shows up in the listing itself. Entry names are
  // decimal numbers, so it is recognised by comparing text.
  const int own = dirfd(dir);
  const std::string ownName = std::to_string(own);
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || ownName == e->d_name) continue;  // ".", ".." and our own
    ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace

Result<std::vector<MetricFamily>> ProcessFamilies() {
  // Read once, so that all the values taken from it below belong to the same moment.
  auto stat = statFields();
  if (!stat) return std::unexpected(stat.error());
  auto limits = readFile("/proc/self/limits");
  if (!limits) return std::unexpected(limits.error());

  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto utime = statField(*stat, 14);
  auto stime = statField(*stat, 15);
  auto start = statField(*stat, 22);
  auto vsize = statField(*stat, 23);
  auto rss = statField(*stat, 24);
  auto maxFds = softLimit(*limits, "Max open files");
  auto maxVm = softLimit(*limits, "Max address space");
  auto boot = bootTimeSeconds();
  auto fds = openFds();
  // Has to come before the dereferences below, which are valid only for results that hold a value.
  for (const Result<double>* r :
       {&utime, &stime, &start, &vsize, &rss, &maxFds, &maxVm, &boot, &fds}) {
    if (!*r) return std::unexpected(r->error());
  }

  std::vector<MetricFamily> out;
  // Both times are in clock ticks: with 100 ticks a second, 250 user and 50 system ticks give 3
  // seconds.
  out.push_back(single("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", MetricType::Counter,
                       (*utime + *stime) / ticks));
  out.push_back(
      single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  out.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                       MetricType::Gauge, *maxFds));
  out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                       MetricType::Gauge, *vsize));
  out.push_back(single("process_virtual_memory_max_bytes",
                       "Maximum amount of virtual memory available in bytes.", MetricType::Gauge,
                       *maxVm));
  // The kernel gives this figure in pages, unlike the virtual size above, which is already in
  // bytes.
  out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                       MetricType::Gauge, *rss * pageSize));
  // The start is counted in ticks since boot: boot time 1000 and start 250 at 100 ticks a second
  // give 1002.5.
  out.push_back(single("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                       *boot + *start / ticks));
  return out;
}

Result<std::vector<MetricFamily>> RuntimeFamilies() {
  auto stat = statFields();
  if (!stat) return std::unexpected(stat.error());
  auto threads = statField(*stat, 20);
  if (!threads) return std::unexpected(threads.error());
  // Sums every malloc arena; blocks served by mmap count as both in use and reserved.
  const struct mallinfo2 mi = mallinfo2();
  std::vector<MetricFamily> out;
  out.push_back(single("tarnvik_runtime_threads", "Number of OS threads in the process.",
                       MetricType::Gauge, *threads));
  out.push_back(single("tarnvik_runtime_heap_inuse_bytes",
                       "Bytes of heap memory handed out by malloc and not yet freed.",
                       MetricType::Gauge, static_cast<double>(mi.uordblks + mi.hblkhd)));
  // With arena 10, uordblks 6 and hblkhd 4, this reports 14 reserved against 10 in use; the
  // difference is free memory malloc still holds in its arenas.
  out.push_back(single("tarnvik_runtime_heap_reserved_bytes",
                       "Bytes of memory malloc has obtained from the system.", MetricType::Gauge,
                       static_cast<double>(mi.arena + mi.hblkhd)));
  return out;
}

}  // namespace tarnvik::protocol
