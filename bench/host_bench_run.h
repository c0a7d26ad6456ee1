// host_bench's state and phases: what each phase measures, for which plugin on which CPUs.
//
// A `Run` is one plugin executable (this build or the baseline) on one `Placement` (all the
// CPUs given, or two of them); every phase visits all runs, interleaved call by call, so load
// from other processes on the machine spreads over all figures alike. The floors (libcurl
// downloading the same answers, simdjson decoding them) are measured in the same loops.
// Single-threaded: the phases start their own threads and join them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/curl_floor.h"
#include "bench/plugin_process.h"
#include "tools/sample_endpoint/test_server.h"

namespace tarnvik::bench {

struct Options {
  std::string plugin;
  std::string baseline;  // a second plugin executable, measured alongside
  std::string dump;
  std::string decodeOnly;  // "table" or "series": only decode that form from memory
  std::size_t rows = 1'000'000;
  int reps = 7;
  int smallReps = 400;
  std::vector<int> cpus;     // "all cores"
  std::vector<int> twoCpus;  // the two-core placement
  int concurrent = 32;       // calls at once
  std::size_t concurrentRows = 100'000;
  int concurrentReps = 5;
  bool profile = true;  // sample the plugin with perf for the memmove share
};

// CPUs a plugin (and the libcurl floor compared with it) runs on, with that floor's figures.
struct Placement {
  std::string name;
  std::vector<int> cpus;
  std::vector<double> curlWall, curlCpu, curlEndpointCpu;  // one large download
  std::vector<double> batchWall, batchCpu;                 // concurrent small downloads
};

// One form's figures for one run.
struct FormFigures {
  const char* name = "";
  const char* model = "";
  std::size_t frameBytes = 0, answerBytes = 0;            // the large answer
  std::size_t smallFrameBytes = 0, smallAnswerBytes = 0;  // the concurrent calls' answer
  long coldGrowth = 0, smallColdGrowth = 0;
  std::vector<double> wall, pluginCpu, clientCpu, endpointCpu, warmGrowth;
  // Concurrent calls over the one channel, and over a channel per caller.
  std::vector<double> batchWall, batchPluginCpu, batchCallP50;
  std::vector<double> batchBusyCpu;    // of every process on the run's CPUs
  std::vector<double> batchClientCpu;  // of this process (the gRPC client) and the endpoint
  std::vector<double> ownWall, ownPluginCpu;
};

struct Run {
  std::string label;  // "now" or "baseline"
  std::string path;
  std::size_t placement = 0;
  FormFigures forms[2];
  std::vector<double> smallQuery, roundTrip;
  std::optional<double> memmoveShare;      // percent of a warm table call's samples
  std::unique_ptr<PluginProcess> process;  // the warm one
  std::vector<std::shared_ptr<grpc::Channel>> ownChannels;  // one per concurrent caller
};

// Everything the phases share.
struct Bench {
  Options opt;
  testing::SampleEndpointProcess server;
  std::string bigUrl, concurrentUrl, smallUrl;  // data source URLs
  std::string body;                             // the large answer, as libcurl received it
  std::size_t concurrentBodyBytes = 0;          // the concurrent calls' answer, as received
  std::vector<double> smallCurl;                // libcurl POSTs of the 10-row answer
  CurlClient curl;
  std::vector<Placement> placements;
  std::vector<Run> runs;

  // The endpoint's SQL address under a data source URL.
  static std::string Sql(const std::string& base) { return base + "/api/v2/sql?chunked=true"; }
};

// Launches `path` with every thread on `cpus`; exits when it does not start.
std::unique_ptr<PluginProcess> LaunchPlugin(const std::string& path, const std::vector<int>& cpus);

// The phases, in the order main runs them.
void MeasureCold(Bench& b);        // first call of a fresh process per form and answer size
void StartWarm(Bench& b);          // one process per run for the phases after
void MeasureWarm(Bench& b);        // the large answer, with the floors, interleaved
void MeasureConcurrent(Bench& b);  // many calls at once, with libcurl's figures
void MeasureSmall(Bench& b);       // 10-row queries against a libcurl POST
void ProfileMemmove(Bench& b);     // perf samples of warm table calls
void StopWarm(Bench& b);

// Only decode the answer from memory, alternating with simdjson's DOM parse.
void DecodeOnly(const Bench& b);

// The raw figures, then the table of figures against their targets.
void PrintFigures(const Bench& b);
void PrintTargetTable(const Bench& b);

}  // namespace tarnvik::bench
