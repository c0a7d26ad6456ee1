// Encoding speed of a 1,000,000-row frame (time, host, region, cpu, mem, ok), in MB/s of Arrow
// output, next to a plain memcpy of the same number of bytes in the same run. The encoder
// should reach at least half of memcpy.
//
// BM_MemcpyFresh copies into a newly allocated string each time, as the encoder must (its
// output is handed over to the response); BM_MemcpyReused copies into memory already
// touched, the upper bound. BM_EncodeFramesSmall is the time series shape: many short frames.
// Rates are per CPU second, which the other jobs on a shared machine disturb least.
//
// With glibc's defaults a block this large is a fresh mmap every time, so both the encoder and
// BM_MemcpyFresh pay for first touches of new pages. Running with
//   GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4294967296
// keeps freed memory for reuse and shows the encoder without that cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/frames/frames.h"
#include "host/records/records.h"

namespace {

using tarnvik::DataFrame;
using tarnvik::Duration;
using tarnvik::FieldValues;
using tarnvik::FieldValueType;
using tarnvik::FrameMetaInfo;
using tarnvik::Instant;
using tarnvik::NewDataField;

constexpr std::size_t kRows = 1'000'000;

DataFrame bigFrame() {
  static const char* const kRegions[] = {"eu-north", "eu-west", "us-east", "ap-south"};
  FieldValues time(FieldValueType::kTime), host(FieldValueType::kString),
      region(FieldValueType::kString), cpu(FieldValueType::kFloat64), mem(FieldValueType::kInt64),
      ok(FieldValueType::kBool);
  for (FieldValues* v : {&time, &host, &region, &cpu, &mem, &ok}) v->Reserve(kRows);
  char name[16];
  std::uint64_t x = 88172645463325252ULL;  // xorshift: cheap, fixed pseudo-random values
  for (std::size_t i = 0; i < kRows; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    time.AppendTime(Instant(Duration(1'700'000'000'000'000'000 + std::int64_t(i) * 1'000'000'000)));
    std::snprintf(name, sizeof name, "host-%03u", static_cast<unsigned>(x % 100));
    host.AppendString(name);
    region.AppendString(kRegions[(x >> 8) % 4]);
    cpu.AppendFloat64(static_cast<double>(x % 10'000) / 100);
    mem.AppendInt64(static_cast<std::int64_t>(x >> 20));
    ok.AppendBool((x & 0x10) != 0);
  }
  DataFrame f{.name = "response", .fields = {}, .refId = "A", .meta = FrameMetaInfo{"table"}};
  f.fields.push_back(NewDataField("time", std::nullopt, std::move(time)));
  f.fields.push_back(NewDataField("host", std::nullopt, std::move(host)));
  f.fields.push_back(NewDataField("region", std::nullopt, std::move(region)));
  f.fields.push_back(NewDataField("cpu", std::nullopt, std::move(cpu)));
  f.fields.push_back(NewDataField("mem", std::nullopt, std::move(mem)));
  f.fields.push_back(NewDataField("ok", std::nullopt, std::move(ok)));
  return f;
}

const DataFrame& frame() {
  static const DataFrame f = bigFrame();
  return f;
}

std::size_t encodedSize() {
  static const std::size_t n = tarnvik::frames::EncodeFrame(frame())->size();
  return n;
}

void BM_EncodeFrame(benchmark::State& state) {
  const DataFrame& f = frame();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = tarnvik::frames::EncodeFrame(f);
    if (!file) {
      state.SkipWithError(file.error().message.c_str());
      return;
    }
    bytes = file->size();
    benchmark::DoNotOptimize(file->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_MemcpyFresh(benchmark::State& state) {
  const std::size_t n = encodedSize();
  const std::string source(n, 'x');
  for (auto _ : state) {
    std::string copy;
    copy.resize_and_overwrite(n, [&](char* p, std::size_t size) {
      std::memcpy(p, source.data(), size);
      return size;
    });
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_MemcpyReused(benchmark::State& state) {
  const std::size_t n = encodedSize();
  const std::string source(n, 'x');
  std::string target(n, 'y');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), n);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// 1,000 series frames of 100 rows each (time and value, labels, display name).
void BM_EncodeFramesSmall(benchmark::State& state) {
  std::vector<DataFrame> frames;
  for (int s = 0; s < 1000; ++s) {
    const tarnvik::FieldLabels labels = {{"host", "host-" + std::to_string(s)}, {"dc", "x"}};
    std::vector<Instant> times;
    std::vector<double> values;
    for (int i = 0; i < 100; ++i) {
      times.push_back(Instant(Duration(std::int64_t(i) * 1'000'000'000)));
      values.push_back(i * 0.5);
    }
    DataFrame f{.name = "host-" + std::to_string(s),
                .fields = {},
                .refId = "A",
                .meta = FrameMetaInfo{"graph"}};
    f.fields.push_back(NewDataField("time", labels, FieldValues::Times(times)));
    f.fields.push_back(NewDataField("value", labels, FieldValues::Float64s(values)));
    f.fields.back().config = tarnvik::FieldDisplayConfig{"value " + std::to_string(s)};
    frames.push_back(std::move(f));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto files = tarnvik::frames::EncodeFrames(frames);
    bytes = 0;
    for (const auto& file : *files) bytes += file.size();
    benchmark::DoNotOptimize(files->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFramesSmall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
