/*
 * Checks the metrics at two levels: through servers started by `TestServer`, whose text is fetched
 * over gRPC, and directly on the functions that split call paths, name codes, format numbers and
 * write families. The server tests make their own `Metrics`, so their counts start from zero and
 * exact values can be asserted. A fetch is itself a call that an intercepting server counts, which
 * is why several tests fetch twice and look at the second text. Process figures belong to the
 * whole test binary, so they are compared as differences between two readings, with retries.
 */
#include "host/protocol/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "host/protocol/metrics_text.h"
#include "host/protocol/process_metrics.h"
#include "host/protocol/test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tarnvik::protocol {
namespace {

using testing::CountingFactory;
using testing::TestServer;
using testing::WireContext;

// ---- reading the text ----

// The value of the sample whose name and labels are exactly `key`, if present.
std::optional<double> sample(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space check makes the match exact: `process_open_fds` (16 characters) matches
    // `process_open_fds 12`, where index 16 is the space, but not a longer name or the same name
    // followed by labels. The size check comes first so that this index stays inside the line.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ' ') {
      return std::stod(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// Whether any sample line starts with `prefix`.
bool anySample(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test that does not scan the rest.
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Builds a key for `sample`, which compares text exactly, so the labels must stand in the name
// order the writer gives them: code, method, service, type. The arguments come in another order.
// An empty `code` leaves `grpc_code` out, as the started and message families do not carry it.
std::string rpc(const std::string& family, const std::string& type, const std::string& service,
                const std::string& method, const std::string& code = "") {
  std::string key = family + "{";
  if (!code.empty()) key += "grpc_code=\"" + code + "\",";
  return key + "grpc_method=\"" + method + "\",grpc_service=\"" + service + "\",grpc_type=\"" +
         type + "\"}";
}

std::string collectMetrics(TestServer& srv) {
  pluginv2::CollectMetricsResponse resp;
  grpc::ClientContext call;
  const grpc::Status status =
      srv.diagnostics->CollectMetrics(&call, pluginv2::CollectMetricsRequest(), &resp);
  // Only recorded, not fatal: gtest's ASSERT macros need a void function. After a failure the
  // caller goes on with whatever text the response holds.
  EXPECT_TRUE(status.ok()) << status.error_message();
  return resp.metrics().prometheus();
}

// Names that must each appear with a TYPE line and with one sample that has no labels.
const char* const kProcessFamilies[] = {"process_cpu_seconds_total",
                                        "process_max_fds",
                                        "process_open_fds",
                                        "process_resident_memory_bytes",
                                        "process_start_time_seconds",
                                        "process_virtual_memory_bytes",
                                        "process_virtual_memory_max_bytes"};

// ---- over the server ----

TEST(Metrics, FirstAndSecondCollectMetrics) {
  // Declared before the server so that it is destroyed after it; the interceptors keep a reference
  // to it for as long as calls run.
  Metrics metrics;
  CountingFactory factory;
  auto srv = TestServer::Start(factory.Factory(), metrics);
  ASSERT_TRUE(srv);
  const std::string self = "pluginv2.Diagnostics";

  const std::string first = collectMetrics(*srv);
  for (const char* family : kProcessFamilies) {
    SCOPED_TRACE(family);
    // The trailing space ends the name, so a family whose name merely begins with this one does
    // not satisfy the search.
    EXPECT_NE(first.find(std::string("# TYPE ") + family + " "), std::string::npos);
    // Tests only that the sample is there; a value of 0 passes too.
    EXPECT_TRUE(sample(first, family));
  }
  // Counted as started and received before the handler ran, not yet as handled.
  EXPECT_EQ(sample(first, rpc("grpc_server_started_total", "unary", self, "CollectMetrics")), 1);
  EXPECT_EQ(sample(first, rpc("grpc_server_msg_received_total", "unary", self, "CollectMetrics")),
            1);
  // Searches for the bare name, so even a lone HELP or TYPE header would fail. The handled count
  // and the duration are recorded just before the status is sent, which is after this text was
  // made.
  EXPECT_EQ(first.find("grpc_server_handled_total"), std::string::npos);
  EXPECT_EQ(first.find("grpc_server_handling_seconds"), std::string::npos);

  const std::string second = collectMetrics(*srv);
  // The second call is already counted as started when its own text is made, hence 2, but only the
  // first has been handled, hence 1 below. The first call's handled count is certain to be there,
  // since it is recorded before the status that lets the client return.
  EXPECT_EQ(sample(second, rpc("grpc_server_started_total", "unary", self, "CollectMetrics")), 2);
  EXPECT_EQ(sample(second, rpc("grpc_server_handled_total", "unary", self, "CollectMetrics", "OK")),
            1);
  const std::string hist = "grpc_server_handling_seconds";
  const std::string labels =
      "{grpc_method=\"CollectMetrics\",grpc_service=\"" + self + "\",grpc_type=\"unary\"";
  EXPECT_EQ(sample(second, hist + "_count" + labels + "}"), 1);
  // The +Inf bucket holds every observation and so must equal the count. For the 0.005 bucket only
  // presence is checked, as its value depends on how fast the first call ran.
  EXPECT_EQ(sample(second, hist + "_bucket" + labels + ",le=\"+Inf\"}"), 1);
  EXPECT_TRUE(sample(second, hist + "_bucket" + labels + ",le=\"0.005\"}"));
  // Buckets come before the sum and the count.
  EXPECT_LT(second.find(hist + "_bucket"), second.find(hist + "_sum"));
  EXPECT_LT(second.find(hist + "_sum"), second.find(hist + "_count"));
}

TEST(Metrics, RefusedCallsAreHandledUnimplementedAndSendNothing) {
  Metrics metrics;
  CountingFactory factory;
  auto srv = TestServer::Start(factory.Factory(), metrics);
  ASSERT_TRUE(srv);
  {
    // Each call has its own block because a `grpc::ClientContext` serves a single call and cannot
    // be used again.
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = WireContext(7);
    pluginv2::CheckHealthResponse resp;
    grpc::ClientContext call;
    ASSERT_EQ(srv->diagnostics->CheckHealth(&call, req, &resp).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = WireContext(7);
    grpc::ClientContext call;
    auto reader = srv->resource->CallResource(&call, req);
    pluginv2::CallResourceResponse msg;
    // A refused stream delivers no message, so the first read already fails; the reason is known
    // only from `Finish`.
    EXPECT_FALSE(reader->Read(&msg));
    ASSERT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    pluginv2::CheckHealthResponse resp;
    grpc::ClientContext call;
    // The same method without a plugin context ends in UNKNOWN instead. Its empty request still
    // arrives as a message, so it adds to both the started and the received count of CheckHealth.
    ASSERT_EQ(
        srv->diagnostics->CheckHealth(&call, pluginv2::CheckHealthRequest(), &resp).error_code(),
        grpc::StatusCode::UNKNOWN);
  }

  const std::string text = collectMetrics(*srv);
  struct Case {
    const char* name;
    std::string type, service, method;
    // Doubles, because `sample` returns the parsed text as a double.
    double started, received, unimplemented, unknown;
  };
  // CheckHealth was called twice, once with a context and once without: 2 started, 2 received, 1
  // Unimplemented and 1 Unknown. CallResource was called once, with a context, so it has no
  // Unknown.
  const Case cases[] = {
      {"unary", "unary", "pluginv2.Diagnostics", "CheckHealth", 2, 2, 1, 1},
      {"server stream", "server_stream", "pluginv2.Resource", "CallResource", 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sample(text, rpc("grpc_server_started_total", c.type, c.service, c.method)),
              c.started);
    EXPECT_EQ(sample(text, rpc("grpc_server_msg_received_total", c.type, c.service, c.method)),
              c.received);
    EXPECT_EQ(sample(text, rpc("grpc_server_handled_total", c.type, c.service, c.method,
                               "Unimplemented")),
              c.unimplemented);
    const auto unknown =
        sample(text, rpc("grpc_server_handled_total", c.type, c.service, c.method, "Unknown"));
    // An absent sample counts as 0 here. The next check then tells absent from present with value
    // 0: a code that no call ended with must not appear at all.
    EXPECT_EQ(unknown.value_or(0), c.unknown);
    EXPECT_FALSE(unknown.has_value() && c.unknown == 0) << "combination made without a call";
    EXPECT_FALSE(anySample(text, rpc("grpc_server_msg_sent_total", c.type, c.service, c.method)));
  }
}

TEST(Metrics, SuccessfulCallCountsItsAnswer) {
  Metrics metrics;
  // A handler that returns an empty response is enough for QueryData to succeed and send one
  // message.
  CountingFactory factory{[](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> {
    return QueryDataResponse();
  }};
  auto srv = TestServer::Start(factory.Factory(), metrics);
  ASSERT_TRUE(srv);
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = WireContext(7);
  pluginv2::QueryDataResponse resp;
  grpc::ClientContext call;
  ASSERT_TRUE(srv->data->QueryData(&call, req, &resp).ok());

  // The sent hook runs after the answer has left, so it may trail the client a little.
  const std::string key = rpc("grpc_server_msg_sent_total", "unary", "pluginv2.Data", "QueryData");
  std::string text;
  // `text` starts empty, so at least one fetch is made, and the first comes without a pause. The
  // sleeps add up to at most about 5 seconds. Repeated fetches cannot disturb the result, because
  // they are counted under CollectMetrics and not under `key`.
  for (int i = 0; i < 500 && !sample(text, key); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = collectMetrics(*srv);
  }
  EXPECT_EQ(sample(text, key), 1);
  // Needs no waiting of its own: this count is made before the status leaves the server, so it was
  // complete when QueryData returned.
  EXPECT_EQ(
      sample(text, rpc("grpc_server_handled_total", "unary", "pluginv2.Data", "QueryData", "OK")),
      1);
}

TEST(Metrics, ServerWithoutInterceptorsHasOnlyProcessFigures) {
  Metrics metrics;
  CountingFactory factory;
  auto srv = TestServer::Start(factory.Factory(), metrics, /*withInterceptors=*/false);
  ASSERT_TRUE(srv);
  // The first text is dropped. This call is there to be finished before the next fetch, so that
  // any counting of calls would show in the second text.
  collectMetrics(*srv);
  const std::string text = collectMetrics(*srv);
  EXPECT_EQ(text.find("grpc_server"), std::string::npos);
  EXPECT_TRUE(sample(text, "process_start_time_seconds"));
  EXPECT_TRUE(sample(text, "tarnvik_runtime_threads"));
}

TEST(Metrics, TextPassesPromtool) {
  // The one the build found (tools/install-deps.sh puts it into .tools/bin), else from PATH.
  std::filesystem::path promtool;
#ifdef TARNVIK_PROMTOOL
  // Used only if it can be executed; otherwise the search of PATH below still gets its turn.
  if (::access(TARNVIK_PROMTOOL, X_OK) == 0) promtool = TARNVIK_PROMTOOL;
#endif
  const char* path = std::getenv("PATH");
  // An unset PATH gives a null pointer, which a string cannot be built from, so it is read as a
  // list without entries.
  std::istringstream dirs(path ? path : "");
  // Stops at the first hit and does not start if the build's own promtool was found. An empty
  // entry, as in `/bin::/usr/bin`, is skipped, since it would not name a directory to look in.
  for (std::string dir; promtool.empty() && std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / "promtool";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) promtool = candidate;
  }
  // A missing tool fails the test rather than skipping it, so the format check cannot drop out
  // unnoticed.
  ASSERT_FALSE(promtool.empty())
      << "promtool is neither in .tools/bin nor on PATH (tools/install-deps.sh puts it there)";

  Metrics metrics;
  CountingFactory factory{[](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> {
    return QueryDataResponse();
  }};
  auto srv = TestServer::Start(factory.Factory(), metrics);
  ASSERT_TRUE(srv);
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = WireContext(7);
  pluginv2::QueryDataResponse resp;
  grpc::ClientContext call;
  ASSERT_TRUE(srv->data->QueryData(&call, req, &resp).ok());
  pluginv2::CallResourceRequest res;
  grpc::ClientContext resCall;
  // The outcome does not matter; the call adds samples of a second call type, so that the checked
  // text has families with more than one set of labels.
  srv->resource->CallResource(&resCall, res)->Finish();
  collectMetrics(*srv);
  const std::string text = collectMetrics(*srv);
  // Makes sure there is a histogram to check; promtool would also accept a text that has none.
  ASSERT_NE(text.find("grpc_server_handling_seconds_bucket"), std::string::npos);

  const tarnvik::testing::TempDir dir("metrics");
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.file("metrics.txt");
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before the child opens it.
  std::ofstream(file) << text;
  tarnvik::testing::ChildOptions check;
  check.argv = {promtool.string(), "check", "metrics"};
  // `promtool check metrics` reads the text from standard input. Its complaints go to the error
  // stream, which is joined to the output so that one read collects both for the failure message.
  check.in = tarnvik::testing::Redirect::File(file);
  check.err = tarnvik::testing::Redirect::ToStdout();
  auto promtoolRun = tarnvik::testing::ChildProcess::Start(std::move(check));
  ASSERT_TRUE(promtoolRun.has_value()) << promtoolRun.error().message;
  // The output is drained before waiting, because a child blocked on a full pipe would never exit.
  const std::string output = promtoolRun->ReadAll();
  const int status = promtoolRun->Wait();
  EXPECT_EQ(status, 0) << output << "\n--- text ---\n" << text;
}

// ---- the pieces ----

TEST(RpcLabelsOf, SplitsThePath) {
  using Type = grpc::experimental::ServerRpcInfo::Type;
  struct Case {
    const char* path;
    Type type;
    RpcLabels want;
  };
  // The path is split at the first slash after the leading one, so `/a.B/c/d` gives service `a.B`
  // and method `c/d`. A path without that shape gives `unknown` for both, while the type is still
  // kept.
  const Case cases[] = {
      {"/pluginv2.Data/QueryData", Type::UNARY, {"unary", "pluginv2.Data", "QueryData"}},
      {"/pluginv2.Stream/RunStream",
       Type::SERVER_STREAMING,
       {"server_stream", "pluginv2.Stream", "RunStream"}},
      {"/plugin.GRPCBroker/StartStream",
       Type::BIDI_STREAMING,
       {"bidi_stream", "plugin.GRPCBroker", "StartStream"}},
      {"/a.B/c/d", Type::CLIENT_STREAMING, {"client_stream", "a.B", "c/d"}},
      {"nothing", Type::UNARY, {"unary", "unknown", "unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RpcLabels got = RpcLabelsOf(c.path, c.type);
    EXPECT_EQ(got.type, c.want.type);
    EXPECT_EQ(got.service, c.want.service);
    EXPECT_EQ(got.method, c.want.method);
  }
}

TEST(CodeName, EveryCode) {
  // The index is the numeric value of the status code, so the order of the entries matters. Note
  // the single l in "Canceled", unlike the gRPC constant.
  const char* const want[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(code)), want[code]) << code;
  }
  // A number outside the defined codes 0 to 16 still gets a distinct name.
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(20)), "Code(20)");
}

TEST(FormatMetricValue, ShortestRoundTrip) {
  struct Case {
    double v;
    const char* want;
  };
  // The two sums show both ends of the shortest form: 0.0031 + 0.7 needs only four digits to read
  // back exactly, while 0.1 + 0.2 is a different double from 0.3 and needs seventeen.
  const Case cases[] = {
      {1, "1"},
      {0, "0"},
      {0.0031 + 0.7, "0.7031"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {1700000000.25, "1700000000.25"},
      {-3, "-3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = FormatMetricValue(c.v);
    EXPECT_EQ(got, c.want);
    // NaN never equals itself, so only finite values are read back and compared.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::stod(got), c.v);
    }
  }
}

prometheus::ClientMetric counterSample(std::vector<prometheus::ClientMetric::Label> labels,
                                       double v) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  return m;
}

TEST(WriteMetricsText, SortsEscapesAndOrdersHistograms) {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  // Everything is given out of order: this family before `aa_seconds`, label b before a, and the
  // sample with a="y" first. After sorting, `x` comes before the value that continues it with a
  // quote, and `y` comes last.
  families.push_back({"zz_total",
                      "Last by name.",
                      MetricType::Counter,
                      {counterSample({{"b", "2"}, {"a", "y"}}, 3),
                       counterSample({{"a", "x\"q\\\n"}, {"b", "9"}}, 1),
                       counterSample({{"a", "x"}, {"b", "1"}}, 2)}});
  // Has no samples and so must leave no trace in the expected text, not even its headers.
  families.push_back({"empty_total", "No samples.", MetricType::Counter, {}});
  prometheus::ClientMetric h;
  h.label = {{"m", "Q"}};
  h.histogram.sample_count = 3;
  h.histogram.sample_sum = 0.0031 + 0.7;
  // Each bucket is its cumulative count followed by its upper bound, so {2, 1} becomes the line
  // `le="1"} 2`.
  h.histogram.bucket = {{1, 0.005}, {2, 1}, {3, std::numeric_limits<double>::infinity()}};
  families.push_back({"aa_seconds", "First.\nWith a \\ line", MetricType::Histogram, {h}});

  SortFamilies(families);
  auto text = WriteMetricsText(families);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "# HELP aa_seconds First.\\nWith a \\\\ line\n"
            "# TYPE aa_seconds histogram\n"
            "aa_seconds_bucket{m=\"Q\",le=\"0.005\"} 1\n"
            "aa_seconds_bucket{m=\"Q\",le=\"1\"} 2\n"
            "aa_seconds_bucket{m=\"Q\",le=\"+Inf\"} 3\n"
            "aa_seconds_sum{m=\"Q\"} 0.7031\n"
            "aa_seconds_count{m=\"Q\"} 3\n"
            "# HELP zz_total Last by name.\n"
            "# TYPE zz_total counter\n"
            "zz_total{a=\"x\",b=\"1\"} 2\n"
            "zz_total{a=\"x\\\"q\\\\\\n\",b=\"9\"} 1\n"
            "zz_total{a=\"y\",b=\"2\"} 3\n");

  std::vector<prometheus::MetricFamily> summary;
  prometheus::ClientMetric s;
  // The one default sample matters: a family without samples is skipped before its type is looked
  // at, and the writer would then succeed.
  summary.push_back({"lat", "Summary.", MetricType::Summary, {s}});
  EXPECT_FALSE(WriteMetricsText(summary));
}

// ---- process and run-time figures ----

double figure(const std::vector<prometheus::MetricFamily>& families, const std::string& name) {
  for (const auto& f : families) {
    // Takes only a family with exactly one sample, so the figure is unambiguous. Any type other
    // than a counter is read as a gauge.
    if (f.name == name && f.metric.size() == 1) {
      return f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value
                                                       : f.metric[0].gauge.value;
    }
  }
  ADD_FAILURE() << "no family " << name;
  return -1;
}

// Sanitizers replace malloc with their own allocator, which glibc's counts never see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif

// The two groups of figures taken together, so that they describe nearly the same moment.
struct Reading {
  std::vector<prometheus::MetricFamily> process, runtime;
};

Reading readFigures() {
  auto process = ProcessFamilies();
  auto runtime = RuntimeFamilies();
  EXPECT_TRUE(process && runtime);
  // Returns empty groups after a failure; the caller recognises this by `process` being empty.
  if (!process || !runtime) return {};
  return {std::move(*process), std::move(*runtime)};
}

TEST(ProcessFamilies, FollowTheProcess) {
  // Two more descriptors, one more thread and 64 MiB more heap while measured. gRPC's
  // threads left over from earlier tests in this process may come and go at the same time,
  // so a few attempts are allowed; a figure read from the wrong place never matches.
  constexpr std::size_t kHeap = 64u << 20;
  // Kept outside the loop so that the checks after it judge the last attempt, whether it matched
  // or the attempts ran out.
  double fdsDelta = 0, threadsDelta = 0, heapDelta = 0;
  Reading after;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const Reading before = readFigures();
    const int fd1 = ::open("/dev/null", O_RDONLY);
    const int fd2 = ::open("/dev/null", O_RDONLY);
    std::latch release(1);
    // The thread waits on the latch, so it is sure to exist while the second reading is taken.
    std::thread extra([&] { release.wait(); });
    void* block = std::malloc(kHeap);
    ASSERT_NE(block, nullptr);
    static_cast<volatile char*>(block)[0] = 1;  // keep the allocation from being elided
    // Must come while the descriptors, the thread and the block are all still held. They are given
    // up right after it, and the thread is joined, so the next attempt starts from a clean base.
    after = readFigures();
    std::free(block);
    release.count_down();
    extra.join();
    ::close(fd1);
    ::close(fd2);
    // The failed reading has already been reported by `readFigures`; going on would only add
    // missing-family failures.
    if (before.process.empty() || after.process.empty()) return;

    fdsDelta =
        figure(after.process, "process_open_fds") - figure(before.process, "process_open_fds");
    threadsDelta = figure(after.runtime, "tarnvik_runtime_threads") -
                   figure(before.runtime, "tarnvik_runtime_threads");
    heapDelta = figure(after.runtime, "tarnvik_runtime_heap_inuse_bytes") -
                figure(before.runtime, "tarnvik_runtime_heap_inuse_bytes");
    // Descriptors and threads must match exactly, but the heap need only grow by at least 67108864
    // bytes, as the allocator may add overhead and other code may allocate meanwhile.
    if (fdsDelta == 2 && threadsDelta == 1 && (heapDelta >= kHeap || !kGlibcMalloc)) break;
  }
  EXPECT_EQ(fdsDelta, 2);
  EXPECT_EQ(threadsDelta, 1);
  if (kGlibcMalloc) {
    EXPECT_GE(heapDelta, kHeap);
  }
  EXPECT_GE(figure(after.runtime, "tarnvik_runtime_heap_reserved_bytes"),
            figure(after.runtime, "tarnvik_runtime_heap_inuse_bytes"));

  struct rlimit fds {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
  // The figure is the soft limit, the one that applies to opening files, not the hard one.
  EXPECT_EQ(figure(after.process, "process_max_fds"), static_cast<double>(fds.rlim_cur));

  // Taken from the system clock because the start time is in seconds since the Unix epoch; a
  // steady clock has no fixed origin to compare with.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = figure(after.process, "process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // a test binary is not that old
  EXPECT_GE(figure(after.process, "process_cpu_seconds_total"), 0);
  const double rss = figure(after.process, "process_resident_memory_bytes");
  // More than 1 MiB also catches a wrong unit: 40 MiB counted in 4 KiB pages would read as 10240,
  // far below 1048576.
  EXPECT_GT(rss, 1 << 20);
  EXPECT_GE(figure(after.process, "process_virtual_memory_bytes"), rss);
  EXPECT_GE(figure(after.process, "process_virtual_memory_max_bytes"),
            figure(after.process, "process_virtual_memory_bytes"));
}

}  // namespace
}  // namespace tarnvik::protocol
