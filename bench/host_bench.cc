// The plugin as Grafana runs it, measured against the floors it should come close to.
//
//   host_bench [--plugin PATH] [--baseline PATH] [--rows N] [--reps N] [--small-reps N]
//              [--cpus LIST] [--two-cpus LIST] [--concurrent N] [--concurrent-rows N]
//              [--concurrent-reps N] [--no-profile] [--dump DIR] [--decode-only table|series]
//
// One run, everything interleaved rep by rep so that load from other processes on the machine
// spreads over all figures alike, and all of it twice: with the plugin on every CPU of
// --cpus (a `taskset -c` list; default all this process may use) and on two of them
// (--two-cpus; default the last two of --cpus). The plugin is launched pinned, so it sees
// those CPUs as all it may use; libcurl's figures are taken on the same CPUs.
//   - QueryData (table and time series) of a ROWS-row answer from the sample endpoint (default
//     1,000,000 rows in chunks of 10,000, about 60 MB) through a C++ gRPC client over the
//     plugin's Unix socket, against libcurl downloading the same answer in this process;
//   - --concurrent calls (default 32) of a --concurrent-rows answer (default 100,000) at once
//     over the one channel Grafana would hold: rows/s, plugin CPU per call and cores busy
//     (plugin CPU / wall), against as many libcurl downloads at once; tables also over a
//     channel per caller, which shows what the one connection costs;
//   - peak resident memory growth of the plugin over one call against its frame bytes: cold
//     (the first call of a fresh process, per form and answer size) and warm;
//   - the table and series builders decoding the answer from memory in this process (the CPU
//     of every thread, the decode pool's included), against simdjson parsing the same bytes
//     on one thread;
//   - a 10-row query: QueryData p50/p99 against libcurl POSTing on a reused connection;
//   - with `perf` allowed to sample the plugin (--no-profile skips it), the memmove share of a
//     warm table call.
// Then the summary table (figure per placement, one column per plugin, target). --baseline
// adds a second plugin executable (the starting build, say), measured call for call beside.
//
// --dump DIR writes (for --plugin) each form's answer of the first call to DIR/<form>.response
// (the message bytes as received) and DIR/<form>.frames (every frame, in order, as an 8-byte
// little-endian length and the Arrow file), so two builds can be compared byte for byte.
//
// --decode-only FORM skips the plugin and only decodes that form from memory, REPS times,
// alternating with simdjson's DOM parse: a short run to profile the reader and builders.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/cpu_mask.h"
#include "bench/host_bench_run.h"
#include "bench/plugin_calls.h"

namespace {

using namespace tarnvik::bench;

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "%s\nusage: host_bench [--plugin PATH] [--baseline PATH] [--rows N] [--reps N] "
               "[--small-reps N] [--cpus LIST] [--two-cpus LIST] [--concurrent N] "
               "[--concurrent-rows N] [--concurrent-reps N] [--no-profile] [--dump DIR] "
               "[--decode-only table|series]\n",
               problem.c_str());
  std::exit(2);
}

std::vector<int> cpuList(const std::string& value) {
  auto cpus = ParseCpuList(value);
  if (!cpus) usage("not a CPU list: " + value);
  return *cpus;
}

Options parse(int argc, char** argv) {
  Options o;
  o.plugin = TARNVIK_PLUGIN_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--no-profile") {
      o.profile = false;
      continue;
    }
    if (i + 1 >= argc) usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--plugin") {
      o.plugin = value;
    } else if (flag == "--baseline") {
      o.baseline = value;
    } else if (flag == "--rows") {
      o.rows = std::stoul(value);
    } else if (flag == "--reps") {
      o.reps = std::max(1, std::stoi(value));
    } else if (flag == "--small-reps") {
      o.smallReps = std::max(10, std::stoi(value));
    } else if (flag == "--cpus") {
      o.cpus = cpuList(value);
    } else if (flag == "--two-cpus") {
      o.twoCpus = cpuList(value);
    } else if (flag == "--concurrent") {
      o.concurrent = std::max(1, std::stoi(value));
    } else if (flag == "--concurrent-rows") {
      o.concurrentRows = std::stoul(value);
    } else if (flag == "--concurrent-reps") {
      o.concurrentReps = std::max(1, std::stoi(value));
    } else if (flag == "--dump") {
      o.dump = value;
    } else if (flag == "--decode-only" && (value == "table" || value == "series")) {
      o.decodeOnly = value;
    } else {
      usage("unknown option " + flag);
    }
  }
  if (o.cpus.empty()) o.cpus = AllowedCpus();
  if (o.twoCpus.empty()) {
    // The last two: the first CPUs of a machine tend to take more of its interrupts.
    o.twoCpus.assign(o.cpus.end() - std::min<std::ptrdiff_t>(2, std::ssize(o.cpus)), o.cpus.end());
  }
  return o;
}

// The placements and, for each, this build's run and the baseline's.
void planRuns(Bench& b) {
  b.placements.emplace_back().cpus = b.opt.cpus;
  b.placements.back().name = "all cores";
  if (b.opt.twoCpus != b.opt.cpus) {
    Placement& two = b.placements.emplace_back();
    two.name = std::to_string(b.opt.twoCpus.size()) + " cores";
    two.cpus = b.opt.twoCpus;
  }
  for (std::size_t p = 0; p < b.placements.size(); ++p) {
    for (const bool baseline : {false, true}) {
      if (baseline && b.opt.baseline.empty()) continue;
      Run& run = b.runs.emplace_back();
      run.label = baseline ? "baseline" : "now";
      run.path = baseline ? b.opt.baseline : b.opt.plugin;
      run.placement = p;
      run.forms[0].name = "table";
      run.forms[0].model = kTableModel;
      run.forms[1].name = "series";
      run.forms[1].model = kSeriesModel;
    }
  }
  std::printf("now      plugin %s\n", b.opt.plugin.c_str());
  if (!b.opt.baseline.empty()) std::printf("baseline plugin %s\n", b.opt.baseline.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  Bench b;
  b.opt = parse(argc, argv);
  if (!b.opt.dump.empty()) std::filesystem::create_directories(b.opt.dump);
  if (!b.server.ok()) {
    std::fprintf(stderr, "sample endpoint: %s\n", b.server.error().c_str());
    return 1;
  }
  b.bigUrl = b.server.ScriptUrl("big", {std::to_string(b.opt.rows)});
  b.concurrentUrl = b.server.ScriptUrl("big", {std::to_string(b.opt.concurrentRows)});
  b.smallUrl = b.server.ScriptUrl("big", {"10"});
  // Also makes the endpoint generate each answer once.
  b.curl.Post(Bench::Sql(b.bigUrl), &b.body);
  b.concurrentBodyBytes = b.curl.Post(Bench::Sql(b.concurrentUrl));
  std::printf(
      "answer: %zu rows, %.1f MB; %d reps, %d small reps; %d calls at once of %zu rows "
      "(%.1f MB), %d reps\n",
      b.opt.rows, static_cast<double>(b.body.size()) / 1e6, b.opt.reps, b.opt.smallReps,
      b.opt.concurrent, b.opt.concurrentRows, static_cast<double>(b.concurrentBodyBytes) / 1e6,
      b.opt.concurrentReps);
  if (!b.opt.decodeOnly.empty()) {
    DecodeOnly(b);
    return 0;
  }
  planRuns(b);
  MeasureCold(b);
  StartWarm(b);
  MeasureWarm(b);
  MeasureConcurrent(b);
  MeasureSmall(b);
  if (b.opt.profile) ProfileMemmove(b);
  StopWarm(b);
  PrintFigures(b);
  PrintTargetTable(b);
  curl_global_cleanup();
  return 0;
}
