/*
 * Runs the control services behind a real gRPC server on a Unix socket and checks them through
 * client stubs; the broker table and the console relay also have tests without a server. In the
 * stdio tests, text written into a pipe is read by the relay's copy loop and comes back to the
 * test through a `StreamStdio` call. The fixture starts the relay before the server and stops it
 * after the server is down. Its member order matters too, because members are destroyed in
 * reverse.
 */
#include "host/serve/control_services.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "host/protocol/call_router.h"
#include "host/protocol/plugin_server.h"
#include "host/records/test_logger.h"
#include "tests/support/temp_dir.h"

namespace tarnvik::serve {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// The control services on a Unix socket of their own, with a client channel.
class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    ASSERT_EQ(::pipe2(outPipe_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errPipe_, O_CLOEXEC), 0);
    // From here the relay owns both read ends and closes them itself; the fixture keeps only the
    // write ends.
    relay_.Start(outPipe_[0], errPipe_[0], log_);
    const std::string address = "unix:" + tmp_.file("s");
    protocol::PluginServerOptions options;
    options.services = {&health_, &broker_, &controller_, &stdio_};
    auto started = protocol::StartPluginServer(address, router_, std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    server_ = std::move(started->server);
    channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (outPipe_[1] >= 0) ::close(outPipe_[1]);
    if (errPipe_[1] >= 0) ::close(errPipe_[1]);
    // A deadline of now cancels calls that are still open instead of waiting for them; `Watch`,
    // for one, has no end of its own.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    // Comes after `Wait`, when no `StreamStdio` handler can still be waiting in the relay.
    relay_.Stop();
  }

  void WriteTo(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Declared first and so destroyed last: the socket's directory stays until the server using it
  // is gone.
  const tarnvik::testing::TempDir tmp_{"control_test", "/tmp"};  // a short socket path
  int outPipe_[2] = {-1, -1};
  int errPipe_[2] = {-1, -1};
  // Must precede `relay_`, whose copy loops write records here until they are joined.
  TestLogger log_;
  ConsoleRelay relay_;
  HealthService health_;
  BrokerService broker_;
  std::atomic<int> stopRequests_{0};
  ControllerService controller_{[this] { ++stopRequests_; }};
  StdioService stdio_{relay_};
  // The control services share the server with the plugin services, as in managed mode;
  // these tests never reach a data source.
  protocol::Metrics metrics_;
  protocol::CallRouter router_{
      [](const DataSourceInstanceSettings&) -> Result<std::shared_ptr<protocol::DataSource>> {
        return Fail("no data source in these tests");
      },
      metrics_};
  // Declared after the services and the router, so it is destroyed before them.
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ControlServer, HealthCheckKnowsPluginAndTheEmptyName) {
  struct Case {
    std::string service;
    grpc::StatusCode wantCode;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"plugin", grpc::StatusCode::OK, ""},
      {"", grpc::StatusCode::OK, ""},
      {"pluginv2.Data", grpc::StatusCode::NOT_FOUND, "unknown service"},
  };
  auto stub = Health::NewStub(channel_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(c.service);
    HealthCheckResponse resp;
    const grpc::Status status = stub->Check(&ctx, req, &resp);
    EXPECT_EQ(status.error_code(), c.wantCode);
    EXPECT_EQ(status.error_message(), c.wantMessage);
    if (status.ok()) {
      EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
    }
  }
}

// Unlike `Check`, which fails with NOT_FOUND, `Watch` reports an unknown name as a normal first
// message and keeps the stream open until the client cancels.
TEST_F(ControlServer, HealthWatchSendsTheStatusThenWaitsForCancel) {
  auto stub = Health::NewStub(channel_);
  struct Case {
    std::string service;
    HealthCheckResponse::ServingStatus want;
  };
  const Case cases[] = {{"plugin", HealthCheckResponse::SERVING},
                        {"nope", HealthCheckResponse::SERVICE_UNKNOWN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(c.service);
    auto reader = stub->Watch(&ctx, req);
    HealthCheckResponse resp;
    ASSERT_TRUE(reader->Read(&resp));
    EXPECT_EQ(resp.status(), c.want);
    ctx.TryCancel();
    EXPECT_FALSE(reader->Read(&resp));  // nothing more was sent
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

// Times are passed in, so nothing sleeps. The offer refused at 4 s must not renew the first one:
// "a" is still filed at 4.999 s and gone at 5 s, not at 9 s.
TEST(BrokerTableTest, FilesOnePerIdForFiveSeconds) {
  BrokerTable table;
  const auto t0 = BrokerTable::Clock::time_point() + std::chrono::hours(1);
  plugin::ConnInfo first;
  first.set_service_id(7);
  first.set_address("a");
  plugin::ConnInfo second = first;
  second.set_address("b");
  plugin::ConnInfo other = first;
  other.set_service_id(8);

  EXPECT_TRUE(table.File(first, t0));
  EXPECT_FALSE(table.File(second, t0 + std::chrono::seconds(4)));  // dropped while filed
  EXPECT_TRUE(table.File(other, t0 + std::chrono::seconds(4)));
  ASSERT_TRUE(table.Filed(7, t0 + std::chrono::milliseconds(4999)).has_value());
  EXPECT_EQ(table.Filed(7, t0 + std::chrono::milliseconds(4999))->address(), "a");
  EXPECT_FALSE(table.Filed(7, t0 + std::chrono::seconds(5)).has_value());  // discarded
  EXPECT_TRUE(table.File(second, t0 + std::chrono::seconds(5)));
  EXPECT_EQ(table.Filed(7, t0 + std::chrono::seconds(5))->address(), "b");
}

TEST_F(ControlServer, BrokerReadsOffersAndNeverAnswers) {
  auto stub = plugin::GRPCBroker::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->StartStream(&ctx);
  plugin::ConnInfo info;
  info.set_service_id(3);
  info.set_network("unix");
  info.set_address("/tmp/x");
  ASSERT_TRUE(stream->Write(info));
  // Same id 3, so this offer is dropped and the first address must survive.
  info.set_address("/tmp/y");
  ASSERT_TRUE(stream->Write(info));
  ASSERT_TRUE(stream->WritesDone());
  plugin::ConnInfo got;
  EXPECT_FALSE(stream->Read(&got));
  EXPECT_TRUE(stream->Finish().ok());
  // `Finish` has returned, so the handler has dealt with both offers; the lookup must come within
  // five seconds of the first.
  auto filed = broker_.table().Filed(3, BrokerTable::Clock::now());
  ASSERT_TRUE(filed.has_value());
  EXPECT_EQ(filed->address(), "/tmp/x");
}

// The fixture's callback only counts, so the server keeps running and the reply gets through. The
// count is read right after the reply, so the handler must make its request before it returns.
TEST_F(ControlServer, ShutdownHandsTheRequestOver) {
  auto stub = plugin::GRPCController::NewStub(channel_);
  grpc::ClientContext ctx;
  plugin::Empty req;
  plugin::Empty resp;
  EXPECT_TRUE(stub->Shutdown(&ctx, req, &resp).ok());
  EXPECT_EQ(stopRequests_.load(), 1);
}

// Reads messages until `bytes` bytes arrived on each channel (or the stream ends).
std::map<int, std::string> readStdio(grpc::ClientReader<plugin::StdioData>& reader,
                                     std::size_t outBytes, std::size_t errBytes,
                                     std::vector<std::size_t>* chunkSizes = nullptr) {
  std::map<int, std::string> got;
  plugin::StdioData msg;
  // Sizes are checked before each `Read`, since the stream stays open and a `Read` after the last
  // expected byte would block. Indexing also creates both entries, so a silent channel shows up as
  // an empty string.
  while ((got[plugin::StdioData::STDOUT].size() < outBytes ||
          got[plugin::StdioData::STDERR].size() < errBytes) &&
         reader.Read(&msg)) {
    got[msg.channel()] += msg.data();
    if (chunkSizes) chunkSizes->push_back(msg.data().size());
  }
  return got;
}

TEST_F(ControlServer, StdioForwardsBothPipesInChunksOfAtMost1024Bytes) {
  auto stub = plugin::GRPCStdio::NewStub(channel_);
  grpc::ClientContext ctx;
  auto reader = stub->StreamStdio(&ctx, google::protobuf::Empty());
  std::string big;
  // The alphabet repeats every 26 bytes and 1024 leaves a remainder of 10, so after a full first
  // chunk the second starts with 'k'; lost or swapped chunks would break the pattern.
  for (int i = 0; i < 3000; ++i) big += static_cast<char>('a' + i % 26);
  WriteTo(outPipe_[1], big);
  WriteTo(errPipe_[1], "oops\n");
  std::vector<std::size_t> sizes;
  auto got = readStdio(*reader, big.size(), 5, &sizes);
  EXPECT_EQ(got[plugin::StdioData::STDOUT], big);
  EXPECT_EQ(got[plugin::StdioData::STDERR], "oops\n");
  for (std::size_t n : sizes) EXPECT_LE(n, ConsoleRelay::kReadSize);
  EXPECT_GE(sizes.size(), 4u);  // 3000 bytes cannot fit fewer than three chunks, plus "oops"
  ctx.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ControlServer, StdioChunkGoesToExactlyOneCall) {
  auto stub = plugin::GRPCStdio::NewStub(channel_);
  grpc::ClientContext ctxA;
  grpc::ClientContext ctxB;
  auto a = stub->StreamStdio(&ctxA, google::protobuf::Empty());
  auto b = stub->StreamStdio(&ctxB, google::protobuf::Empty());
  // Numbered lines written one at a time, so each is a chunk of its own.
  constexpr int kLines = 40;
  std::string all;
  // The first ten lines take 7 bytes each and the other thirty take 8, so the wait below is for
  // 310 bytes.
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    WriteTo(outPipe_[1], line);
    all += line;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::mutex mu;
  std::string fromA;
  std::string fromB;
  const auto readAll = [&mu](grpc::ClientReader<plugin::StdioData>& r, std::string& into) {
    plugin::StdioData msg;
    while (r.Read(&msg)) {
      std::lock_guard lock(mu);
      into += msg.data();
    }
  };
  std::thread readA([&] { readAll(*a, fromA); });
  std::thread readB([&] { readAll(*b, fromB); });
  // Wait until everything written has been taken by one call or the other.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu);
      if (fromA.size() + fromB.size() >= all.size()) break;
    }
    // At most 1000 rounds of 10 ms, about ten seconds; after a timeout the size check further down
    // fails instead of the test hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cancelling ends both reader loops. Done earlier, it could throw away chunks still on their
  // way.
  ctxA.TryCancel();
  ctxB.TryCancel();
  readA.join();
  readB.join();
  // Each line arrives whole exactly once, over one of the two calls.
  std::multiset<std::string> lines;
  for (const std::string* text : {&fromA, &fromB}) {
    std::size_t start = 0;
    // `start` ends up just past the last newline, so it equals the size only when no partial line
    // is left over. A call that received nothing passes with 0 == 0.
    for (std::size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.insert(text->substr(start, nl - start));
    }
    EXPECT_EQ(start, text->size());
  }
  EXPECT_EQ(fromA.size() + fromB.size(), all.size());
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines.count("line " + std::to_string(i)), 1u) << i;
}

// One loop meets the end of its pipe and the other a read error; each must log one record and
// stop.
TEST(ConsoleRelayTest, EndAndFailureOfAPipeAreLogged) {
  TestLogger log;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // Reading a directory fails with EISDIR: the stand-in for a broken pipe.
  const int dirFd = ::open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  {
    ConsoleRelay relay;
    // The relay takes over both descriptors, so the test closes only the write end, which gives
    // the pipe's loop its end of file.
    relay.Start(pipeFds[0], dirFd, log);
    ::close(pipeFds[1]);
    // Stopping the relay early would suppress records, so this waits for both, up to 500 times 5
    // ms or 2.5 s.
    for (int i = 0; i < 500 && log.Records().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  // The loops may finish in either order; sorting puts "error..." before "stdio..." and so fixes
  // the positions checked below.
  std::sort(records.begin(), records.end(),
            [](const auto& x, const auto& y) { return x.message < y.message; });
  EXPECT_EQ(records[0].level, LogLevel::kWarn);
  EXPECT_EQ(records[0].message, "error copying stdio data, stopping copy");
  ASSERT_EQ(records[0].pairs.size(), 1u);
  EXPECT_EQ(records[0].pairs[0].key, "err");
  EXPECT_NE(std::get<std::string>(records[0].pairs[0].value).find("directory"), std::string::npos);
  EXPECT_EQ(records[1].level, LogLevel::kDebug);
  EXPECT_EQ(records[1].message, "stdio EOF, exiting copy loop");
  EXPECT_TRUE(records[1].pairs.empty());
}

}  // namespace
}  // namespace tarnvik::serve
