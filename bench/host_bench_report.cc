// host_bench's output: the figures as measured, then the table of figures against targets.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/bench_figures.h"
#include "bench/cpu_mask.h"
#include "bench/host_bench_run.h"

namespace tarnvik::bench {
namespace {

// Measurements are stored in seconds and bytes and scaled only when printed. The megabyte is
// decimal, so 60,000,000 bytes print as 60.0 MB.
constexpr double kMs = 1e3, kMB = 1e6;

std::string placeText(const Placement& p) {
  return Format("%s (CPUs %s)", p.name.c_str(), CpuListText(p.cpus).c_str());
}

// Median concurrent figures of one form of one run.
struct Concurrent {
  // coresBusy is CPU seconds per second of wall time, so it passes 1 as soon as more than one core
  // works. cpuPerCall is in seconds.
  double rowsPerSecond = 0, coresBusy = 0, cpuPerCall = 0;
};

// Both vectors hold seconds, one entry per rep. `cpu` may be any counter read around the same
// batches: printRun passes the plugin's, then that of the placement's CPUs, then that of the
// client with the endpoint, and takes coresBusy from each. With 32 calls of 100,000 rows and a
// median wall of 0.2 s, rowsPerSecond is 3,200,000 / 0.2 = 16 million.
Concurrent concurrentOf(const Bench& b, const std::vector<double>& wall,
                        const std::vector<double>& cpu) {
  Concurrent c;
  const double calls = b.opt.concurrent;
  c.rowsPerSecond = calls * static_cast<double>(b.opt.concurrentRows) / Median(wall);
  // The ratio of each rep, then the median: a slow rep's CPU belongs with its own wall.
  std::vector<double> busy;
  // Entry i of both vectors must come from the same rep. Walls of 0.2, 0.3 and 0.4 s with CPU of
  // 1.2, 0.9 and 1.0 s give 6, 3 and 2.5 cores, so a median of 3; dividing the two medians would
  // give 3.3.
  for (std::size_t i = 0; i < wall.size() && i < cpu.size(); ++i) busy.push_back(cpu[i] / wall[i]);
  c.coresBusy = Median(busy);
  c.cpuPerCall = Median(cpu) / calls;
  return c;
}

// Cores busy is here the median CPU over the median wall, not the median of per-rep ratios that
// concurrentOf takes for the plugin, so the two can differ a little for the same load.
void printPlacements(const Bench& b) {
  for (const Placement& p : b.placements) {
    // Rows of one whole batch, all callers together.
    const double rows = b.opt.concurrent * static_cast<double>(b.opt.concurrentRows);
    std::printf(
        "libcurl on %s: download wall %.1f ms, CPU %.1f ms, endpoint CPU %.0f ms; %d at once: "
        "wall %.0f ms, %.1f M rows/s, CPU per download %.1f ms, %.1f cores busy (medians)\n",
        placeText(p).c_str(), Median(p.curlWall) * kMs, Median(p.curlCpu) * kMs,
        Median(p.curlEndpointCpu) * kMs, b.opt.concurrent, Median(p.batchWall) * kMs,
        rows / Median(p.batchWall) / 1e6, Median(p.batchCpu) / b.opt.concurrent * kMs,
        Median(p.batchCpu) / Median(p.batchWall));
  }
}

void printRun(const Bench& b, const Run& run) {
  const std::string where = run.label + " on " + b.placements[run.placement].name;
  for (const FormFigures& f : run.forms) {
    // Cold growth comes from a single call per run and is printed as it is, while warm growth has
    // an entry per rep and is reduced to a median. Both carry a sign because they are differences
    // of two memory readings.
    std::printf(
        "%s, %s QueryData: wall %.0f ms, plugin CPU %.0f ms, client CPU %.0f ms, endpoint CPU "
        "%.0f ms (medians); answer %.1f MB, frames %.1f MB; peak RSS growth cold %+.1f MB, "
        "warm %+.1f MB; cold at %zu rows %+.1f MB for %.2f MB of frames\n",
        where.c_str(), f.name, Median(f.wall) * kMs, Median(f.pluginCpu) * kMs,
        Median(f.clientCpu) * kMs, Median(f.endpointCpu) * kMs,
        static_cast<double>(f.answerBytes) / kMB, static_cast<double>(f.frameBytes) / kMB,
        static_cast<double>(f.coldGrowth) / kMB, Median(f.warmGrowth) / kMB, b.opt.concurrentRows,
        static_cast<double>(f.smallColdGrowth) / kMB, static_cast<double>(f.smallFrameBytes) / kMB);
    // This line is left open, without a newline, so that the figures for a channel per caller can
    // follow on it when there are any.
    const Concurrent one = concurrentOf(b, f.batchWall, f.batchPluginCpu);
    std::printf(
        "%s, %s: %d calls of %zu rows at once, one channel: wall %.0f ms, %.1f M rows/s, plugin "
        "CPU per call %.1f ms, %.1f cores busy (its CPUs: %.1f busy with every process; the "
        "client and the endpoint %.1f cores, on any CPU), a call's p50 %.0f ms",
        where.c_str(), f.name, b.opt.concurrent, b.opt.concurrentRows, Median(f.batchWall) * kMs,
        one.rowsPerSecond / 1e6, one.cpuPerCall * kMs, one.coresBusy,
        concurrentOf(b, f.batchWall, f.batchBusyCpu).coresBusy,
        concurrentOf(b, f.batchWall, f.batchClientCpu).coresBusy, Median(f.batchCallP50) * kMs);
    // MeasureConcurrent takes this variant for tables only, so for series the vectors stay empty
    // and the clause is left out.
    if (!f.ownWall.empty()) {
      const Concurrent own = concurrentOf(b, f.ownWall, f.ownPluginCpu);
      std::printf("; a channel per caller: %.1f M rows/s, plugin CPU per call %.1f ms, %.1f cores",
                  own.rowsPerSecond / 1e6, own.cpuPerCall * kMs, own.coresBusy);
    }
    std::printf("\n");
  }
  std::printf(
      "%s, 10-row query: QueryData p50 %.3f ms p99 %.3f ms (a refused CheckHealth p50 %.3f ms)",
      where.c_str(), Percentile(run.smallQuery, 0.5) * kMs, Percentile(run.smallQuery, 0.99) * kMs,
      Percentile(run.roundTrip, 0.5) * kMs);
  // Unset when profiling is switched off, when perf could not sample, and for runs outside the
  // first placement, which ProfileMemmove skips.
  if (run.memmoveShare) std::printf("; memmove %.1f %% of a warm table call", *run.memmoveShare);
  std::printf("\n");
}

// The table: one column per plugin executable, one row per figure and placement.
class Table {
 public:
  // Collects each label once, in order of first appearance, because a label returns for every
  // placement: runs now, baseline, now, baseline make two columns. It prints the header at once,
  // so the table has to be built before its first row and after the plain figures.
  explicit Table(const Bench& b) : b_(b) {
    for (const Run& run : b.runs) {
      if (std::find(labels_.begin(), labels_.end(), run.label) == labels_.end()) {
        labels_.push_back(run.label);
      }
    }
    std::printf("\n| Figure |");
    for (const std::string& label : labels_) std::printf(" %s |", label.c_str());
    std::printf(" Target |\n|---|");
    for (std::size_t i = 0; i < labels_.size(); ++i) std::printf("---|");
    std::printf("---|\n");
  }

  // A row for `placement`: `cell` of each executable's run there.
  void Row(const std::string& figure, std::size_t placement,
           const std::function<std::string(const Run&)>& cell, const std::string& target) const {
    std::printf("| %s |", figure.c_str());
    for (const std::string& label : labels_) {
      // planRuns makes one run per label and placement, so at most one matches. A column without a
      // match still prints a cell, which keeps the row as wide as the header.
      const Run* found = nullptr;
      for (const Run& run : b_.runs) {
        if (run.label == label && run.placement == placement) found = &run;
      }
      // The string that `cell` returns lives until the end of this whole printf statement, so its
      // c_str() is still valid while it is printed.
      std::printf(" %s |", found ? cell(*found).c_str() : "-");
    }
    std::printf(" %s |\n", target.c_str());
  }

 private:
  const Bench& b_;
  std::vector<std::string> labels_;
};

}  // namespace

void PrintFigures(const Bench& b) {
  printPlacements(b);
  for (const Run& run : b.runs) printRun(b, run);
}

void PrintTargetTable(const Bench& b) {
  const Table table(b);
  const std::size_t n = b.placements.size();
  const char* const forms[2] = {"Table", "Series"};
  // Indexed by form, then by 0 for the first placement (all cores) and 1 for any other: series on
  // two cores is held to "<= 4.0x".
  const char* const ratioTargets[2][2] = {{"<= 2.0x", "<= 3.0x"}, {"<= 2.5x", "<= 4.0x"}};
  for (int f = 0; f < 2; ++f) {
    for (std::size_t p = 0; p < n; ++p) {
      const Placement& place = b.placements[p];
      const double curlWall = Median(place.curlWall);
      // The endpoint's CPU counts on both sides of the ratio, since it serves both. Plugin 300,
      // client 100 and endpoint 200 ms against libcurl 100 and endpoint 200 ms make 600 / 300, or
      // 2.00x.
      const double curlAll = Median(place.curlCpu) + Median(place.curlEndpointCpu);
      // The callback captures this loop's locals by reference, which holds because Row calls it
      // before it returns and does not keep it.
      table.Row(
          Format("%s QueryData / libcurl download, %s: wall (all CPU)", forms[f],
                 placeText(place).c_str()),
          p,
          [&](const Run& run) {
            const FormFigures& x = run.forms[f];
            const double all = Median(x.pluginCpu) + Median(x.clientCpu) + Median(x.endpointCpu);
            return Format("%.2fx (%.2fx); %.0f vs %.0f ms", Median(x.wall) / curlWall,
                          all / curlAll, Median(x.wall) * kMs, curlWall * kMs);
          },
          ratioTargets[f][p == 0 ? 0 : 1]);
    }
  }
  const std::string calls = Format("%d concurrent %zu-row", b.opt.concurrent, b.opt.concurrentRows);
  for (int f = 0; f < 2; ++f) {
    for (std::size_t p = 0; p < n; ++p) {
      const Placement& place = b.placements[p];
      const double cpus = static_cast<double>(place.cpus.size());
      const double curlPerCall = Median(place.batchCpu) / b.opt.concurrent;
      table.Row(
          Format("%s %s calls, one connection, %s: cores busy / CPUs (busy with every process); "
                 "rows/s per CPU (rows/s); plugin CPU per call / libcurl's",
                 calls.c_str(), f == 0 ? "table" : "series", placeText(place).c_str()),
          p,
          [&](const Run& run) {
            const FormFigures& x = run.forms[f];
            const Concurrent c = concurrentOf(b, x.batchWall, x.batchPluginCpu);
            const double all = concurrentOf(b, x.batchWall, x.batchBusyCpu).coresBusy;
            // With 16 CPUs, 12 cores busy and 48 million rows/s this prints 75 % and 3.00 M per
            // CPU. The last ratio compares plugin CPU per call with libcurl's CPU per download in
            // batches of the same number of callers.
            return Format("%.1f of %.0f (%.0f %%; all %.1f); %.2f M (%.1f M); %.1fx", c.coresBusy,
                          cpus, 100 * c.coresBusy / cpus, all, c.rowsPerSecond / cpus / 1e6,
                          c.rowsPerSecond / 1e6, c.cpuPerCall / curlPerCall);
          },
          f == 0 ? ">= 70 %; >= 4 M" : ">= 3 M per CPU");
    }
  }
  for (std::size_t p = 0; p < n; ++p) {
    const Placement& place = b.placements[p];
    const double cpus = static_cast<double>(place.cpus.size());
    const double rows = b.opt.concurrent * static_cast<double>(b.opt.concurrentRows);
    table.Row(
        Format("Same table calls, a connection per caller (the one connection's limit), %s: "
               "cores busy; rows/s per CPU (libcurl: rows/s, cores busy)",
               placeText(place).c_str()),
        p,
        [&](const Run& run) {
          // Form 0 is the table, the one form measured over a channel per caller.
          const Concurrent c = concurrentOf(b, run.forms[0].ownWall, run.forms[0].ownPluginCpu);
          return Format("%.1f; %.2f M (libcurl %.0f M, %.1f)", c.coresBusy,
                        c.rowsPerSecond / cpus / 1e6, rows / Median(place.batchWall) / 1e6,
                        Median(place.batchCpu) / Median(place.batchWall));
        },
        "measured, not a target");
  }
  // A single row for placement 0, the only one that is profiled.
  table.Row(
      "memmove share of a warm table call (perf samples)", 0,
      [](const Run& run) {
        return run.memmoveShare ? Format("%.1f %%", *run.memmoveShare) : std::string("n/a");
      },
      "<= 3 %");
  for (std::size_t p = 0; p < n; ++p) {
    const std::string where = placeText(b.placements[p]);
    for (const bool big : {true, false}) {
      const std::size_t rows = big ? b.opt.rows : b.opt.concurrentRows;
      table.Row(
          Format("Cold peak RSS growth / frames, %zu rows (table, series), %s", rows,
                 where.c_str()),
          p,
          [&](const Run& run) {
            // r[0] is the table and r[1] the series. Growth of 84 MB for 60 MB of frames is 1.40x,
            // just at the target for the large answer.
            double r[2];
            for (int f = 0; f < 2; ++f) {
              const FormFigures& x = run.forms[f];
              r[f] = static_cast<double>(big ? x.coldGrowth : x.smallColdGrowth) /
                     static_cast<double>(big ? x.frameBytes : x.smallFrameBytes);
            }
            return Format("%.2fx, %.2fx", r[0], r[1]);
          },
          big ? "<= 1.4x both" : "<= 2.0x");
    }
    table.Row(
        Format("10-row query added p50 / p99 (QueryData minus libcurl POST), %s", where.c_str()), p,
        [&](const Run& run) {
          // Percentiles are subtracted from each other, not call from call, so a p99 difference
          // does not belong to one pair of calls. libcurl's small POSTs are one series for the
          // whole benchmark, so every placement and column is compared with the same numbers. A
          // p50 of 0.45 ms against 0.20 ms prints as +0.25.
          return Format("%+.2f / %+.2f ms",
                        (Percentile(run.smallQuery, 0.5) - Percentile(b.smallCurl, 0.5)) * kMs,
                        (Percentile(run.smallQuery, 0.99) - Percentile(b.smallCurl, 0.99)) * kMs);
        },
        "<= +0.3 / <= +0.5 ms");
  }
}

}  // namespace tarnvik::bench
