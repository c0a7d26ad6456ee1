#include "bench/decode_floor.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/bench_figures.h"
#include "pkg/plugin/builders.h"
#include "pkg/plugin/json/chunked_response.h"

namespace tarnvik::bench {
namespace {

// CPU seconds of `work` on every thread of the process: the builders hand a large answer's
// chunks to the decode pool, whose threads do most of the work. Nothing else runs meanwhile.
template <class F>
double cpuOf(F&& work) {
  const double start = CpuNow(CLOCK_PROCESS_CPUTIME_ID);
  const auto result = work();
  const double s = CpuNow(CLOCK_PROCESS_CPUTIME_ID) - start;
  if (result == 0) std::puts("(nothing decoded)");
  return s;
}

std::size_t simdjsonDom(const simdjson::padded_string& body, std::size_t& rows) {
  simdjson::dom::parser parser;
  // On one thread: a threaded stream parses the next batch on a second thread, which is not
  // the floor one thread sets.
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

// Numbers as their raw text (as the reader keeps them).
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

std::size_t buildTable(plugin::ByteSource& source) {
  plugin::ChunkedResponse reader(source);
  return plugin::BuildTable(reader).fields.size();
}

std::size_t buildSeries(plugin::ByteSource& source) {
  plugin::ChunkedResponse reader(source);
  return plugin::BuildTimeSeries(reader, "$tag_host $field_name", 3'600'000).size();
}

}  // namespace

double SimdjsonDomCpu(const simdjson::padded_string& body, std::size_t& rows) {
  return cpuOf([&] { return simdjsonDom(body, rows); });
}

double SimdjsonOnDemandCpu(const simdjson::padded_string& body) {
  return cpuOf([&] { return simdjsonOnDemand(body); });
}

double DecodeCpu(const std::string& body, bool table) {
  plugin::StringByteSource source(body);
  return cpuOf([&] { return table ? buildTable(source) : buildSeries(source); });
}

}  // namespace tarnvik::bench
