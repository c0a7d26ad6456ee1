// The control services through which Grafana supervises the plugin process: health,
// connection broker, controller (shutdown) and console output (stdio).
//
// Each service is a sync gRPC service; gRPC runs its handlers on many threads at once, and
// every class here is thread-safe. Objects must outlive the server they are registered on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/records/log.h"
#include "proto/grpc_broker.grpc.pb.h"
#include "proto/grpc_controller.grpc.pb.h"
#include "proto/grpc_stdio.grpc.pb.h"
#include "proto/health.grpc.pb.h"

namespace tarnvik::serve {

// The gRPC health protocol. "plugin" and "" are SERVING; the table never changes after
// construction, so `Watch` sends the current status once and then waits for the end of
// the call.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  HealthService();

  grpc::Status Check(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override;
  grpc::Status Watch(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, grpc::health::v1::HealthCheckResponse::ServingStatus> statuses_;
};

// Connection offers from Grafana, filed by service id for a local taker (this plugin has
// none). An offer is discarded `kKeep` after it arrived; while one is filed for an id,
// further offers for that id are dropped.
class BrokerTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKeep{5};

  // Files `info` unless an offer for its id is still filed; true when filed.
  bool File(const plugin::ConnInfo& info, Clock::time_point now);
  // The offer filed for `id` at `now`, if any.
  std::optional<plugin::ConnInfo> Filed(std::uint32_t id, Clock::time_point now);

 private:
  void dropExpired(Clock::time_point now);  // requires mu_

  struct Entry {
    plugin::ConnInfo info;
    Clock::time_point arrived;
  };
  std::mutex mu_;
  std::map<std::uint32_t, Entry> entries_;  // guarded by mu_
};

class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  // Reads offers until Grafana ends or cancels the stream or the server stops; never sends.
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;

  BrokerTable& table() { return table_; }

 private:
  BrokerTable table_;
};

// `Shutdown` asks the owner to stop the server. Stopping a gRPC server from inside one of
// its handlers deadlocks, so `requestStop` must only hand the request over to another
// thread and return.
class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> requestStop)
      : requestStop_(std::move(requestStop)) {}

  grpc::Status Shutdown(grpc::ServerContext* ctx, const plugin::Empty* req,
                        plugin::Empty* resp) override;

 private:
  std::function<void()> requestStop_;
};

// Hands console output chunks from the copy loops to `StreamStdio` calls. Each chunk goes
// to exactly one call; a copy loop waits until its chunk has been taken, so output is
// neither lost nor reordered while Grafana is connected.
class ConsoleRelay {
 public:
  using Channel = plugin::StdioData::Channel;
  static constexpr std::size_t kReadSize = 1024;

  ConsoleRelay() = default;
  ConsoleRelay(const ConsoleRelay&) = delete;
  ConsoleRelay& operator=(const ConsoleRelay&) = delete;
  ~ConsoleRelay();  // stops and joins the copy loops

  // Starts one copy loop per descriptor (the read ends of the console pipes; the relay
  // owns and closes them). Records go to `log`, which must outlive the relay.
  void Start(int stdoutFd, int stderrFd, Logger& log);

  // Waits for the next chunk; empty when `cancelled` turns true or the relay stops.
  std::optional<plugin::StdioData> Take(const std::function<bool()>& cancelled);

  // Ends the copy loops without further records; chunks not yet taken are dropped.
  void Stop();

 private:
  void copyLoop(int fd, Channel channel, Logger& log);
  // Queues a chunk and waits until a call has taken it or the relay stops.
  void put(Channel channel, std::string data);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, plugin::StdioData>> queue_;  // guarded by mu_
  std::uint64_t nextId_ = 0;                                       // guarded by mu_
  std::uint64_t takenUpTo_ = 0;  // every id below it has been taken; guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  int wakeFds_[2] = {-1, -1};    // written once to wake the loops' poll at Stop
  std::vector<int> ownedFds_;
  std::vector<std::thread> loops_;
};

class StdioService final : public plugin::GRPCStdio::Service {
 public:
  // Borrows `relay`, which must outlive the service.
  explicit StdioService(ConsoleRelay& relay) : relay_(relay) {}

  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  ConsoleRelay& relay_;
};

}  // namespace tarnvik::serve
