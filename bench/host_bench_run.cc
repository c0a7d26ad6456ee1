/*
 * Takes the measurements and stores them in the shared Bench, mostly as one entry per rep, which
 * the report later reduces to medians and percentiles. MeasureCold has to run first, because the
 * warm and concurrent calls use the answer sizes it records. StartWarm then launches the processes
 * and channels that the warm, concurrent, small and profiling steps reuse until StopWarm. CPU and
 * memory figures are differences between readings taken around a call. DecodeOnly stands apart: it
 * needs no plugin, only the downloaded answer, and prints its own result.
 */
#include "bench/host_bench_run.h"

#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_figures.h"
#include "bench/cpu_mask.h"
#include "bench/decode_floor.h"
#include "bench/machine_load.h"
#include "bench/perf_share.h"
#include "bench/plugin_calls.h"

namespace tarnvik::bench {
namespace {

// f is 0 for table and 1 for series, the order in which planRuns fills the forms.
FormFigures& formOf(Run& run, int f) { return run.forms[f]; }

// Runs step(rep, k) for every k of `steps`, starting at a different step each rep.
template <class F>
void interleave(int reps, int steps, F&& step) {
  // With three steps the reps run 0 1 2, then 1 2 0, then 2 0 1. Each step runs exactly once per
  // rep, so the vectors it fills get one entry per rep and stay aligned by index.
  for (int rep = 0; rep < reps; ++rep) {
    for (int k = 0; k < steps; ++k) step((rep + k) % steps);
  }
}

// One fresh plugin process, one call: its frame bytes, answer bytes and peak RSS growth.
struct Cold {
  std::size_t frames = 0, answer = 0;
  long growth = 0;
};

// The process belongs to this function, so no call finds memory that an earlier one left behind.
// CheckAnswer runs after the growth has been read.
Cold coldCall(const Run& run, const std::vector<int>& cpus, const std::string& url,
              const char* model, const std::string& dumpStem) {
  const auto plugin = LaunchPlugin(run.path, cpus);
  const auto req = QueryRequest(url, model);
  // The peak is reset after startup and before the baseline is read; otherwise a higher peak from
  // launching the plugin would be counted as growth of this call.
  plugin->ResetPeak();
  const long before = plugin->RssBytes();
  const grpc::ByteBuffer answer = QueryData(*plugin->channel(), req);
  Cold cold;
  cold.growth = plugin->PeakRssBytes() - before;
  cold.answer = answer.Length();
  cold.frames = CheckAnswer(answer, dumpStem);
  return cold;
}

// Needs the process from StartWarm and the answerBytes from MeasureCold.
void warmCall(Bench& b, Run& run, FormFigures& form) {
  PluginProcess& plugin = *run.process;
  const auto req = QueryRequest(b.bigUrl, form.model);
  plugin.ResetPeak();
  const long before = plugin.RssBytes();
  // The readings are nested: the wall clock starts last and is read first, so reading the other
  // counters does not add to the wall time. The client's CPU is next, so the reads of the plugin's
  // and endpoint's counters are not charged to the client.
  const double pluginCpu = plugin.CpuSeconds();
  const double endpointCpu = ProcessCpuSeconds(b.server.pid());
  const double cpu = CpuNow(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = Clock::now();
  const grpc::ByteBuffer answer = QueryData(*plugin.channel(), req);
  form.wall.push_back(SecondsSince(start));
  form.clientCpu.push_back(CpuNow(CLOCK_PROCESS_CPUTIME_ID) - cpu);
  form.pluginCpu.push_back(plugin.CpuSeconds() - pluginCpu);
  form.endpointCpu.push_back(ProcessCpuSeconds(b.server.pid()) - endpointCpu);
  form.warmGrowth.push_back(static_cast<double>(plugin.PeakRssBytes() - before));
  // Timings are comparable only for equal work, so an answer whose length differs from the cold
  // one ends the benchmark. Only the length is compared, not the bytes.
  if (answer.Length() != form.answerBytes) {
    std::fprintf(stderr, "%s answer changed size between calls\n", form.name);
    std::exit(1);
  }
}

void curlDownload(Bench& b, Placement& place, CurlCallers& one) {
  // The endpoint is a process of its own, so its CPU is read separately; PrintTargetTable adds it
  // to libcurl's.
  const double endpointCpu = ProcessCpuSeconds(b.server.pid());
  const BatchFigures f = one.Download(Bench::Sql(b.bigUrl), place.cpus, b.body.size());
  place.curlWall.push_back(f.wallSeconds);
  place.curlCpu.push_back(f.cpuSeconds);
  place.curlEndpointCpu.push_back(ProcessCpuSeconds(b.server.pid()) - endpointCpu);
}

// With ownChannels the calls go over the run's channel per caller and only wall and plugin CPU are
// kept; otherwise they share the process's one channel and every figure is kept.
void concurrentCalls(Bench& b, Run& run, FormFigures& form, bool ownChannels) {
  const auto req = QueryRequest(b.concurrentUrl, form.model);
  const std::vector<std::shared_ptr<grpc::Channel>> shared{run.process->channel()};
  const std::vector<int>& cpus = b.placements[run.placement].cpus;
  const double busy = BusyCpuSeconds(cpus);
  // The client and the endpoint are summed into one number, which is how printRun reports them.
  const double client = CpuNow(CLOCK_PROCESS_CPUTIME_ID) + ProcessCpuSeconds(b.server.pid());
  const double pluginCpu = run.process->CpuSeconds();
  const CallBatch batch = ConcurrentQueryData(ownChannels ? run.ownChannels : shared,
                                              b.opt.concurrent, req, form.smallAnswerBytes);
  // The plugin's counter is read last before the batch and first after it, so its window is the
  // tightest of the three.
  const double cpu = run.process->CpuSeconds() - pluginCpu;
  const double busyCpu = BusyCpuSeconds(cpus) - busy;
  const double clientCpu =
      CpuNow(CLOCK_PROCESS_CPUTIME_ID) + ProcessCpuSeconds(b.server.pid()) - client;
  if (ownChannels) {
    form.ownWall.push_back(batch.wallSeconds);
    form.ownPluginCpu.push_back(cpu);
  } else {
    form.batchWall.push_back(batch.wallSeconds);
    form.batchPluginCpu.push_back(cpu);
    // Median of the calls within this batch; printRun then takes the median over the batches.
    form.batchCallP50.push_back(Median(batch.callSeconds));
    form.batchBusyCpu.push_back(busyCpu);
    form.batchClientCpu.push_back(clientCpu);
  }
}

}  // namespace

std::unique_ptr<PluginProcess> LaunchPlugin(const std::string& path, const std::vector<int>& cpus) {
  std::unique_ptr<PluginProcess> plugin;
  // The process is created inside RunPinned because a child inherits the CPU affinity of the
  // thread that starts it; pinning it later would let it see more CPUs while it starts.
  RunPinned(cpus, [&] { plugin = std::make_unique<PluginProcess>(path); });
  if (!plugin->ok()) {
    std::fprintf(stderr, "plugin %s: %s\n", path.c_str(), plugin->error().c_str());
    std::exit(1);
  }
  return plugin;
}

// Every form and run gets two fresh processes, one per answer size: four runs make 4 x 2 x 2 = 16
// launches. Each figure is a single sample, not a median.
void MeasureCold(Bench& b) {
  for (int f = 0; f < 2; ++f) {
    for (Run& run : b.runs) {
      FormFigures& form = formOf(run, f);
      const std::vector<int>& cpus = b.placements[run.placement].cpus;
      // The dump is of this build on all cores: the frames do not depend on the CPUs.
      const bool dump = !b.opt.dump.empty() && &run == &b.runs[0];
      const Cold big = coldCall(run, cpus, b.bigUrl, form.model,
                                dump ? b.opt.dump + "/" + std::string(form.name) : "");
      form.frameBytes = big.frames;
      form.answerBytes = big.answer;
      form.coldGrowth = big.growth;
      const Cold small = coldCall(run, cpus, b.concurrentUrl, form.model, "");
      form.smallFrameBytes = small.frames;
      form.smallAnswerBytes = small.answer;
      form.smallColdGrowth = small.growth;
    }
  }
}

// The discarded calls at the end take both forms at both sizes through the process once, so its
// first-call costs stay out of the warm figures.
void StartWarm(Bench& b) {
  for (Run& run : b.runs) {
    run.process = LaunchPlugin(run.path, b.placements[run.placement].cpus);
    // One channel for each of the calls that concurrentCalls makes at once.
    for (int i = 0; i < b.opt.concurrent; ++i) run.ownChannels.push_back(run.process->NewChannel());
    for (const FormFigures& form : run.forms) {
      (void)QueryData(*run.process->channel(), QueryRequest(b.bigUrl, form.model));
      (void)QueryData(*run.process->channel(), QueryRequest(b.concurrentUrl, form.model));
    }
  }
}

void StopWarm(Bench& b) {
  for (Run& run : b.runs) {
    // The extra channels are released before the process they connect to is stopped. The figures
    // stay in the Run for the report.
    run.ownChannels.clear();
    run.process->Stop();
  }
}

// Per rep: libcurl's download on each placement, the in-process decode floors, and every
// run's call of each form.
void MeasureWarm(Bench& b) {
  // simdjson needs readable padding behind the input, so the body is copied once here, outside the
  // timed steps.
  const simdjson::padded_string padded(b.body);
  CurlCallers one(1);
  std::vector<double> dom, onDemand, table, series;
  std::size_t domRows = 0;
  const int floors = static_cast<int>(b.placements.size());
  // Two placements and four runs make 2 + 3 + 8 = 13 steps: 0 and 1 download, 2 to 4 decode, 5 to
  // 12 call the plugin. Step 10 becomes 5 after both subtractions, which is run 2 and, being odd,
  // its series form.
  const int steps = floors + 3 + static_cast<int>(b.runs.size()) * 2;
  interleave(b.opt.reps, steps, [&](int step) {
    if (step < floors) return curlDownload(b, b.placements[static_cast<std::size_t>(step)], one);
    step -= floors;
    if (step == 0) return dom.push_back(SimdjsonDomCpu(padded, domRows));
    if (step == 1) return onDemand.push_back(SimdjsonOnDemandCpu(padded));
    if (step == 2) {
      table.push_back(DecodeCpu(b.body, true));
      return series.push_back(DecodeCpu(b.body, false));
    }
    step -= 3;
    Run& run = b.runs[static_cast<std::size_t>(step / 2)];
    warmCall(b, run, formOf(run, step % 2));
  });
  std::printf(
      "decode from memory (process CPU, median): simdjson DOM %.0f ms (%zu rows), on-demand %.0f "
      "ms; table build %.0f ms (%.2fx DOM), series build %.0f ms (%.2fx DOM)\n",
      Median(dom) * 1e3, domRows, Median(onDemand) * 1e3, Median(table) * 1e3,
      Median(table) / Median(dom), Median(series) * 1e3, Median(series) / Median(dom));
}

// Per rep: libcurl's concurrent downloads on each placement, then each run's batch of each
// form over its one channel, and of tables over a channel per caller.
void MeasureConcurrent(Bench& b) {
  CurlCallers callers(b.opt.concurrent);
  const int floors = static_cast<int>(b.placements.size());
  // Three steps per run: table, series, then table over a channel per caller. With two placements,
  // step 10 becomes 8, so run 2 and its last variant.
  const int steps = floors + static_cast<int>(b.runs.size()) * 3;
  interleave(b.opt.concurrentReps, steps, [&](int step) {
    if (step < floors) {
      Placement& place = b.placements[static_cast<std::size_t>(step)];
      const BatchFigures f =
          callers.Download(Bench::Sql(b.concurrentUrl), place.cpus, b.concurrentBodyBytes);
      place.batchWall.push_back(f.wallSeconds);
      return place.batchCpu.push_back(f.cpuSeconds);
    }
    step -= floors;
    Run& run = b.runs[static_cast<std::size_t>(step / 3)];
    if (step % 3 == 2) return concurrentCalls(b, run, formOf(run, 0), true);
    concurrentCalls(b, run, formOf(run, step % 3), false);
  });
}

// One libcurl POST (on this thread, its connection kept) and one QueryData and refused
// CheckHealth per run per rep, after a few to warm up; the order of the runs alternates so
// that none always follows libcurl's call.
void MeasureSmall(Bench& b) {
  const auto req = QueryRequest(b.smallUrl, kTableModel);
  const std::size_t n = b.runs.size();
  // The 20 negative reps make the same calls but record nothing.
  for (int rep = -20; rep < b.opt.smallReps; ++rep) {
    auto start = Clock::now();
    b.curl.Post(Bench::Sql(b.smallUrl));
    if (rep >= 0) b.smallCurl.push_back(SecondsSince(start));
    for (std::size_t i = 0; i < n; ++i) {
      // Four runs go 0 1 2 3 in even reps and 3 2 1 0 in odd ones. A negative odd rep has
      // remainder -1, which is also not 0, so the warm-up alternates too.
      Run& run = b.runs[rep % 2 == 0 ? i : n - 1 - i];
      start = Clock::now();
      (void)QueryData(*run.process->channel(), req);
      if (rep >= 0) run.smallQuery.push_back(SecondsSince(start));
      start = Clock::now();
      CheckHealth(*run.process->channel());
      if (rep >= 0) run.roundTrip.push_back(SecondsSince(start));
    }
  }
}

// perf samples the warm process of each run on all cores during a few table calls of the
// large answer; glibc's memcpy and memmove are one function (its symbol says memmove).
void ProfileMemmove(Bench& b) {
  for (Run& run : b.runs) {
    if (run.placement != 0) continue;
    PerfSampling perf;
    // One failure ends the profiling for all remaining runs; their share stays unset and the table
    // shows n/a.
    if (!perf.Start(run.process->pid())) {
      std::printf("(perf cannot sample the plugin: no memmove share)\n");
      return;
    }
    const auto req = QueryRequest(b.bigUrl, kTableModel);
    for (int i = 0; i < 3; ++i) (void)QueryData(*run.process->channel(), req);
    run.memmoveShare = perf.StopAndShare({"memmove", "memcpy"});
  }
}

void DecodeOnly(const Bench& b) {
  // Alternated with simdjson's DOM parse of the same bytes, so that both see the same load.
  const simdjson::padded_string padded(b.body);
  std::vector<double> cpu, dom, wall;
  std::size_t domRows = 0;
  for (int rep = 0; rep < b.opt.reps; ++rep) {
    dom.push_back(SimdjsonDomCpu(padded, domRows));
    const auto start = std::chrono::steady_clock::now();
    // parse accepts only "table" and "series", so anything but "table" means series here.
    cpu.push_back(DecodeCpu(b.body, b.opt.decodeOnly == "table"));
    // Wall time is kept beside CPU because the decode pool's threads can make the CPU figure
    // larger than the time that passed.
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf(
      "%s decode+build from memory: CPU %.0f ms (wall %.0f ms), simdjson DOM %.0f ms: %.2fx "
      "(medians of %d)\n",
      b.opt.decodeOnly.c_str(), Median(cpu) * 1e3, Median(wall) * 1e3, Median(dom) * 1e3,
      Median(cpu) / Median(dom), b.opt.reps);
}

}  // namespace tarnvik::bench
