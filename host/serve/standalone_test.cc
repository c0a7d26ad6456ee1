/*
 * Exercises the address file, the TCP server and the kill step separately; RunStandalone itself is
 * entered only with an empty address, as a successful run would block until its server stops. File
 * tests work in a temporary directory. Server tests start real gRPC servers on ports the system
 * picks and call them through ordinary client channels, with a data source that returns empty
 * answers. Kill-step tests swap the command runner, both outputs and the clock for a recording
 * fake, so no process is looked up or ended there, while RunCommand is tested apart with real
 * commands.
 */
#include "host/serve/standalone.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "host/records/test_logger.h"
#include "host/serve/reflection.h"
#include "proto/backend.grpc.pb.h"
#include "proto/health.grpc.pb.h"
#include "tests/support/temp_dir.h"

namespace tarnvik::serve {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, just like an empty file. Binary mode keeps a
// stray line end visible to the exact comparisons.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Googletest builds a new fixture for each test, so files do not carry over from one test to the
// next. `tmp_` must stay declared before `dir_`, which is initialized from it.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  void write(const std::string& name, std::string_view content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // code under test then reads the complete file.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  const tarnvik::testing::TempDir tmp_{"standalone_test"};
  const fs::path dir_ = tmp_.path();
};

// ---- address file ----

TEST_F(DirTest, AddressFileHoldsExactlyTheAddressWithOwnerOnlyAccess) {
  const mode_t old = umask(0);  // show that the file itself asks for 0600
  const bool written = WriteAddressFile(dir_.string(), ":7000");
  // The umask belongs to the whole process, so it is put back before the assertion, which may
  // leave the test early.
  umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(readFile(dir_ / "standalone.txt"), ":7000");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "standalone.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A longer old content is replaced, not overwritten in part.
  write("standalone.txt", "localhost:70000000\n");
  // The old content has 19 bytes and the new one 5. Without truncation the file would read
  // ":7001host:70000000" and a line end.
  ASSERT_TRUE(WriteAddressFile(dir_.string(), ":7001"));
  EXPECT_EQ(readFile(dir_ / "standalone.txt"), ":7001");

  // Only the file is created, not its directory, so a missing plugin directory gives false.
  EXPECT_FALSE(WriteAddressFile((dir_ / "missing").string(), ":7000"));
}

TEST_F(DirTest, StandaloneWithoutAddressFailsBeforeTouchingAnything) {
  TestLogger log;
  protocol::Metrics metrics;
  protocol::CallRouter router(
      [](const DataSourceInstanceSettings&) -> Result<std::shared_ptr<protocol::DataSource>> {
        return Fail("not used");
      },
      metrics);
  RunOptions options;
  options.standalone = true;
  options.pluginDir = dir_.string();
  const auto got = RunStandalone(options, router, log);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "standalone address must be specified");
  // Together with the empty log this pins the order: the address is checked before the file is
  // written and before the server start, which would log a record.
  EXPECT_FALSE(fs::exists(dir_ / "standalone.txt"));
  EXPECT_TRUE(log.Records().empty());
}

TEST(ListenAddress, EmptyHostMeansEveryInterface) {
  // The brackets keep the colons of the IPv6 wildcard address apart from the one before the port.
  EXPECT_EQ(ListenAddress(":7000"), "[::]:7000");
  EXPECT_EQ(ListenAddress("localhost:7000"), "localhost:7000");
  EXPECT_EQ(ListenAddress("127.0.0.1:0"), "127.0.0.1:0");
}

// ---- server ----

class EmptyAnswer final : public protocol::DataSource {
 public:
  Result<QueryDataResponse> QueryData(const Context&, const QueryDataRequest& request) override {
    QueryDataResponse response;
    // Indexing the map is enough to create a default response under the query's RefID, so query
    // "A" yields an entry "A" with nothing in it.
    for (const auto& q : request.Queries) response.Responses[q.RefID];
    return response;
  }
};

// Members are built in declaration order: `metrics_` has to precede `router_`, whose constructor
// receives it. `log_` keeps what the server start wrote, for the test that inspects it.
class StandaloneServerTest : public ::testing::Test {
 protected:
  StandaloneServerTest()
      : router_(
            [](const DataSourceInstanceSettings&) -> Result<std::shared_ptr<protocol::DataSource>> {
              return std::make_shared<EmptyAnswer>();
            },
            metrics_) {}

  void SetUp() override {
    // Port 0 lets the system choose, so parallel test runs do not collide; the number actually
    // bound comes back in `server_.port`.
    auto started = StartStandaloneServer(":0", router_, log_);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    server_ = std::move(*started);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_.port),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when no server has been stored yet.
    if (server_.server) server_.server->Shutdown();
  }

  // `modelBytes` counts only the padding. The JSON around it adds 15 bytes, and the settings, the
  // RefID and the protobuf framing add some more, so the message is always larger than the
  // argument.
  static pluginv2::QueryDataRequest request(std::size_t modelBytes) {
    pluginv2::QueryDataRequest req;
    auto* settings = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
    settings->set_id(3);
    settings->set_url("http://tarnvik.invalid");
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json("{\"rawQuery\":\"" + std::string(modelBytes, 'x') + "\"}");
    return req;
  }

  TestLogger log_;
  protocol::Metrics metrics_;
  protocol::CallRouter router_;
  StandaloneServer server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(StandaloneServerTest, ServesThePluginServicesOverTcp) {
  const auto records = log_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::kDebug);
  EXPECT_EQ(records[0].message, "Standalone plugin server");
  ASSERT_EQ(records[0].pairs.size(), 1u);
  EXPECT_EQ(records[0].pairs[0].key, "capabilities");
  // The order of the names counts here, and std::get throws if the value was logged as another
  // type.
  EXPECT_EQ(std::get<std::vector<std::string>>(records[0].pairs[0].value),
            (std::vector<std::string>{"diagnostics", "resources", "data", "stream"}));

  auto data = pluginv2::Data::NewStub(channel_);
  grpc::ClientContext qctx;
  pluginv2::QueryDataResponse answer;
  const auto status = data->QueryData(&qctx, request(10), &answer);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(answer.responses().count("A"), 1u);

  auto diagnostics = pluginv2::Diagnostics::NewStub(channel_);
  grpc::ClientContext mctx;
  pluginv2::CollectMetricsResponse metrics;
  EXPECT_TRUE(diagnostics->CollectMetrics(&mctx, {}, &metrics).ok());
}

TEST_F(StandaloneServerTest, KeepsTheDefaultLimitAndNoControlServices) {
  auto data = pluginv2::Data::NewStub(channel_);
  {
    // Just under 4 MiB in all passes; just over is refused by the transport.
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse answer;
    // 200 bytes are left for what surrounds the padding: 4194104 of padding against a limit of
    // 4194304. The size check that follows makes an outgrown allowance show up as a test setup
    // error instead of a refused call.
    const auto req = request(4 * 1024 * 1024 - 200);
    ASSERT_LE(req.ByteSizeLong(), 4u * 1024 * 1024);
    EXPECT_EQ(data->QueryData(&ctx, req, &answer).error_code(), grpc::StatusCode::OK);
  }
  {
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse answer;
    // The padding alone, 4194305 bytes, is already one over the limit.
    EXPECT_EQ(data->QueryData(&ctx, request(4 * 1024 * 1024 + 1), &answer).error_code(),
              grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  auto health = grpc::health::v1::Health::NewStub(channel_);
  grpc::ClientContext hctx;
  grpc::health::v1::HealthCheckResponse healthAnswer;
  grpc::health::v1::HealthCheckRequest healthReq;
  healthReq.set_service("plugin");
  // UNIMPLEMENTED shows that the service itself is absent; a standard health service that merely
  // did not know the name "plugin" would answer NOT_FOUND.
  EXPECT_EQ(health->Check(&hctx, healthReq, &healthAnswer).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

// Asks the server at `channel` to list its services through reflection. Returns the call's
// status and the raw answer, in which each service name stands as plain text.
std::pair<grpc::StatusCode, std::string> listServices(
    const std::shared_ptr<grpc::Channel>& channel) {
  // The generic stub sends raw bytes, so no generated reflection client is needed. The method is a
  // bidirectional stream, but one message each way has the same form on the wire as a unary call.
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // The wait on the promise has no timeout of its own; the deadline is what ends it if the server
  // stays silent.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // ServerReflectionRequest{list_services: ""}: field 7, length-delimited, empty.
  const char request[] = {0x3a, 0x00};
  // The length is passed explicitly because the second byte is zero and would end a C string.
  grpc::Slice slice(request, sizeof request);
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", {}, &in,
                 &out, [&](grpc::Status s) { done.set_value(std::move(s)); });
  // The callback runs on a gRPC thread and uses locals of this function, as does the call itself,
  // so the function must not return before the status arrives.
  const grpc::Status status = done.get_future().get();
  std::string answer;
  std::vector<grpc::Slice> slices;
  if (status.ok() && out.Dump(&slices).ok()) {
    // The answer may arrive in several slices; joining them keeps a service name that crosses a
    // boundary searchable.
    for (const auto& s : slices) answer.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return {status.error_code(), answer};
}

// In the plugin process the reflection library is loaded for the managed server, and its
// static initializer then registers reflection for every server built afterwards. The
// standalone server must still offer only the four plugin services; a server that asks for
// reflection (as the managed one does) gets it.
TEST(Reflection, OnlyTheServerThatAsksForItOffersIt) {
  // Registration is process-wide and affects builders created later, so it has to come before both
  // servers for the first check to mean anything.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  TestLogger log;
  protocol::Metrics metrics;
  protocol::CallRouter router(
      [](const DataSourceInstanceSettings&) -> Result<std::shared_ptr<protocol::DataSource>> {
        return std::make_shared<EmptyAnswer>();
      },
      metrics);

  auto standalone = StartStandaloneServer(":0", router, log);
  ASSERT_TRUE(standalone.has_value()) << standalone.error().message;
  const auto [standaloneCode, standaloneAnswer] = listServices(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(standalone->port), grpc::InsecureChannelCredentials()));
  EXPECT_EQ(standaloneCode, grpc::StatusCode::UNIMPLEMENTED) << standaloneAnswer;
  standalone->server->Shutdown();

  protocol::PluginServerOptions options;
  options.builderOptions.push_back(ReflectionOption(true));
  auto offering = protocol::StartPluginServer("127.0.0.1:0", router, std::move(options));
  ASSERT_TRUE(offering.has_value()) << offering.error().message;
  ASSERT_NE(offering->port, 0);
  const auto [code, answer] = listServices(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(offering->port), grpc::InsecureChannelCredentials()));
  EXPECT_EQ(code, grpc::StatusCode::OK);
  for (const char* service : {"pluginv2.Data", "pluginv2.Diagnostics", "pluginv2.Resource",
                              "pluginv2.Stream", "grpc.reflection.v1alpha.ServerReflection"}) {
    EXPECT_NE(answer.find(service), std::string::npos) << service;
  }
  offering->server->Shutdown();
}

TEST_F(StandaloneServerTest, ASecondCopyCannotShareTheAddress) {
  TestLogger log;
  // On Linux gRPC by default lets several servers share a port, so the refusal has to be tested.
  // The message repeats the address as given, with its empty host, not the "[::]" form.
  const auto second = StartStandaloneServer(":" + std::to_string(server_.port), router_, log);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message,
            "listen tcp :" + std::to_string(server_.port) + ": cannot listen");
}

// ---- kill step ----

struct FakeSystem {
  // A command without an entry fails with "exit status 1", which is also how pgrep reports that
  // nothing matched.
  std::map<std::string, Result<std::string>> answers;  // by argv joined with spaces
  std::vector<std::string> calls;
  std::string out, err;

  // The callbacks hold `this`, so the FakeSystem must stay in place for as long as the returned
  // KillStepIO is used.
  KillStepIO io() {
    KillStepIO io;
    io.run = [this](const std::vector<std::string>& argv) -> Result<std::string> {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      // Recorded before the lookup, so failing commands appear in `calls` too.
      calls.push_back(line);
      auto it = answers.find(line);
      if (it == answers.end()) return Fail("exit status 1");
      return it->second;
    };
    io.out = [this](std::string_view s) { out += s; };
    io.err = [this](std::string_view s) { err += s; };
    io.now = [] { return std::chrono::system_clock::from_time_t(0); };
    return io;
  }
};

TEST_F(DirTest, KillStepReadsTheManifest) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;
    std::vector<std::string> wantCalls;
    std::string wantOut;
  };
  // Empty `wantCalls` means that pgrep must not even be started. Output is compared whole, so it
  // matters that only the messages about a non-text member end in a line end. With repeated
  // members the last one wins: 1 is passed over for "gpx_none".
  const Case cases[] = {
      {"no manifest", std::nullopt, {}, ""},
      {"not JSON", "{\"executable\":", {}, ""},
      {"not an object", "[\"gpx_tarnvik\"]", {}, ""},
      {"no member", "{\"id\":\"x\"}", {}, "missing executable form plugin.json"},
      {"member differs in case",
       "{\"Executable\":\"gpx\"}",
       {},
       "missing executable form plugin.json"},
      {"null member",
       "{\"executable\":null}",
       {},
       "Error finding processes \"executable\" in plugin.json is null, not a string\n"},
      {"number member",
       "{\"executable\":7}",
       {},
       "Error finding processes \"executable\" in plugin.json is a number, not a string\n"},
      {"search finds nothing",
       "{\"executable\":\"gpx_none\"}",
       {"pgrep gpx_none"},
       "error running pgrep"},
      {"last of repeated members",
       "{\"executable\":1,\"executable\":\"gpx_none\"}",
       {"pgrep gpx_none"},
       "error running pgrep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the previous manifest has to go, or "no manifest" would
    // depend on its place in the table.
    fs::remove(dir_ / "plugin.json");
    if (c.manifest) write("plugin.json", *c.manifest);
    FakeSystem sys;
    KillRunningCopies(dir_.string(), sys.io());
    EXPECT_EQ(sys.calls, c.wantCalls);
    EXPECT_EQ(sys.out, c.wantOut);
    EXPECT_EQ(sys.err, "");
  }
}

TEST_F(DirTest, KillStepKillsEveryNumberPgrepPrints) {
  write("plugin.json", R"({"id":"norvex-tarnvik-backend-datasource","executable":"gpx_tarnvik"})");
  FakeSystem sys;
  // Words are split at any whitespace and non-numbers skipped, so 303 is found behind "not-a-pid"
  // on the same line. The failing kill of 202 must not stop the loop before 303.
  sys.answers.emplace("pgrep gpx_tarnvik", "101\n202\nnot-a-pid 303\n");
  sys.answers.emplace("kill -9 101", "");
  sys.answers.emplace("kill -9 303", "");  // 202 fails with "exit status 1"
  KillRunningCopies(dir_.string(), sys.io());
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"pgrep gpx_tarnvik", "kill -9 101", "kill -9 202",
                                                 "kill -9 303"}));
  // The stamp is in local time, so it is taken from DatedLine instead of being written out. In UTC
  // it is "1970/01/01 00:00:00", a space and a line end; dropping the last character keeps the
  // space that separates the text.
  const std::string stamp = DatedLine(std::chrono::system_clock::from_time_t(0), "");
  const std::string prefix = stamp.substr(0, stamp.size() - 1);  // without the line end
  EXPECT_EQ(sys.err, prefix + "Killing process: 101\n" + prefix + "Killing process: 202\n" +
                         prefix + "Error: exit status 1\n" + prefix + "Killing process: 303\n");
  EXPECT_EQ(sys.out, "");
}

TEST(RunCommand, RunsArgumentVectorsWithoutAShell) {
  struct Case {
    std::vector<std::string> argv;
    Result<std::string> want;
  };
  // printf repeats its format for each argument, so the bars show the argument borders: "a b"
  // stays whole and "$HOME;*" is not expanded. In the third case `$$` is the child shell's own id,
  // so it dies by a signal instead of exiting. The last case separates a failed start from an exit
  // status.
  const Case cases[] = {
      {{"printf", "%s|", "a b", "$HOME;*"}, "a b|$HOME;*|"},
      {{"false"}, Fail("exit status 1")},
      {{"sh", "-c", "kill -9 $$"}, Fail("signal: Killed")},
      {{"no-such-command-tarnvik"},
       Fail("exec: \"no-such-command-tarnvik\": No such file or directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    const auto got = RunCommand(c.argv);
    // Must be fatal: the comparisons below read the value or the error of both results, which is
    // valid only when both are in the same state.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error().message);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want.error().message);
    }
  }
}

}  // namespace
}  // namespace tarnvik::serve
