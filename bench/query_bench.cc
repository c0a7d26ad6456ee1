// QueryData over a large answer served from loopback, against the floor of simdjson alone
// parsing the same bytes from memory.
//
//   query_bench [ROWS [table|series]]   (default 1,000,000 rows; chunks of 10,000 rows)
//
// Prints, for the table form and the time series form: rows/s, MB/s of answer consumed, the
// ratio to the floor, the size of the finished frames and the growth of peak resident memory
// during the query. Without a form it runs each form in a fresh process of its own, so that
// neither inherits the other's freed memory.
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "host/records/context.h"
#include "pkg/plugin/builders.h"
#include "pkg/plugin/datasource.h"
#include "pkg/plugin/http/client.h"
#include "pkg/plugin/json/chunked_response.h"
#include "tests/support/child_process.h"
#include "tools/sample_endpoint/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarnvik;

class NullLogger final : public Logger {
 public:
  void Log(LogLevel, std::string_view, std::vector<LogPair>) override {}
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string fetchBody(const std::string& url) {
  CancelSource ctx;
  plugin::EndpointRequest req;
  req.url = url;
  req.body = "select";
  auto res = plugin::PostEndpoint(ctx, req);
  if (!res) {
    std::fprintf(stderr, "fetch failed: %s\n", res.error().message.c_str());
    std::exit(1);
  }
  std::string body;
  char buf[1 << 16];
  for (;;) {
    auto n = res->body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// simdjson alone: every chunk of the stream, every cell visited, numbers as raw text.
double floorSeconds(const std::string& body, std::size_t& rowsSeen) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(body);
  const auto start = Clock::now();
  rowsSeen = 0;
  simdjson::ondemand::document_stream stream;
  if (parser.iterate_many(padded, 1 << 22).get(stream)) std::exit(1);
  std::size_t sink = 0;
  for (auto doc : stream) {
    simdjson::ondemand::object obj = doc.get_object();
    for (auto field : obj) {
      std::string_view key = field.unescaped_key();
      simdjson::ondemand::array arr = field.value().get_array();
      for (auto item : arr) {
        if (key == "rows") {
          ++rowsSeen;
          for (auto cell : item.get_array()) {
            switch (cell.type()) {
              case simdjson::ondemand::json_type::string:
                sink += std::string_view(cell.get_string()).size();
                break;
              case simdjson::ondemand::json_type::number:
                sink += std::string_view(cell.raw_json_token()).size();
                break;
              case simdjson::ondemand::json_type::boolean:
                sink += bool(cell.get_bool());
                break;
              default:
                break;
            }
          }
        } else {
          sink += std::string_view(item.get_string()).size();
        }
      }
    }
  }
  const double s = seconds(Clock::now() - start);
  if (sink == 0) std::puts("");
  return s;
}

std::size_t frameBytes(const QueryDataResponse& r) {
  std::size_t bytes = 0;
  for (const auto& [_, dr] : r.Responses) {
    for (const auto& f : dr.Frames) {
      for (const auto& field : f.fields) {
        const auto& v = field.values;
        bytes += v.int64s().size_bytes() + v.float64s().size_bytes() + v.bools().size_bytes() +
                 v.stringBytes().size_bytes() + v.stringOffsets().size_bytes();
      }
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty()) {
    for (const char* form : {"table", "series"}) {
      testing::ChildOptions options;
      options.argv = {"/proc/self/exe", std::to_string(rows), form};
      options.in = options.out = testing::Redirect::Inherit();
      auto child = testing::ChildProcess::Start(std::move(options));
      if (!child || child->Wait() != 0) return 1;
    }
    return 0;
  }
  testing::SampleEndpointProcess server;
  if (!server.ok()) {
    std::fprintf(stderr, "sample endpoint: %s\n", server.error().c_str());
    return 1;
  }
  const std::string base = server.ScriptUrl("big", {std::to_string(rows)});
  const std::string body = fetchBody(base + "/api/v2/sql?chunked=true");  // also warms the server
  const double mb = static_cast<double>(body.size()) / 1e6;

  std::size_t floorRows = 0;
  double floor = 1e9;
  for (int i = 0; i < 3; ++i) floor = std::min(floor, floorSeconds(body, floorRows));
  std::printf(
      "[%s] answer: %zu rows, %.1f MB; floor (simdjson on-demand, from memory): %.3f s, %.0f "
      "MB/s\n",
      only.c_str(), floorRows, mb, floor, mb / floor);

  auto logger = std::make_shared<NullLogger>();
  plugin::TarnvikDatasource ds(logger, std::make_shared<plugin::HttpEndpoint>());
  struct Form {
    const char* name;
    const char* model;
    double target;
  } forms[] = {
      {"table", R"({"formatQuery":"select $from $to","format":"table"})", 2.0},
      {"time series",
       R"({"formatQuery":"select $from $to","alias":"$tag_host $field_name","offset":"1h"})", 3.0},
  };
  for (const Form& form : forms) {
    if ((std::string(form.name) == "table") != (only == "table")) continue;
    QueryDataRequest req;
    DataSourceInstanceSettings settings;
    settings.URL = base;
    settings.JSONData = "{}";
    req.PluginContext.DataSourceInstanceSettings = settings;
    DataQuery q;
    q.RefID = "A";
    q.JSON = form.model;
    req.Queries.push_back(q);

    double best = 1e9;
    long peakKiB = 0;
    std::size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
      // The first run's growth is the honest one: later runs reuse memory the first freed.
      resetPeak();
      const long before = statusKiB("VmRSS:");
      CancelSource ctx;
      const auto start = Clock::now();
      auto res = ds.QueryData(ctx, req);
      const double s = seconds(Clock::now() - start);
      if (!res || res->Responses["A"].Error) {
        std::fprintf(stderr, "query failed\n");
        return 1;
      }
      bytes = frameBytes(*res);
      best = std::min(best, s);
      if (i == 0) peakKiB = statusKiB("VmHWM:") - before;
    }
    const double frameMiB = static_cast<double>(bytes) / (1 << 20);
    const double peakMiB = static_cast<double>(peakKiB) / 1024;
    std::printf(
        "%-11s: %.3f s, %.2f M rows/s, %.0f MB/s, %.2fx floor (target <= %.0fx); frames %.1f MiB, "
        "peak RSS growth %.1f MiB (target <= %.1f MiB)\n",
        form.name, best, static_cast<double>(rows) / best / 1e6, mb / best, best / floor,
        form.target, frameMiB, peakMiB, 2 * frameMiB + 64);
  }
  // The builders alone over the answer in memory, after the queries so that the queries'
  // memory figure is not flattered: what the exchange adds is the difference.
  for (int form = 0; form < 2; ++form) {
    if ((form == 0) != (only == "table")) continue;
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      plugin::StringByteSource source(body);
      plugin::ChunkedResponse reader(source);
      const auto start = Clock::now();
      std::size_t frames = 0;
      if (form == 0) {
        frames = plugin::BuildTable(reader).fields.size();
      } else {
        frames = plugin::BuildTimeSeries(reader, "$tag_host", 0).size();
      }
      best = std::min(best, seconds(Clock::now() - start));
      if (frames == 0) std::puts("no frames");
    }
    std::printf("%-11s from memory: %.3f s, %.0f MB/s, %.2fx floor\n",
                form == 0 ? "table" : "time series", best, mb / best, best / floor);
  }

  return 0;
}
