// The plugin as Grafana runs it, measured against the floors it should come close to.
//
//   host_bench [--plugin PATH] [--baseline PATH] [--rows N] [--reps N] [--small-reps N]
//              [--dump DIR] [--decode-only table|series]
//
// One run, everything interleaved rep by rep so that load from other processes on the machine
// spreads over all figures alike:
//   - QueryData (table and time series) of a ROWS-row answer from the sample endpoint (default
//     1,000,000 rows in chunks of 10,000, about 66 MB) through a C++ gRPC client over the
//     plugin's Unix socket, against libcurl downloading the same answer in this process;
//   - peak resident memory growth of the plugin over one call against the frame bytes it
//     answered: cold (the first call of a fresh plugin process, one per form) and warm;
//   - the table and series builders decoding the answer from memory in this process (the CPU
//     of every thread, the decode pool's included), against simdjson parsing the same bytes on
//     one thread (DOM, and on-demand with every cell visited); the answer is copied into the
//     builders' byte source before the clock starts;
//   - a 10-row query: QueryData p50/p99 against libcurl POSTing on a reused connection.
// Then the summary table (figure, measured, target). --baseline adds a second plugin
// executable (an older build, say), measured in the same run, call for call, as a column of
// its own.
//
// --dump DIR writes (for --plugin) each form's answer of the first call to DIR/<form>.response (the
// message bytes as received) and DIR/<form>.frames (every frame, in order, as an 8-byte
// little-endian length and the Arrow file), so two builds can be compared byte for byte with cmp.
//
// --decode-only FORM skips the plugin and only decodes that form from memory, REPS times,
// alternating with simdjson's DOM parse: a short run to profile the reader and builders.
#include <curl/curl.h>
#include <grpcpp/impl/client_unary_call.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/plugin_process.h"
#include "pkg/plugin/builders.h"
#include "pkg/plugin/json/chunked_response.h"
#include "proto/backend.pb.h"
#include "tools/sample_endpoint/test_server.h"

namespace {

using namespace tarnvik;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string plugin = TARNVIK_PLUGIN_PATH;
  std::size_t rows = 1'000'000;
  int reps = 7;
  int smallReps = 400;
  std::string dump;
  std::string baseline;  // a second plugin executable, measured alongside
  // "table" or "series": only decode that form from memory, reps times (for profiling).
  std::string decodeOnly;
};

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuNow(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- libcurl in this process: the transfer floor ----

class CurlClient {
 public:
  CurlClient() : easy_(curl_easy_init()) {}
  ~CurlClient() { curl_easy_cleanup(easy_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // POSTs "select" to `url` on the handle's kept connection; returns the body length, and
  // the body itself when `keep` is given.
  std::size_t Post(const std::string& url, std::string* keep = nullptr) {
    Sink sink{keep, 0};
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "select");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlClient::write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);
    long status = 0;
    if (curl_easy_perform(easy_) != CURLE_OK ||
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      std::fprintf(stderr, "libcurl download of %s failed\n", url.c_str());
      std::exit(1);
    }
    return sink.bytes;
  }

 private:
  struct Sink {
    std::string* keep;
    std::size_t bytes;
  };
  static std::size_t write(char* data, std::size_t, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->bytes += n;
    if (sink->keep != nullptr) sink->keep->append(data, n);
    return n;
  }
  CURL* easy_;
};

// ---- QueryData through the plugin ----

const char* const kTableModel = R"({"formatQuery":"select $from $to","format":"table"})";
const char* const kSeriesModel =
    R"({"formatQuery":"select $from $to","alias":"$tag_host $field_name","offset":"1h"})";

pluginv2::QueryDataRequest queryRequest(const std::string& url, const char* model) {
  pluginv2::QueryDataRequest req;
  auto* settings = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
  settings->set_id(1);
  settings->set_url(url);
  settings->set_jsondata("{}");
  settings->set_lastupdatedms(1);
  req.mutable_plugincontext()->set_orgid(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(model);
  q->mutable_timerange()->set_fromepochms(1'700'000'000'000);
  q->mutable_timerange()->set_toepochms(1'700'003'600'000);
  return req;
}

// The answer stays as the bytes received: parsing it would add the client's decode to every
// figure; it is parsed once, to count and dump the frames.
grpc::ByteBuffer queryData(const std::shared_ptr<grpc::Channel>& channel,
                           const pluginv2::QueryDataRequest& req) {
  static const grpc::internal::RpcMethod kMethod("/pluginv2.Data/QueryData",
                                                 grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  grpc::ByteBuffer answer;
  const grpc::Status status =
      grpc::internal::BlockingUnaryCall<pluginv2::QueryDataRequest, grpc::ByteBuffer,
                                        google::protobuf::MessageLite, grpc::ByteBuffer>(
          channel.get(), kMethod, &ctx, req, &answer);
  if (!status.ok()) {
    std::fprintf(stderr, "QueryData failed: %d %s\n", status.error_code(),
                 status.error_message().c_str());
    std::exit(1);
  }
  return answer;
}

// The cheapest call through the same server and interceptors (refused after the instance
// lookup): what gRPC alone adds to every call.
void checkHealth(const std::shared_ptr<grpc::Channel>& channel) {
  static const grpc::internal::RpcMethod kMethod("/pluginv2.Diagnostics/CheckHealth",
                                                 grpc::internal::RpcMethod::NORMAL_RPC);
  pluginv2::CheckHealthRequest req;
  auto* settings = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
  settings->set_id(1);
  settings->set_lastupdatedms(1);
  grpc::ClientContext ctx;
  grpc::ByteBuffer answer;
  const grpc::Status status =
      grpc::internal::BlockingUnaryCall<pluginv2::CheckHealthRequest, grpc::ByteBuffer,
                                        google::protobuf::MessageLite, grpc::ByteBuffer>(
          channel.get(), kMethod, &ctx, req, &answer);
  if (status.error_code() != grpc::StatusCode::UNIMPLEMENTED) {
    std::fprintf(stderr, "CheckHealth: %d %s\n", status.error_code(),
                 status.error_message().c_str());
    std::exit(1);
  }
}

std::string bytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  out.reserve(buffer.Length());
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Frame bytes of the answer; dumps it when `dumpStem` is set. Exits unless every entry is
// free of errors and has frames.
std::size_t checkAnswer(const grpc::ByteBuffer& buffer, const std::string& dumpStem) {
  const std::string bytes = bytesOf(buffer);
  pluginv2::QueryDataResponse answer;
  if (!answer.ParseFromString(bytes)) {
    std::fprintf(stderr, "answer does not parse\n");
    std::exit(1);
  }
  std::vector<std::string> keys;
  for (const auto& [key, _] : answer.responses()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::size_t total = 0;
  std::string frames;
  for (const std::string& key : keys) {
    const auto& dr = answer.responses().at(key);
    if (!dr.error().empty() || dr.frames_size() == 0) {
      std::fprintf(stderr, "query %s failed: %s\n", key.c_str(), dr.error().c_str());
      std::exit(1);
    }
    for (const std::string& f : dr.frames()) {
      total += f.size();
      const std::uint64_t n = f.size();
      frames.append(reinterpret_cast<const char*>(&n), sizeof n);
      frames += f;
    }
  }
  if (!dumpStem.empty()) {
    std::ofstream(dumpStem + ".response", std::ios::binary) << bytes;
    std::ofstream(dumpStem + ".frames", std::ios::binary) << frames;
  }
  return total;
}

// ---- decoding from memory ----

std::size_t simdjsonDom(const simdjson::padded_string& body, std::size_t& rows) {
  simdjson::dom::parser parser;
  // On one thread, as our reader decodes: a threaded stream parses the next batch on a
  // second thread, whose CPU time a thread clock would not count.
  parser.threaded = false;
  simdjson::dom::document_stream docs;
  if (parser.parse_many(body, 4 << 20).get(docs)) std::exit(1);
  rows = 0;
  for (auto doc : docs) {
    simdjson::dom::array r;
    if (doc["rows"].get_array().get(r)) std::exit(1);
    rows += r.size();
  }
  return rows;
}

// Every cell visited; numbers as their raw text (as the reader keeps them).
std::size_t simdjsonOnDemand(const simdjson::padded_string& body) {
  namespace od = simdjson::ondemand;
  od::parser parser;
  parser.threaded = false;  // see simdjsonDom
  od::document_stream stream;
  if (parser.iterate_many(body, 4 << 20).get(stream)) std::exit(1);
  std::size_t sink = 0;
  for (auto doc : stream) {
    od::object obj = doc.get_object();
    for (auto field : obj) {
      const std::string_view key = field.unescaped_key();
      od::array arr = field.value().get_array();
      for (auto item : arr) {
        if (key != "rows") {
          sink += std::string_view(item.get_string()).size();
          continue;
        }
        for (auto cell : item.get_array()) {
          switch (cell.type()) {
            case od::json_type::string:
              sink += std::string_view(cell.get_string()).size();
              break;
            case od::json_type::number:
              sink += std::string_view(cell.raw_json_token()).size();
              break;
            case od::json_type::boolean:
              sink += bool(cell.get_bool());
              break;
            default:
              break;
          }
        }
      }
    }
  }
  return sink;
}

// The source is made before the clock starts: copying the answer into it is no part of the
// decode (the DOM parse, too, starts from bytes already in memory).
std::size_t buildTable(tarnvik::plugin::ByteSource& source) {
  tarnvik::plugin::ChunkedResponse reader(source);
  return tarnvik::plugin::BuildTable(reader).fields.size();
}

std::size_t buildSeries(tarnvik::plugin::ByteSource& source) {
  tarnvik::plugin::ChunkedResponse reader(source);
  return tarnvik::plugin::BuildTimeSeries(reader, "$tag_host $field_name", 3'600'000).size();
}

// CPU seconds of `work` on every thread of the process: the builders hand a large answer's
// chunks to the decode pool, whose threads do most of the work. Nothing else runs meanwhile.
template <class F>
double cpuOf(F&& work) {
  const double start = cpuNow(CLOCK_PROCESS_CPUTIME_ID);
  const auto result = work();
  const double s = cpuNow(CLOCK_PROCESS_CPUTIME_ID) - start;
  if (result == 0) std::puts("(nothing decoded)");
  return s;
}

double decodeCpu(const std::string& body, bool table) {
  tarnvik::plugin::StringByteSource source(body);
  return cpuOf([&] { return table ? buildTable(source) : buildSeries(source); });
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr,
                   "usage: host_bench [--plugin PATH] [--baseline PATH] [--rows N] [--reps N] "
                   "[--small-reps N] [--dump DIR] [--decode-only table|series]\n");
      std::exit(2);
    }
    const std::string value = argv[++i];
    if (flag == "--plugin") {
      o.plugin = value;
    } else if (flag == "--rows") {
      o.rows = std::stoul(value);
    } else if (flag == "--reps") {
      o.reps = std::max(1, std::stoi(value));
    } else if (flag == "--small-reps") {
      o.smallReps = std::max(10, std::stoi(value));
    } else if (flag == "--baseline") {
      o.baseline = value;
    } else if (flag == "--dump") {
      o.dump = value;
    } else if (flag == "--decode-only" && (value == "table" || value == "series")) {
      o.decodeOnly = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return o;
}

struct FormFigures {
  const char* name = "";
  const char* model = "";
  double ratioTarget = 0;
  std::size_t frameBytes = 0;
  std::size_t answerBytes = 0;
  long coldGrowth = 0;
  std::vector<double> wall, pluginCpu, clientCpu, endpointCpu, warmGrowth;
};

// One plugin executable under test, with its figures.
struct Subject {
  std::string label;
  std::string path;
  FormFigures forms[2];
  std::vector<double> smallQuery, roundTrip;
  std::unique_ptr<bench::PluginProcess> process;  // the warm one
};

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  curl_global_init(CURL_GLOBAL_ALL);
  if (!opt.dump.empty()) std::filesystem::create_directories(opt.dump);

  testing::SampleEndpointProcess server;
  if (!server.ok()) {
    std::fprintf(stderr, "sample endpoint: %s\n", server.error().c_str());
    return 1;
  }
  const std::string bigBase = server.ScriptUrl("big", {std::to_string(opt.rows)});
  const std::string smallBase = server.ScriptUrl("big", {"10"});
  const std::string sqlPath = "/api/v2/sql?chunked=true";

  CurlClient curl;
  std::string body;
  curl.Post(bigBase + sqlPath, &body);  // also makes the endpoint generate the answer once
  const double answerMB = static_cast<double>(body.size()) / 1e6;
  std::printf("answer: %zu rows, %.1f MB; %d reps, %d small reps\n", opt.rows, answerMB, opt.reps,
              opt.smallReps);
  if (!opt.decodeOnly.empty()) {
    // Alternated with simdjson's DOM parse of the same bytes, so that both see the same load.
    const simdjson::padded_string padded(body);
    std::vector<double> cpu, dom, wall;
    std::size_t domRows = 0;
    for (int rep = 0; rep < opt.reps; ++rep) {
      dom.push_back(cpuOf([&] { return simdjsonDom(padded, domRows); }));
      const auto start = Clock::now();
      cpu.push_back(decodeCpu(body, opt.decodeOnly == "table"));
      wall.push_back(since(start));
    }
    std::printf(
        "%s decode+build from memory: CPU %.0f ms (wall %.0f ms), simdjson DOM %.0f ms: %.2fx "
        "(medians of %d)\n",
        opt.decodeOnly.c_str(), median(cpu) * 1e3, median(wall) * 1e3, median(dom) * 1e3,
        median(cpu) / median(dom), opt.reps);
    return 0;
  }

  std::vector<Subject> subjects(opt.baseline.empty() ? 1 : 2);
  subjects[0].label = "now";
  subjects[0].path = opt.plugin;
  if (!opt.baseline.empty()) {
    subjects[1].label = "baseline";
    subjects[1].path = opt.baseline;
  }
  for (Subject& sub : subjects) {
    std::printf("%-8s plugin %s\n", sub.label.c_str(), sub.path.c_str());
    sub.forms[0].name = "table";
    sub.forms[0].model = kTableModel;
    sub.forms[0].ratioTarget = 1.5;
    sub.forms[1].name = "series";
    sub.forms[1].model = kSeriesModel;
    sub.forms[1].ratioTarget = 2.0;
  }

  // Cold: the first call of a fresh plugin process per form.
  for (int f = 0; f < 2; ++f) {
    for (Subject& sub : subjects) {
      FormFigures& form = sub.forms[f];
      bench::PluginProcess plugin(sub.path);
      if (!plugin.ok()) {
        std::fprintf(stderr, "plugin: %s\n", plugin.error().c_str());
        return 1;
      }
      const auto req = queryRequest(bigBase, form.model);
      plugin.ResetPeak();
      const long before = plugin.RssBytes();
      const grpc::ByteBuffer answer = queryData(plugin.channel(), req);
      form.coldGrowth = plugin.PeakRssBytes() - before;
      form.answerBytes = answer.Length();
      const std::string stem =
          opt.dump.empty() || &sub != &subjects[0] ? "" : opt.dump + "/" + std::string(form.name);
      form.frameBytes = checkAnswer(answer, stem);
    }
  }

  // Warm and interleaved: one plugin process per executable serves both forms; each rep also
  // downloads with libcurl and decodes from memory, starting at a different step each time.
  for (Subject& sub : subjects) {
    sub.process = std::make_unique<bench::PluginProcess>(sub.path);
    if (!sub.process->ok()) {
      std::fprintf(stderr, "plugin: %s\n", sub.process->error().c_str());
      return 1;
    }
    for (const FormFigures& form : sub.forms) {
      (void)queryData(sub.process->channel(), queryRequest(bigBase, form.model));
    }
  }
  simdjson::padded_string padded(body);
  std::vector<double> curlWall, curlCpu, curlEndpointCpu, dom, onDemand, table, series;
  std::size_t domRows = 0;
  const int calls = static_cast<int>(subjects.size()) * 2;
  const int steps = 4 + calls;
  for (int rep = 0; rep < opt.reps; ++rep) {
    for (int k = 0; k < steps; ++k) {
      const int step = (rep + k) % steps;
      if (step == 0) {
        const double endpointCpu = bench::ProcessCpuSeconds(server.pid());
        const double cpu = cpuNow(CLOCK_PROCESS_CPUTIME_ID);
        const auto start = Clock::now();
        if (curl.Post(bigBase + sqlPath) != body.size()) return 1;
        curlWall.push_back(since(start));
        curlCpu.push_back(cpuNow(CLOCK_PROCESS_CPUTIME_ID) - cpu);
        curlEndpointCpu.push_back(bench::ProcessCpuSeconds(server.pid()) - endpointCpu);
      } else if (step == 1) {
        dom.push_back(cpuOf([&] { return simdjsonDom(padded, domRows); }));
      } else if (step == 2) {
        onDemand.push_back(cpuOf([&] { return simdjsonOnDemand(padded); }));
      } else if (step == 3) {
        table.push_back(decodeCpu(body, true));
        series.push_back(decodeCpu(body, false));
      } else {
        Subject& sub = subjects[static_cast<std::size_t>((step - 4) / 2)];
        FormFigures& form = sub.forms[(step - 4) % 2];
        bench::PluginProcess& plugin = *sub.process;
        const auto req = queryRequest(bigBase, form.model);
        plugin.ResetPeak();
        const long before = plugin.RssBytes();
        const double pluginCpu = plugin.CpuSeconds();
        const double endpointCpu = bench::ProcessCpuSeconds(server.pid());
        const double cpu = cpuNow(CLOCK_PROCESS_CPUTIME_ID);
        const auto start = Clock::now();
        const grpc::ByteBuffer answer = queryData(plugin.channel(), req);
        form.wall.push_back(since(start));
        form.clientCpu.push_back(cpuNow(CLOCK_PROCESS_CPUTIME_ID) - cpu);
        form.pluginCpu.push_back(plugin.CpuSeconds() - pluginCpu);
        form.endpointCpu.push_back(bench::ProcessCpuSeconds(server.pid()) - endpointCpu);
        form.warmGrowth.push_back(static_cast<double>(plugin.PeakRssBytes() - before));
        if (answer.Length() != form.answerBytes) {
          std::fprintf(stderr, "%s answer changed size between calls\n", form.name);
          return 1;
        }
      }
    }
  }

  // Small queries: one libcurl POST and one QueryData per plugin per rep, after a few to warm
  // up.
  std::vector<double> smallCurl;
  const auto smallReq = queryRequest(smallBase, kTableModel);
  for (int rep = -20; rep < opt.smallReps; ++rep) {
    auto start = Clock::now();
    curl.Post(smallBase + sqlPath);
    if (rep >= 0) smallCurl.push_back(since(start));
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      // Alternating the order keeps either plugin from always following libcurl's call.
      Subject& sub = subjects[rep % 2 == 0 ? i : subjects.size() - 1 - i];
      start = Clock::now();
      (void)queryData(sub.process->channel(), smallReq);
      if (rep >= 0) sub.smallQuery.push_back(since(start));
      start = Clock::now();
      checkHealth(sub.process->channel());
      if (rep >= 0) sub.roundTrip.push_back(since(start));
    }
  }
  for (Subject& sub : subjects) sub.process->Stop();

  const double ms = 1e3, mb = 1e6;
  std::printf("libcurl download: wall %.0f ms, CPU %.0f ms, endpoint CPU %.0f ms (median)\n",
              median(curlWall) * ms, median(curlCpu) * ms, median(curlEndpointCpu) * ms);
  for (const Subject& sub : subjects) {
    for (const FormFigures& f : sub.forms) {
      std::printf(
          "%-8s %-6s QueryData: wall %.0f ms, plugin CPU %.0f ms, client CPU %.0f ms, endpoint "
          "CPU %.0f ms (median); answer %.1f MB, frames %.1f MB; peak RSS growth cold %+.1f MB, "
          "warm %+.1f MB (median)\n",
          sub.label.c_str(), f.name, median(f.wall) * ms, median(f.pluginCpu) * ms,
          median(f.clientCpu) * ms, median(f.endpointCpu) * ms,
          static_cast<double>(f.answerBytes) / mb, static_cast<double>(f.frameBytes) / mb,
          static_cast<double>(f.coldGrowth) / mb, median(f.warmGrowth) / mb);
    }
  }
  std::printf(
      "decode from memory (process CPU, median): simdjson DOM %.0f ms (%zu rows), "
      "on-demand %.0f ms; table build %.0f ms, series build %.0f ms\n",
      median(dom) * ms, domRows, median(onDemand) * ms, median(table) * ms, median(series) * ms);
  std::printf("10-row query: libcurl p50 %.3f ms p99 %.3f ms", percentile(smallCurl, 0.5) * ms,
              percentile(smallCurl, 0.99) * ms);
  for (const Subject& sub : subjects) {
    std::printf("; %s QueryData p50 %.3f ms p99 %.3f ms (a refused CheckHealth: p50 %.3f ms)",
                sub.label.c_str(), percentile(sub.smallQuery, 0.5) * ms,
                percentile(sub.smallQuery, 0.99) * ms, percentile(sub.roundTrip, 0.5) * ms);
  }
  std::printf("\n");

  // One column per plugin; the in-process decode figures are this build's only.
  std::string head = "\n| Figure | Now |", rule = "|---|---|";
  if (subjects.size() > 1) {
    head += " Baseline |";
    rule += "---|";
  }
  std::printf("%s Target |\n%s---|\n", head.c_str(), rule.c_str());
  auto row = [&](const std::string& figure, auto cell, const char* target) {
    std::printf("| %s |", figure.c_str());
    for (const Subject& sub : subjects) std::printf(" %s |", cell(sub).c_str());
    std::printf(" %s |\n", target);
  };
  auto fmt = [](const char* format, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, args...);
    return std::string(buf);
  };
  // CPU: everything both ways cost on this machine (endpoint, plugin and client, against
  // endpoint and libcurl), which a loaded machine distorts far less than wall time.
  const double curlAll = median(curlCpu) + median(curlEndpointCpu);
  for (int i = 0; i < 2; ++i) {
    row(
        fmt("%s, QueryData (C++ gRPC client) vs libcurl download in process: wall (CPU)",
            subjects[0].forms[i].name),
        [&](const Subject& sub) {
          const FormFigures& f = sub.forms[i];
          const double all = median(f.pluginCpu) + median(f.clientCpu) + median(f.endpointCpu);
          return fmt("%.2fx (%.2fx); %.0f vs %.0f ms (%.0f vs %.0f ms)",
                     median(f.wall) / median(curlWall), all / curlAll, median(f.wall) * ms,
                     median(curlWall) * ms, all * ms, curlAll * ms);
        },
        i == 0 ? "<= 1.5x" : "<= 2.0x");
  }
  const std::string inProcess[2] = {
      fmt("%.2fx (%.2fx)", median(table) / median(dom), median(table) / median(onDemand)),
      fmt("%.2fx (%.2fx)", median(series) / median(dom), median(series) / median(onDemand))};
  for (int i = 0; i < 2; ++i) {
    row(
        fmt("%s decode+build vs simdjson DOM (on-demand), CPU, this build",
            subjects[0].forms[i].name),
        [&](const Subject& sub) { return &sub == &subjects[0] ? inProcess[i] : std::string("-"); },
        "<= 1.5x");
  }
  for (int i = 0; i < 2; ++i) {
    row(
        fmt("%s, peak RSS growth vs frame bytes: cold (warm)", subjects[0].forms[i].name),
        [&](const Subject& sub) {
          const FormFigures& f = sub.forms[i];
          const double frames = static_cast<double>(f.frameBytes);
          return fmt("%.2fx (%.2fx), %+.1f MB for %.1f MB",
                     static_cast<double>(f.coldGrowth) / frames, median(f.warmGrowth) / frames,
                     static_cast<double>(f.coldGrowth) / mb, frames / mb);
        },
        "<= 1.5x");
  }
  row(
      "10-row query, QueryData minus libcurl POST (reused connection): p50",
      [&](const Subject& sub) {
        return fmt("%.3f ms", (percentile(sub.smallQuery, 0.5) - percentile(smallCurl, 0.5)) * ms);
      },
      "<= 0.5 ms");
  row(
      "10-row query, same: p99 (QueryData p99 alone)",
      [&](const Subject& sub) {
        return fmt("%.3f ms (%.3f ms)",
                   (percentile(sub.smallQuery, 0.99) - percentile(smallCurl, 0.99)) * ms,
                   percentile(sub.smallQuery, 0.99) * ms);
      },
      "<= 2 ms");
  curl_global_cleanup();
  return 0;
}
