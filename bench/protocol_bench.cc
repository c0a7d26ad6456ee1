// What the protocol layer adds to a data request, per CPU second:
//
// - BM_EncodeFrames vs BM_ResponseToWire: the same 200,000-row frame encoded bare and through
//   the response conversion; the conversion should add next to nothing, since the encoded
//   bytes are moved into the wire message, not copied.
// - BM_QueryDataCall: a whole QueryData call over a unix socket with a data source that
//   answers a copy of that frame: request conversion, registry lookup, conversion,
//   serialization and transport of about 6 MB.
// - BM_MetricsText: CollectMetrics' text for a registry with every method and code seen.
#include <benchmark/benchmark.h>

#include <string>

#include "host/frames/frames.h"
#include "host/protocol/call_router.h"
#include "host/protocol/convert.h"
#include "host/protocol/metrics.h"
#include "host/protocol/plugin_server.h"
#include "proto/backend.grpc.pb.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnvik;

// Shared by the encode, conversion and call benchmarks through `seriesFrame`, so changing it
// shifts all three together and keeps them comparable.
constexpr std::size_t kRows = 200'000;

// Two columns: times one second apart, and values that cycle through 0.0 to 99.9 every 1000 rows.
// Row 1234, for example, gives 1234 % 1000 = 234, hence 23.4.
DataFrame seriesFrame() {
  FieldValues time(FieldValueType::kTime), value(FieldValueType::kFloat64);
  time.Reserve(kRows);
  value.Reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    // Nanoseconds in signed 64 bits: the last row, 199,999, adds about 2.0e14 to 1.7e18, well
    // below the limit of about 9.2e18.
    time.AppendTime(Instant(Duration(1'700'000'000'000'000'000 + std::int64_t(i) * 1'000'000'000)));
    value.AppendFloat64(static_cast<double>(i % 1000) / 10);
  }
  DataFrame f;
  f.name = "cpu";
  f.meta = FrameMetaInfo{"graph"};
  // The columns are moved into the frame, so `time` and `value` must not be read after these two
  // calls.
  f.fields.push_back(NewDataField("time", std::nullopt, std::move(time)));
  f.fields.push_back(NewDataField("value", FieldLabels{{"host", "a"}}, std::move(value)));
  return f;
}

void BM_EncodeFrames(benchmark::State& state) {
  std::vector<DataFrame> frames{seriesFrame()};
  // The same id under which the response benchmark files its frame.
  frames[0].refId = "A";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = frames::EncodeFrames(frames);
    bytes += encoded->at(0).size();
    benchmark::DoNotOptimize(encoded);
  }
  // The library divides this by the total measured time, so `bytes` is summed over all iterations
  // instead of holding one frame's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeFrames)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_ResponseToWire(benchmark::State& state) {
  QueryDataResponse response;
  // Built once outside the timed loop; each iteration converts this same response.
  response.Responses["A"].Frames.push_back(seriesFrame());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto wire = protocol::ResponseToWire(response);
    // Counts only the encoded frame, not the surrounding message, so the rate compares directly
    // with the bare encoding.
    bytes += wire->responses().at("A").frames(0).size();
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ResponseToWire)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Builds its frame at construction, which keeps generation out of the timed calls. Each call still
// pays for one copy of the frame.
class CannedAnswer final : public protocol::DataSource {
 public:
  Result<QueryDataResponse> QueryData(const Context&, const QueryDataRequest&) override {
    QueryDataResponse r;
    r.Responses["A"].Frames.push_back(frame_);
    return r;
  }

 private:
  const DataFrame frame_ = seriesFrame();
};

void BM_QueryDataCall(benchmark::State& state) {
  protocol::Metrics metrics;
  auto instance = std::make_shared<CannedAnswer>();
  // The factory ignores the settings and hands out the one shared instance. It captures `instance`
  // by reference, so that variable has to outlive the router.
  protocol::CallRouter router(
      [&](const DataSourceInstanceSettings&) -> Result<std::shared_ptr<protocol::DataSource>> {
        return instance;
      },
      metrics);
  const testing::TempDir dir("protocol_bench");
  const std::string socket = dir.file("plugin.sock");
  protocol::PluginServerOptions options;
  options.metrics = &metrics;
  auto started = protocol::StartPluginServer("unix:" + socket, router, std::move(options));
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  grpc::ChannelArguments args;
  // -1 lifts gRPC's default 4 MB receive limit, which an answer of this size would exceed, failing
  // the call.
  args.SetMaxReceiveMessageSize(-1);
  auto stub = pluginv2::Data::NewStub(
      grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args));
  pluginv2::QueryDataRequest req;
  auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
  ds->set_id(1);
  req.add_queries()->set_refid("A");
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A client context serves a single call, so each iteration needs a new one.
    grpc::ClientContext call;
    pluginv2::QueryDataResponse resp;
    const grpc::Status status = stub->QueryData(&call, req, &resp);
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      // Leaves the loop instead of returning, so the server is still shut down below.
      break;
    }
    // Measures the whole response message, unlike the two benchmarks above, which count frame
    // bytes alone.
    bytes += resp.ByteSizeLong();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Runs while the router, the metrics and the socket's directory still exist, since the server
  // was started on them.
  started->server->Shutdown();
}
// Client and server share this process, so process CPU time covers both ends of the call,
// including the server's threads.
BENCHMARK(BM_QueryDataCall)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_MetricsText(benchmark::State& state) {
  protocol::Metrics metrics;
  const char* const methods[] = {"/pluginv2.Data/QueryData",
                                 "/pluginv2.Diagnostics/CheckHealth",
                                 "/pluginv2.Diagnostics/CollectMetrics",
                                 "/pluginv2.Resource/CallResource",
                                 "/pluginv2.Stream/SubscribeStream",
                                 "/pluginv2.Stream/PublishStream",
                                 "/pluginv2.Stream/RunStream"};
  for (const char* m : methods) {
    const auto labels = protocol::RpcLabelsOf(m, grpc::experimental::ServerRpcInfo::Type::UNARY);
    metrics.CallStarted(labels);
    metrics.MessageReceived(labels);
    metrics.MessageSent(labels);
    // 0 to 16 spans gRPC's status codes, OK to UNAUTHENTICATED. Seven methods times 17 codes make
    // 119 handled calls, with durations from 0 to 0.016 s.
    for (int code = 0; code <= 16; ++code) {
      metrics.CallHandled(labels, static_cast<grpc::StatusCode>(code), 0.001 * code);
    }
  }
  std::size_t bytes = 0;
  // The registry is filled beforehand and records nothing more here, so only producing the text is
  // timed.
  for (auto _ : state) {
    auto text = metrics.Text();
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MetricsText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
