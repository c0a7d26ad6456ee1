/*
 * Builds plugin requests, sends them as blocking unary gRPC calls and takes the answers as raw
 * byte buffers. The request builder's output goes to the single call, which the concurrent batch
 * repeats from several threads. Parsing happens only in the answer check, so timings around a call
 * hold no protobuf decoding by the client. Failures print to stderr and end the process, so
 * callers get no error value to handle.
 */
#include "bench/plugin_calls.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>

#include "bench/bench_figures.h"

namespace tarnvik::bench {

const char* const kTableModel = R"({"formatQuery":"select $from $to","format":"table"})";
const char* const kSeriesModel =
    R"({"formatQuery":"select $from $to","alias":"$tag_host $field_name","offset":"1h"})";

// The time range is fixed at 3,600,000 ms, one hour, so repeated calls carry the same request.
pluginv2::QueryDataRequest QueryRequest(const std::string& url, const char* model) {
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

grpc::ByteBuffer QueryData(grpc::Channel& channel, const pluginv2::QueryDataRequest& req) {
  // Built once, on the first call; initialization of a function-local static is thread-safe, so
  // concurrent callers can share it.
  static const grpc::internal::RpcMethod kMethod("/pluginv2.Data/QueryData",
                                                 grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext ctx;
  // Bounds the wait: a plugin that hangs ends the benchmark with a deadline error after two
  // minutes instead of blocking it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  grpc::ByteBuffer answer;
  // The generated stub would parse the answer into a message; naming ByteBuffer as the response
  // type hands over the received bytes instead.
  const grpc::Status status =
      grpc::internal::BlockingUnaryCall<pluginv2::QueryDataRequest, grpc::ByteBuffer,
                                        google::protobuf::MessageLite, grpc::ByteBuffer>(
          &channel, kMethod, &ctx, req, &answer);
  if (!status.ok()) {
    std::fprintf(stderr, "QueryData failed: %d %s\n", status.error_code(),
                 status.error_message().c_str());
    std::exit(1);
  }
  return answer;
}

void CheckHealth(grpc::Channel& channel) {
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
          &channel, kMethod, &ctx, req, &answer);
  // Even an OK status ends the process here, since only a refusal is the expected result.
  if (status.error_code() != grpc::StatusCode::UNIMPLEMENTED) {
    std::fprintf(stderr, "CheckHealth: %d %s\n", status.error_code(),
                 status.error_message().c_str());
    std::exit(1);
  }
}

namespace {

// A received buffer may be split over several slices, so they are joined into the one contiguous
// string that parsing needs.
std::string bytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  out.reserve(buffer.Length());
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

std::size_t CheckAnswer(const grpc::ByteBuffer& buffer, const std::string& dumpStem) {
  const std::string bytes = bytesOf(buffer);
  pluginv2::QueryDataResponse answer;
  if (!answer.ParseFromString(bytes)) {
    std::fprintf(stderr, "answer does not parse\n");
    std::exit(1);
  }
  std::vector<std::string> keys;
  for (const auto& [key, _] : answer.responses()) keys.push_back(key);
  // Protobuf map iteration order is unspecified; sorting by key keeps the order of dumped frames
  // stable between runs.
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
      // Only frame bytes count: a 300-byte frame adds 300 to the total but 308 to the dump, with
      // its length prefix.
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

// `channels` must not be empty, as its size is the divisor that picks a channel. With 4 channels,
// caller 5 uses channel 1; with one, all callers share it.
CallBatch ConcurrentQueryData(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                              int callers, const pluginv2::QueryDataRequest& req,
                              std::size_t answerBytes) {
  CallBatch batch;
  // Sized before the threads start, so each can write its own element without a lock or a
  // reallocation.
  batch.callSeconds.resize(static_cast<std::size_t>(callers));
  // `ready` counts the callers plus this thread, so thread creation is over before `go` opens and
  // stays out of the wall time.
  std::latch ready(callers + 1), go(1);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      grpc::Channel& channel = *channels[static_cast<std::size_t>(i) % channels.size()];
      ready.count_down();
      go.wait();
      const auto start = Clock::now();
      if (QueryData(channel, req).Length() != answerBytes) wrong = true;
      batch.callSeconds[static_cast<std::size_t>(i)] = SecondsSince(start);
    });
  }
  ready.arrive_and_wait();
  // Taken before the release; taken after it, calls could already be running unmeasured.
  const auto start = Clock::now();
  go.count_down();
  for (std::thread& t : threads) t.join();
  batch.wallSeconds = SecondsSince(start);
  if (wrong) {
    std::fprintf(stderr, "a concurrent QueryData answer changed size\n");
    std::exit(1);
  }
  return batch;
}

}  // namespace tarnvik::bench
