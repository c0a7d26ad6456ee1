/*
 * Calls the router's services through gRPC client stubs and checks the status, the decoded answer
 * and how often a data source instance was made. A server test gives a `CountingFactory` the
 * function that plays the data source, starts a `TestServer` with it, and then makes its calls
 * with a fresh `ClientContext` for each. `Metrics` and the factory are declared before the server,
 * so they are destroyed after it, as the router borrows the metrics. The cancellation tests also
 * share promises between the client side and the handler, which order the steps across threads.
 * `StatusFromError` is tested directly, without a server.
 */
#include "host/protocol/call_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "host/frames/frames.h"
#include "host/protocol/test_server.h"

namespace tarnvik::protocol {
namespace {

using testing::CountingFactory;
using testing::FakeDataSource;
using testing::TestServer;
using testing::WireContext;

// Answers every query with a two-column frame, except refId "bad", which gets a query error.
Result<QueryDataResponse> framesPerQuery(const Context&, const QueryDataRequest& req) {
  QueryDataResponse resp;
  for (const auto& q : req.Queries) {
    // Indexing creates the entry even for a query that then fails, so "bad" still appears in the
    // answer, with an error and no frames.
    DataResponse& dr = resp.Responses[q.RefID];
    if (q.RefID == "bad") {
      dr.Error = Error("query failed: no such table");
      continue;
    }
    // The frame's `refId` is left empty on purpose: the conversion has to fill it in from the map
    // key, and the end-to-end test looks for it in the encoded bytes.
    DataFrame f;
    f.name = "series of " + q.RefID;
    f.meta = FrameMetaInfo{.preferredVisualisation = "graph"};
    f.fields.push_back(NewDataField("time", std::nullopt, FieldValues::Times({q.TimeRange.From})));
    f.fields.push_back(
        NewDataField("value", FieldLabels{{"host", "a"}}, FieldValues::Float64s({42.5})));
    dr.Frames.push_back(std::move(f));
  }
  return resp;
}

// A string as FlatBuffers stores it in the Arrow schema's metadata: a 32-bit little-endian
// length, the bytes, a terminating zero.
std::string flatString(std::string_view s) {
  // Reserves the four length bytes, which the loop fills lowest byte first. "refId" has 5
  // characters and becomes 05 00 00 00, the five characters and 00, ten bytes in all.
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  out += s;
  out += '\0';
  return out;
}

// The id and update time decide which instance the registry uses; the queries differ only in their
// refId.
pluginv2::QueryDataRequest queryRequest(std::int64_t id, std::int64_t updatedMs,
                                        std::vector<std::string> refIds) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = WireContext(id, updatedMs);
  (*req.mutable_headers())["X-Trace"] = "Abc";
  for (const auto& refId : refIds) {
    auto* q = req.add_queries();
    q->set_refid(refId);
    q->set_json(R"({"rawQuery":"SELECT * FROM cpu WHERE time > $from"})");
    // The range is in milliseconds and spans 60'000 of them, one minute.
    q->mutable_timerange()->set_fromepochms(1'700'000'000'000);
    q->mutable_timerange()->set_toepochms(1'700'000'060'000);
  }
  return req;
}

TEST(CallRouter, QueryDataEndToEnd) {
  Metrics metrics;
  CountingFactory factory{framesPerQuery};
  auto srv = TestServer::Start(factory.Factory(), metrics);
  ASSERT_TRUE(srv);

  grpc::ClientContext call;
  pluginv2::QueryDataResponse resp;
  // A failing query does not fail the call: its error travels inside the answer, so the status is
  // OK although "bad" gets no data.
  const grpc::Status status =
      srv->data->QueryData(&call, queryRequest(7, 1000, {"A", "QUERY_B", "bad"}), &resp);
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();

  ASSERT_EQ(resp.responses_size(), 3);
  for (const char* refId : {"A", "QUERY_B"}) {
    SCOPED_TRACE(refId);
    const auto& dr = resp.responses().at(refId);
    EXPECT_EQ(dr.error(), "");
    ASSERT_EQ(dr.frames_size(), 1);
    const std::string& file = dr.frames(0);
    // An Arrow IPC file: magic at both ends, and the schema metadata carries the refId the
    // conversion filled in.
    ASSERT_GT(file.size(), 12u);
    EXPECT_EQ(file.substr(0, 6), "ARROW1");
    // The size check above keeps `size() - 6` from wrapping around and makes sure the two magics
    // are separate bytes.
    EXPECT_EQ(file.substr(file.size() - 6), "ARROW1");
    EXPECT_NE(file.find(std::string("series of ") + refId), std::string::npos);
    EXPECT_NE(file.find(flatString("refId")), std::string::npos);
    // The length prefix and the final zero make this a match of the whole string. A bare "A" would
    // already be found in the magic "ARROW1", whereas 01 00 00 00 41 00 has to be a stored string
    // of length one.
    EXPECT_NE(file.find(flatString(refId)), std::string::npos)
        << "refId not in the frame's metadata";
  }
  EXPECT_EQ(resp.responses().at("bad").frames_size(), 0);
  EXPECT_EQ(resp.responses().at("bad").error(), "query failed: no such table");

  // What the data source was handed.
  ASSERT_EQ(factory.made.size(), 1u);
  const auto seen = factory.made[0]->Seen();
  // One call with three queries reaches the data source as one request, not as three.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Headers, (StringMap{{"X-Trace", "Abc"}}));
  ASSERT_EQ(seen[0].Queries.size(), 3u);
  EXPECT_EQ(seen[0].Queries[0].JSON, R"({"rawQuery":"SELECT * FROM cpu WHERE time > $from"})");
  // The wire's 1'700'000'060'000 ms times 1'000'000 gives this count of nanoseconds, which still
  // fits in 64 signed bits.
  EXPECT_EQ(seen[0].Queries[0].TimeRange.To.time_since_epoch().count(), 1'700'000'060'000'000'000);
  ASSERT_TRUE(seen[0].PluginContext.DataSourceInstanceSettings);
  EXPECT_EQ(seen[0].PluginContext.DataSourceInstanceSettings->ID, 7);
}

// Outcome of one call: its status and how many answer messages arrived.
struct Outcome {
  grpc::Status status;
  // Filled in differently by each caller: streamed messages read, a non-empty health answer, or
  // the number of query responses. The subscribe and publish callers leave it at 0 and report only
  // the status.
  int messages = 0;
};

using Caller = std::function<Outcome(TestServer&, const pluginv2::PluginContext*)>;

Outcome checkHealth(TestServer& srv, const pluginv2::PluginContext* ctx) {
  pluginv2::CheckHealthRequest req;
  // With a null `ctx` the field stays unset, and the server then reads a default plugin context,
  // which has no data source settings. The other callers use null the same way.
  if (ctx) *req.mutable_plugincontext() = *ctx;
  pluginv2::CheckHealthResponse resp;
  grpc::ClientContext call;
  Outcome out{srv.diagnostics->CheckHealth(&call, req, &resp)};
  // A unary call has no message count to read, so an answer that serializes to nothing counts as
  // none; a refused call leaves `resp` empty.
  out.messages = resp.ByteSizeLong() > 0 ? 1 : 0;
  return out;
}

Outcome callResource(TestServer& srv, const pluginv2::PluginContext* ctx) {
  pluginv2::CallResourceRequest req;
  if (ctx) *req.mutable_plugincontext() = *ctx;
  req.set_path("tables");
  req.set_method("GET");
  (*req.mutable_headers())["Accept"].add_values("application/json");
  grpc::ClientContext call;
  auto reader = srv.resource->CallResource(&call, req);
  Outcome out;
  // `Read` returns false once the stream has ended, for a refusal as well as for success; only
  // `Finish` tells which it was, so it has to follow the loop.
  for (pluginv2::CallResourceResponse msg; reader->Read(&msg);) ++out.messages;
  out.status = reader->Finish();
  return out;
}

Outcome subscribeStream(TestServer& srv, const pluginv2::PluginContext* ctx) {
  pluginv2::SubscribeStreamRequest req;
  if (ctx) *req.mutable_plugincontext() = *ctx;
  req.set_path("live/cpu");
  pluginv2::SubscribeStreamResponse resp;
  grpc::ClientContext call;
  return {srv.stream->SubscribeStream(&call, req, &resp)};
}

Outcome publishStream(TestServer& srv, const pluginv2::PluginContext* ctx) {
  pluginv2::PublishStreamRequest req;
  if (ctx) *req.mutable_plugincontext() = *ctx;
  req.set_path("live/cpu");
  req.set_data("{}");
  pluginv2::PublishStreamResponse resp;
  grpc::ClientContext call;
  return {srv.stream->PublishStream(&call, req, &resp)};
}

Outcome runStream(TestServer& srv, const pluginv2::PluginContext* ctx) {
  pluginv2::RunStreamRequest req;
  if (ctx) *req.mutable_plugincontext() = *ctx;
  req.set_path("live/cpu");
  grpc::ClientContext call;
  auto reader = srv.stream->RunStream(&call, req);
  Outcome out;
  for (pluginv2::StreamPacket msg; reader->Read(&msg);) ++out.messages;
  out.status = reader->Finish();
  return out;
}

Outcome queryData(TestServer& srv, const pluginv2::PluginContext* ctx) {
  auto req = queryRequest(0, 0, {"A"});
  if (ctx) {
    *req.mutable_plugincontext() = *ctx;
  } else {
    // `queryRequest` has already put settings in the context, so the null case must take them out
    // again. The zero id and update time passed above are therefore never used by the server.
    req.mutable_plugincontext()->clear_datasourceinstancesettings();
  }
  pluginv2::QueryDataResponse resp;
  grpc::ClientContext call;
  Outcome out{srv.data->QueryData(&call, req, &resp)};
  out.messages = resp.responses_size();
  return out;
}

TEST(CallRouter, EveryMethodRefusesWhatTheDataSourceLacks) {
  struct Case {
    const char* name;
    Caller call;
    bool refusedWithSettings;  // false: the call does real work when configured
  };
  const Case cases[] = {
      {"CheckHealth", checkHealth, true},
      {"CallResource", callResource, true},
      {"SubscribeStream", subscribeStream, true},
      {"PublishStream", publishStream, true},
      {"RunStream", runStream, true},
      {"QueryData", queryData, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics metrics;
    CountingFactory factory{framesPerQuery};
    // A new server and factory for each case start the call count at 0, so the counts below belong
    // to this method alone.
    auto srv = TestServer::Start(factory.Factory(), metrics);
    ASSERT_TRUE(srv);

    // The settings check comes first, whatever the method.
    Outcome bare = c.call(*srv, nullptr);
    EXPECT_EQ(bare.status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(bare.status.error_message(), "data source instance settings cannot be nil");
    EXPECT_EQ(bare.messages, 0);
    // The lookup fails on the missing settings before it gets as far as making an instance.
    EXPECT_EQ(factory.calls.load(), 0);

    const pluginv2::PluginContext ctx = WireContext(7);
    Outcome configured = c.call(*srv, &ctx);
    // The instance is looked up (and made) even when the call is then refused.
    EXPECT_EQ(factory.calls.load(), 1);
    if (c.refusedWithSettings) {
      EXPECT_EQ(configured.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(configured.status.error_message(), "unimplemented");
      EXPECT_EQ(configured.messages, 0);
    } else {
      EXPECT_TRUE(configured.status.ok()) << configured.status.error_message();
      EXPECT_EQ(configured.messages, 1);
    }
  }
}

TEST(CallRouter, QueryDataFailuresBecomeStatuses) {
  struct Case {
    const char* name;
    FakeDataSource::Answer answer;
    grpc::StatusCode wantCode;
    std::string wantMessage;
  };
  // Two rows in one column and one in the other: the encoder refuses columns of unequal length.
  DataFrame uneven;
  uneven.fields.push_back(NewDataField("a", std::nullopt, FieldValues::Int64s({1, 2})));
  uneven.fields.push_back(NewDataField("b", std::nullopt, FieldValues::Int64s({1})));
  // The expected text is taken from the encoder itself, so rewording its message does not break
  // this test. Reading `error()` relies on the encoding having failed.
  const std::string encoderText = frames::EncodeFrame(uneven).error().message;

  const Case cases[] = {
      {"data source error without a code",
       [](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> {
         return Fail("error reading settings: json: cannot unmarshal number into Go value");
       },
       grpc::StatusCode::UNKNOWN,
       "error reading settings: json: cannot unmarshal number into Go value"},
      {"data source error with its own code",
       [](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> {
         return std::unexpected(Error("busy", static_cast<int>(grpc::StatusCode::UNAVAILABLE)));
       },
       grpc::StatusCode::UNAVAILABLE, "busy"},
      {"a frame that cannot be encoded",
       [uneven](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> {
         QueryDataResponse resp;
         // The data source succeeds here and the failure comes later, when the router prepares the
         // answer. Unlike an error set on a single query, it ends the whole call.
         resp.Responses["A"].Frames.push_back(uneven);
         return resp;
       },
       grpc::StatusCode::UNKNOWN, encoderText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics metrics;
    CountingFactory factory{c.answer};
    auto srv = TestServer::Start(factory.Factory(), metrics);
    ASSERT_TRUE(srv);
    pluginv2::QueryDataResponse resp;
    grpc::ClientContext call;
    const grpc::Status status = srv->data->QueryData(&call, queryRequest(7, 1, {"A"}), &resp);
    EXPECT_EQ(status.error_code(), c.wantCode);
    EXPECT_EQ(status.error_message(), c.wantMessage);
    EXPECT_EQ(resp.responses_size(), 0);
  }
}

TEST(CallRouter, StatusFromErrorNeverEndsOk) {
  struct Case {
    const char* name;
    std::optional<int> code;
    grpc::StatusCode want;
  };
  // Codes 1 to 16 are kept and everything else becomes UNKNOWN, so 16 and 17 test the two sides of
  // the upper limit, and 0 the value just below the lower one.
  const Case cases[] = {
      {"no code", std::nullopt, grpc::StatusCode::UNKNOWN},
      {"unimplemented", 12, grpc::StatusCode::UNIMPLEMENTED},
      {"unauthenticated", 16, grpc::StatusCode::UNAUTHENTICATED},
      {"zero would read as success", 0, grpc::StatusCode::UNKNOWN},
      {"out of range", 17, grpc::StatusCode::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status s = StatusFromError(Error("text", c.code));
    EXPECT_EQ(s.error_code(), c.want);
    EXPECT_EQ(s.error_message(), "text");
  }
}

TEST(CallRouter, RegistryCreatesReusesAndReplaces) {
  Metrics metrics;
  CountingFactory factory{framesPerQuery};
  auto srv = TestServer::Start(factory.Factory(), metrics);
  ASSERT_TRUE(srv);
  struct Step {
    std::int64_t updatedMs;
    int wantFactoryCalls;
  };
  std::string firstAnswer;
  // The counts are running totals for the same id: the first call makes an instance, the second
  // has the same update time and reuses it, and the third has a new time and makes another, giving
  // 2.
  for (const Step& s : {Step{1000, 1}, Step{1000, 1}, Step{2000, 2}}) {
    SCOPED_TRACE(s.updatedMs);
    pluginv2::QueryDataResponse resp;
    grpc::ClientContext call;
    ASSERT_TRUE(srv->data->QueryData(&call, queryRequest(7, s.updatedMs, {"A"}), &resp).ok());
    EXPECT_EQ(factory.calls.load(), s.wantFactoryCalls);
    const std::string answer = resp.responses().at("A").SerializeAsString();
    if (firstAnswer.empty()) firstAnswer = answer;
    EXPECT_EQ(answer, firstAnswer);
  }
}

TEST(CallRouter, SimultaneousFirstCallsMakeOneInstance) {
  Metrics metrics;
  CountingFactory factory{framesPerQuery};
  // Making the instance has to take long enough for the second call to arrive while the first is
  // still at it; otherwise the calls might simply follow each other.
  factory.pause = std::chrono::milliseconds(100);
  auto srv = TestServer::Start(factory.Factory(), metrics);
  ASSERT_TRUE(srv);
  auto one = [&] {
    pluginv2::QueryDataResponse resp;
    grpc::ClientContext call;
    return srv->data->QueryData(&call, queryRequest(9, 5, {"A"}), &resp);
  };
  // Without `std::launch::async` the calls could be deferred until `get()` and would then run one
  // after the other.
  auto a = std::async(std::launch::async, one);
  auto b = std::async(std::launch::async, one);
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(factory.calls.load(), 1);
}

TEST(CallRouter, CancellingTheCallReachesTheDataSource) {
  Metrics metrics;
  // `running` tells the client side that the handler has started, and `sawCancel` reports back
  // what the handler saw. A promise can be set only once, so this data source serves a single
  // call.
  std::promise<void> running, sawCancel;
  auto runningDone = running.get_future();
  auto sawCancelDone = sawCancel.get_future();
  CountingFactory factory{
      [&](const Context& ctx, const QueryDataRequest&) -> Result<QueryDataResponse> {
        // Remembers that the call did not start out cancelled; a context that always answers true
        // would otherwise pass.
        const bool before = ctx.Cancelled();
        running.set_value();
        // Bounded, so a broken adapter fails the test instead of hanging it.
        for (int i = 0; i < 3000 && !ctx.Cancelled(); ++i) {
          // 3000 rounds of 5 ms give the cancellation at least 15 seconds to arrive.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!before && ctx.Cancelled()) sawCancel.set_value();
        return Fail("cancelled");
      }};
  auto srv = TestServer::Start(factory.Factory(), metrics);
  ASSERT_TRUE(srv);
  grpc::ClientContext call;
  // Cancel only once the data source is running, however slowly the call got there.
  std::thread canceller([&] {
    if (runningDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
      call.TryCancel();
    }
  });
  pluginv2::QueryDataResponse resp;
  const grpc::Status status = srv->data->QueryData(&call, queryRequest(7, 1, {"A"}), &resp);
  canceller.join();
  // The code comes from the client's own cancel. The handler's `Fail` carries no code and would
  // have shown up as UNKNOWN.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The client can return while the handler is still polling, so the result is waited for rather
  // than read at once.
  EXPECT_EQ(sawCancelDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Workers poll from threads of their own, as fast as they read; all of them must learn of
// the cancellation, and soon.
TEST(CallRouter, CancellationReachesEveryPollingWorkerSoon) {
  Metrics metrics;
  constexpr int kWorkers = 4;
  std::promise<void> running, finished;
  auto runningDone = running.get_future();
  auto finishedDone = finished.get_future();
  std::atomic<std::int64_t> cancelledAtNanos{0};
  // Each worker writes only its own slot, so no lock is needed; -1 stays where a worker never saw
  // the cancellation.
  std::vector<std::int64_t> latencyNanos(kWorkers, -1);
  auto nowNanos = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  CountingFactory factory{
      [&](const Context& ctx, const QueryDataRequest&) -> Result<QueryDataResponse> {
        std::atomic<int> started{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
          workers.emplace_back([&, w] {
            started.fetch_add(1);
            // Bounded, so a broken context fails the test instead of hanging it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!ctx.Cancelled() && std::chrono::steady_clock::now() < deadline) {
            }
            // The loop also ends at the deadline, so the context is asked again to tell the two
            // apart. A cancellation once seen stays, so this cannot miss one that ended the loop.
            if (ctx.Cancelled()) {
              latencyNanos[static_cast<std::size_t>(w)] = nowNanos() - cancelledAtNanos.load();
            }
          });
        }
        while (started.load() < kWorkers) std::this_thread::yield();
        running.set_value();
        // The workers borrow `ctx` and the local `started`, so they must end before the handler
        // returns.
        for (auto& t : workers) t.join();
        finished.set_value();
        return Fail("cancelled");
      }};
  auto srv = TestServer::Start(factory.Factory(), metrics);
  ASSERT_TRUE(srv);
  grpc::ClientContext call;
  std::thread canceller([&] {
    if (runningDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
      // Stored before the cancel is sent: a worker that sees the cancellation then finds the time
      // already set, and its latency cannot be negative.
      cancelledAtNanos = nowNanos();
      call.TryCancel();
    }
  });
  pluginv2::QueryDataResponse resp;
  const grpc::Status status = srv->data->QueryData(&call, queryRequest(7, 1, {"A"}), &resp);
  canceller.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The client learns of its cancel at once; the workers' figures are complete only when the
  // handler is done with them.
  ASSERT_EQ(finishedDone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (int w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE(w);
    EXPECT_GE(latencyNanos[static_cast<std::size_t>(w)], 0) << "never saw the cancellation";
    // A hang bound, not a speed figure: milliseconds are normal even on a loaded machine.
    EXPECT_LT(latencyNanos[static_cast<std::size_t>(w)], 2'000'000'000);
  }
}

}  // namespace
}  // namespace tarnvik::protocol
