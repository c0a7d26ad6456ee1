// Test support: a data source whose behaviour a test sets, and a protocol server running
// in-process on a unix socket with a client for every service.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/protocol/call_router.h"
#include "host/protocol/data_source.h"
#include "host/protocol/metrics.h"
#include "host/protocol/plugin_server.h"
#include "proto/backend.grpc.pb.h"
#include "tests/support/temp_dir.h"

namespace tarnvik::protocol::testing {

// Answers with what `answer` returns; remembers every request it was given.
class FakeDataSource final : public DataSource {
 public:
  using Answer = std::function<Result<QueryDataResponse>(const Context&, const QueryDataRequest&)>;
  explicit FakeDataSource(Answer answer) : answer_(std::move(answer)) {}

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    return answer_(ctx, req);
  }

  std::vector<QueryDataRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<QueryDataRequest> seen_;
};

// A factory that counts its calls and hands out fresh fakes, optionally pausing first so
// that simultaneous callers pile up behind it.
struct CountingFactory {
  explicit CountingFactory(FakeDataSource::Answer a = nullptr) : answer(std::move(a)) {}

  FakeDataSource::Answer answer;
  std::chrono::milliseconds pause{0};
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::shared_ptr<FakeDataSource>> made;  // guarded by mu

  DataSourceFactory Factory() {
    return [this](const DataSourceInstanceSettings&) -> Result<std::shared_ptr<DataSource>> {
      calls.fetch_add(1);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      auto ds = std::make_shared<FakeDataSource>(answer);
      std::lock_guard lock(mu);
      made.push_back(ds);
      return ds;
    };
  }
};

// The router's server on a fresh unix socket, with clients for the four services.
class TestServer {
 public:
  // Null, after recording a test failure, when the server cannot start.
  static std::unique_ptr<TestServer> Start(DataSourceFactory factory, Metrics& metrics,
                                           bool withInterceptors = true) {
    auto srv = std::unique_ptr<TestServer>(new TestServer(std::move(factory), metrics));
    if (!srv->dir_.ok()) {
      ADD_FAILURE() << "no temporary directory for the socket";
      return nullptr;
    }
    const std::string address = "unix:" + srv->dir_.file("plugin.sock");
    PluginServerOptions options;
    options.metrics = withInterceptors ? &metrics : nullptr;
    auto started = StartPluginServer(address, srv->router_, std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return nullptr;
    }
    srv->server_ = std::move(started->server);
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    srv->data = pluginv2::Data::NewStub(channel);
    srv->diagnostics = pluginv2::Diagnostics::NewStub(channel);
    srv->resource = pluginv2::Resource::NewStub(channel);
    srv->stream = pluginv2::Stream::NewStub(channel);
    return srv;
  }

  ~TestServer() {
    if (server_) server_->Shutdown();
  }

  CallRouter& Router() { return router_; }

  std::unique_ptr<pluginv2::Data::Stub> data;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics;
  std::unique_ptr<pluginv2::Resource::Stub> resource;
  std::unique_ptr<pluginv2::Stream::Stub> stream;

 private:
  TestServer(DataSourceFactory factory, Metrics& metrics) : router_(std::move(factory), metrics) {}

  CallRouter router_;
  const tarnvik::testing::TempDir dir_{"protocol_test"};
  std::unique_ptr<grpc::Server> server_;
};

// A plugin context for data source `id` at settings version `updatedMs`.
inline pluginv2::PluginContext WireContext(std::int64_t id, std::int64_t updatedMs = 1000) {
  pluginv2::PluginContext ctx;
  ctx.set_orgid(1);
  ctx.set_pluginid("norvex-tarnvik-backend-datasource");
  auto* ds = ctx.mutable_datasourceinstancesettings();
  ds->set_id(id);
  ds->set_url("http://tarnvik.invalid");
  ds->set_jsondata(R"({"database":"metrics"})");
  ds->set_lastupdatedms(updatedMs);
  return ctx;
}

}  // namespace tarnvik::protocol::testing
