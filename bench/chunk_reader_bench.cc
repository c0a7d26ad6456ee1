// Reading speed of a 100 MB endpoint answer (time, host, region, cpu, mem, ok; chunks of
// 10,000 rows) from memory, in MB/s of JSON, next to simdjson's own on-demand iterate_many
// over the same bytes with every cell visited: the floor our reader is measured against (the
// target is at least half of it).
//
// Lines printed, each the best and the worst of a few runs:
//   floor      simdjson iterate_many, single thread, numbers via raw_json_token
//   splitter   our chunk splitter alone over the body
//   reader     ChunkedResponse pulling 64 KiB pieces, every cell touched, each chunk dropped
//              after use (the table builder's pattern)
//   reader+keep  the same, keeping every chunk until the end (the series builder's pattern)
//
// Usage: chunk_reader_bench [megabytes=100] [runs=3] [only one of the names above]
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pkg/plugin/json/chunked_response.h"
#include "pkg/plugin/json/internal/chunk_splitter.h"

namespace {

using tarnvik::Result;
using tarnvik::plugin::ByteSource;
using tarnvik::plugin::Cell;
using tarnvik::plugin::CellKind;
using tarnvik::plugin::Chunk;
using tarnvik::plugin::ChunkedResponse;
namespace od = simdjson::ondemand;

constexpr int kRowsPerChunk = 10'000;
constexpr std::size_t kPiece = 64 * 1024;

std::string makeBody(std::size_t bytes) {
  static const char* const kRegions[] = {"eu-north", "eu-west", "us-east", "ap-south"};
  std::string body;
  body.reserve(bytes + (1 << 20));
  std::uint64_t x = 88172645463325252ULL;  // xorshift: cheap, fixed pseudo-random values
  std::int64_t time = 1'700'000'000'000;
  char row[160];
  while (body.size() < bytes) {
    body += R"({"columns":["time","host","region","cpu","mem","ok"],)"
            R"("metadata":["TIMESTAMP","VARCHAR","VARCHAR","DOUBLE","BIGINT","BOOLEAN"],"rows":[)";
    for (int i = 0; i < kRowsPerChunk; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const int n = std::snprintf(
          row, sizeof row, "%s[%lld,\"host-%03u\",\"%s\",%u.%02u,%llu,%s]", i == 0 ? "" : ",",
          static_cast<long long>(time), static_cast<unsigned>(x % 100), kRegions[(x >> 8) % 4],
          static_cast<unsigned>((x >> 12) % 100), static_cast<unsigned>((x >> 20) % 100),
          static_cast<unsigned long long>(x >> 24), (x & 0x10) ? "true" : "false");
      body.append(row, static_cast<std::size_t>(n));
      time += 1000;
    }
    body += "]}\n";
  }
  return body;
}

// Serves the body from memory in pieces, as the HTTP reader hands them over.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(const std::string& data) : data_(data) {}
  Result<std::size_t> Read(char* dst, std::size_t max) override {
    const std::size_t n = std::min(max, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

// Something every cell feeds, so no read can be optimised away.
struct Sink {
  std::uint64_t cells = 0, bytes = 0;
};

void touch(const Chunk& r, Sink& s) {
  for (const Cell& c : r.cells) {
    s.bytes += c.text.size() + static_cast<std::uint64_t>(c.kind);
  }
  s.cells += r.cells.size();
}

Sink runFloor(const simdjson::padded_string& body) {
  Sink s;
  od::parser parser;
  parser.threaded = false;  // one core, like our reader
  od::document_stream stream;
  if (parser.iterate_many(body, 4 << 20).get(stream)) std::abort();
  for (auto docResult : stream) {
    od::document_reference doc;
    od::object obj;
    if (std::move(docResult).get(doc) || doc.get_object().get(obj)) std::abort();
    for (auto field : obj) {
      std::string_view key;
      if (field.unescaped_key().get(key)) std::abort();
      od::array outer;
      if (field.value().get_array().get(outer)) std::abort();
      if (key != "rows") {
        for (auto name : outer) {
          std::string_view text;
          if (name.get_string().get(text)) std::abort();
          s.bytes += text.size();
        }
        continue;
      }
      for (auto row : outer) {
        od::array cells;
        if (row.get_array().get(cells)) std::abort();
        for (auto cellResult : cells) {
          od::value cell;
          if (std::move(cellResult).get(cell)) std::abort();
          od::json_type t{};
          if (cell.type().get(t)) std::abort();
          switch (t) {
            case od::json_type::number:
              s.bytes += cell.raw_json_token().size();
              break;
            case od::json_type::string: {
              std::string_view text;
              if (cell.get_string().get(text)) std::abort();
              s.bytes += text.size();
              break;
            }
            case od::json_type::boolean: {
              bool b = false;
              if (cell.get_bool().get(b)) std::abort();
              s.bytes += b;
              break;
            }
            default:
              break;
          }
          ++s.cells;
        }
      }
    }
  }
  if (stream.truncated_bytes() != 0) std::abort();
  return s;
}

Sink runSplitter(const std::string& body) {
  Sink s;
  tarnvik::plugin::json_internal::ChunkSplitter splitter;
  std::size_t at = 0;
  while (at < body.size()) {
    while (at < body.size() && body[at] != '{') ++at;
    if (at == body.size()) break;
    splitter.Reset();
    const std::size_t n = splitter.Scan(body.data() + at, body.size() - at);
    if (n == splitter.kNotFound) std::abort();
    at += n;
    ++s.cells;
  }
  return s;
}

struct ReaderStats {
  std::size_t largestChunk = 0, buffer = 0;
};

Sink runReader(const std::string& body, bool keep, ReaderStats& stats) {
  Sink s;
  MemorySource source(body);
  ChunkedResponse reader(source);
  std::vector<Chunk> kept;
  for (;;) {
    auto r = reader.NextResponse();
    if (!r) {
      if (r.error().message != "end of stream") {
        std::fprintf(stderr, "reader failed: %s\n", r.error().message.c_str());
        std::abort();
      }
      break;
    }
    touch(*r, s);
    if (keep) kept.push_back(std::move(*r));
  }
  stats.largestChunk = reader.LargestChunk();
  stats.buffer = reader.PeakBufferBytes();
  return s;
}

const char* gOnly = nullptr;

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Prints MB/s by wall time and by this thread's CPU time: the machine is shared, and CPU
// time shows the cost when another process takes the core for a while.
template <class F>
void measure(const char* name, std::size_t bytes, int runs, F&& f) {
  if (gOnly != nullptr && std::strcmp(gOnly, name) != 0) return;
  double bestWall = 0, worstWall = 1e300, bestCpu = 0, worstCpu = 1e300;
  std::uint64_t check = 0;
  const double mb = static_cast<double>(bytes) / 1e6;
  for (int i = 0; i < runs; ++i) {
    const double c0 = threadSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const Sink s = f();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = threadSeconds() - c0;
    bestWall = std::max(bestWall, mb / wall);
    worstWall = std::min(worstWall, mb / wall);
    bestCpu = std::max(bestCpu, mb / cpu);
    worstCpu = std::min(worstCpu, mb / cpu);
    check = s.cells;
  }
  std::printf("%-12s wall %5.0f-%5.0f MB/s   cpu %5.0f-%5.0f MB/s   (%llu items)\n", name,
              worstWall, bestWall, worstCpu, bestCpu, static_cast<unsigned long long>(check));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (argc > 3) gOnly = argv[3];
  const std::string body = makeBody(megabytes * 1'000'000);
  const simdjson::padded_string padded(body);
  std::printf("body %zu bytes, %zu-row chunks, simdjson %s (on-demand compiled for %s)\n",
              body.size(), static_cast<std::size_t>(kRowsPerChunk),
              simdjson::get_active_implementation()->name().c_str(),
              simdjson::builtin_implementation()->name().c_str());

  ReaderStats stats;
  measure("floor", body.size(), runs, [&] { return runFloor(padded); });
  measure("splitter", body.size(), runs, [&] { return runSplitter(body); });
  measure("reader", body.size(), runs, [&] { return runReader(body, false, stats); });
  measure("reader+keep", body.size(), runs, [&] { return runReader(body, true, stats); });
  std::printf("largest chunk %zu bytes, read buffer %zu bytes\n", stats.largestChunk, stats.buffer);
  return 0;
}
