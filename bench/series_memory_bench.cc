// Memory of time series answers with many series, through the plugin as Grafana runs it.
//
//   series_memory_bench [--plugin PATH] [--baseline PATH] [--cases NxR,...] [--bound X]
//                       [--dump DIR]
//
// For each case (default 100000x1 and 300000x2: N series of R rows each, columns time,
// host and value, in chunks of 10,000 rows, every series' rows spread over the answer), a
// fresh plugin process answers one series QueryData from an endpoint in this process, then
// the same query again. Printed per plugin and case: the answer's bytes, the plugin's peak
// resident growth over the first (cold) call and the second (warm) one, their ratios to the
// answer, and what the plugin still holds after each call. Every series has its own frame,
// so the answer is mostly the frames' Arrow metadata.
//
// --dump DIR writes each build's answer of the first call, as received, to
// DIR/<case>.<build>.response, so that two builds can be compared byte for byte with cmp.
//
// Exits 1 when a cold or warm peak growth of --plugin passes --bound (default 1.5) times the
// answer's bytes: the plugin may hold about the answer while it sends it, not several copies.
#include <grpcpp/impl/client_unary_call.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/plugin_calls.h"
#include "bench/plugin_process.h"
#include "proto/backend.pb.h"
#include "tools/sample_endpoint/http_server.h"

namespace {

using namespace tarnvik;

struct Case {
  std::size_t series = 0;
  std::size_t rows = 0;  // per series
  std::vector<std::string> chunks;
};

constexpr std::size_t kRowsPerChunk = 10'000;

// Row k of the answer belongs to series k % N; series names are all the same length.
std::vector<std::string> makeChunks(std::size_t series, std::size_t rows) {
  std::vector<std::string> chunks;
  const std::size_t total = series * rows;
  std::string chunk;
  char host[32];
  for (std::size_t k = 0; k < total; ++k) {
    if (chunk.empty()) {
      chunk = R"({"columns":["time","host","value"],"metadata":["TIMESTAMP","VARCHAR","DOUBLE"],)"
              R"("rows":[)";
    } else {
      chunk += ',';
    }
    std::snprintf(host, sizeof host, "host-%07zu", k % series);
    chunk += "[" + std::to_string(1'700'000'000'000 + (k / series) * 60'000) + ",\"" + host +
             "\"," + std::to_string(k % 1000) + ".5]";
    if ((k + 1) % kRowsPerChunk == 0 || k + 1 == total) {
      chunk += "]}\n";
      chunks.push_back(std::move(chunk));
      chunk.clear();
    }
  }
  return chunks;
}

void dump(const grpc::ByteBuffer& answer, const std::string& path) {
  std::vector<grpc::Slice> slices;
  (void)answer.Dump(&slices);
  std::ofstream out(path, std::ios::binary);
  for (const grpc::Slice& s : slices) {
    out.write(reinterpret_cast<const char*>(s.begin()), static_cast<std::streamsize>(s.size()));
  }
}

struct Figures {
  std::size_t answer = 0;
  long coldPeak = 0, coldHeld = 0, warmPeak = 0, warmHeld = 0;
};

Figures measure(const std::string& plugin, const std::string& url, const std::string& dumpPath) {
  bench::PluginProcess process(plugin);
  if (!process.ok()) {
    std::fprintf(stderr, "plugin: %s\n", process.error().c_str());
    std::exit(1);
  }
  Figures f;
  const auto req = bench::QueryRequest(
      url, R"({"formatQuery":"select $from $to","alias":"$tag_host $field_name"})");
  for (int call = 0; call < 2; ++call) {
    const long before = process.RssBytes();
    process.ResetPeak();
    {
      const grpc::ByteBuffer answer = bench::QueryData(*process.channel(), req);
      f.answer = answer.Length();
      if (call == 0 && !dumpPath.empty()) dump(answer, dumpPath);
    }
    const long peak = process.PeakRssBytes() - before;
    // The server thread frees the answer once it is sent, which may be just after the reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long held = process.RssBytes() - before;
    (call == 0 ? f.coldPeak : f.warmPeak) = peak;
    (call == 0 ? f.coldHeld : f.warmHeld) = held;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = TARNVIK_PLUGIN_PATH, baseline, cases = "100000x1,300000x2", dumpDir;
  double bound = 1.5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--plugin") {
      plugin = value;
    } else if (flag == "--baseline") {
      baseline = value;
    } else if (flag == "--cases") {
      cases = value;
    } else if (flag == "--dump") {
      dumpDir = value;
    } else if (flag == "--bound") {
      bound = std::stod(value);
    } else {
      std::fprintf(stderr,
                   "usage: series_memory_bench [--plugin PATH] [--baseline PATH] "
                   "[--cases NxR,...] [--bound X] [--dump DIR]\n");
      return 2;
    }
  }
  std::vector<Case> all;
  for (std::size_t start = 0; start < cases.size();) {
    std::size_t end = cases.find(',', start);
    if (end == std::string::npos) end = cases.size();
    const std::string one = cases.substr(start, end - start);
    const std::size_t x = one.find('x');
    Case c;
    c.series = std::stoul(one.substr(0, x));
    c.rows = x == std::string::npos ? 1 : std::stoul(one.substr(x + 1));
    c.chunks = makeChunks(c.series, c.rows);
    all.push_back(std::move(c));
    start = end + 1;
  }

  if (!dumpDir.empty()) std::filesystem::create_directories(dumpDir);
  sample::HttpServer server;
  const auto port = server.Bind("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "endpoint: %s\n", port.error().message.c_str());
    return 1;
  }
  // Path /case/K/... answers case K.
  std::thread([&server, &all] {
    server.Serve([&all](const sample::HttpRequest& req, sample::ResponseWriter& out) {
      const std::string_view path = req.path();
      const std::size_t k =
          path.starts_with("/case/") ? std::stoul(std::string(path.substr(6))) : all.size();
      if (k >= all.size()) {
        out.SendFixed(404, "text/plain", "no such case");
        return;
      }
      const std::vector<std::string_view> views(all[k].chunks.begin(), all[k].chunks.end());
      if (out.StartChunked(200, "application/json") && out.SendChunks(views)) out.FinishChunked();
    });
  }).detach();

  std::vector<std::pair<std::string, std::string>> subjects = {{"plugin", plugin}};
  if (!baseline.empty()) subjects.emplace_back("baseline", baseline);
  const double mb = 1e6;
  bool over = false;
  std::printf("%-9s %-11s %10s %11s %7s %10s %11s %7s %10s\n", "build", "case", "answer MB",
              "cold peak", "ratio", "cold held", "warm peak", "ratio", "warm held");
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(*port) + "/case/" + std::to_string(k);
    const std::string name = std::to_string(all[k].series) + "x" + std::to_string(all[k].rows);
    for (const auto& [label, path] : subjects) {
      const Figures f = measure(
          path, url, dumpDir.empty() ? "" : dumpDir + "/" + name + "." + label + ".response");
      const double answer = static_cast<double>(f.answer);
      const double cold = static_cast<double>(f.coldPeak) / answer;
      const double warm = static_cast<double>(f.warmPeak) / answer;
      std::printf("%-9s %-11s %10.1f %8.1f MB %6.2fx %7.1f MB %8.1f MB %6.2fx %7.1f MB\n",
                  label.c_str(), name.c_str(), answer / mb, static_cast<double>(f.coldPeak) / mb,
                  cold, static_cast<double>(f.coldHeld) / mb, static_cast<double>(f.warmPeak) / mb,
                  warm, static_cast<double>(f.warmHeld) / mb);
      std::fflush(stdout);
      if (label == "plugin" && (cold > bound || warm > bound)) over = true;
    }
  }
  if (over) {
    std::printf("FAIL: peak growth of the plugin passes %.2fx its answer\n", bound);
    return 1;
  }
  return 0;
}
