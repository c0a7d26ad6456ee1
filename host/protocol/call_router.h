// The handlers of the protocol's four services: `Data`, `Diagnostics`, `Resource` and
// `Stream`, seven methods in all.
//
// `QueryData` converts the request, finds the data source instance in the registry and
// hands it the request; the data source offers nothing but `QueryData`, so health checks,
// resources and streams are refused with UNIMPLEMENTED "unimplemented" after the same
// lookup (which also rejects a call without data source settings, with UNKNOWN).
// `CollectMetrics` answers the metrics text without looking anything up.
//
// Thread-safe: the server runs any number of calls at once. The router must outlive every
// server its services are registered on; `metrics` must outlive the router.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "host/protocol/call_context.h"
#include "host/protocol/data_source.h"
#include "host/protocol/instance_registry.h"
#include "host/protocol/metrics.h"
#include "host/records/context.h"
#include "host/records/result.h"

namespace tarnvik::protocol {

// The status that ends a call failing with `error`: its own gRPC code when it has one (in
// 1..16), otherwise UNKNOWN; the message is the error's text.
[[nodiscard]] grpc::Status StatusFromError(const Error& error);

class CallRouter {
 public:
  explicit CallRouter(DataSourceFactory factory, Metrics& metrics = ProcessMetrics());
  ~CallRouter();
  CallRouter(const CallRouter&) = delete;
  CallRouter& operator=(const CallRouter&) = delete;

  // The four services, owned by the router, for `grpc::ServerBuilder::RegisterService`.
  [[nodiscard]] grpc::Service* DataService();
  [[nodiscard]] grpc::Service* DiagnosticsService();
  [[nodiscard]] grpc::Service* ResourceService();
  [[nodiscard]] grpc::Service* StreamService();

  // Registers all four services on `builder`.
  void RegisterServices(grpc::ServerBuilder& builder);

 private:
  class Data;
  class Diagnostics;
  class Resource;
  class Stream;

  InstanceRegistry registry_;
  Metrics& metrics_;
  std::unique_ptr<Data> data_;
  std::unique_ptr<Diagnostics> diagnostics_;
  std::unique_ptr<Resource> resource_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace tarnvik::protocol
