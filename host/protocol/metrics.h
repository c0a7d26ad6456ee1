// The plugin's metrics: per-call counters and latencies of the gRPC server, plus process and
// run-time figures read at gathering time, answered in the Prometheus text format.
//
// One `Metrics` serves the whole process (`ProcessMetrics()`); tests make their own to start
// from zero. A label combination appears only once a call with it has been counted; nothing
// is pre-registered, so families without samples are absent from the text.
// Thread-safe: counting and gathering may happen from any number of calls at once.
#pragma once

#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/result.h"

namespace tarnvik::protocol {

// The labels every RPC family shares.
struct RpcLabels {
  std::string type;     // "unary", "client_stream", "server_stream", "bidi_stream"
  std::string service;  // "pluginv2.Data"
  std::string method;   // "QueryData"
};

// Labels of a call, from its method path ("/pluginv2.Data/QueryData") and kind. A path
// without a second slash gives "unknown" for both service and method.
[[nodiscard]] RpcLabels RpcLabelsOf(std::string_view path,
                                    grpc::experimental::ServerRpcInfo::Type type);

// Name of a status code as the metrics show it ("OK", "Canceled", …, "Unauthenticated");
// "Code(n)" for codes outside 0..16.
[[nodiscard]] std::string CodeName(grpc::StatusCode code);

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void CallStarted(const RpcLabels& labels);
  void MessageReceived(const RpcLabels& labels);
  void MessageSent(const RpcLabels& labels);
  // The call ended with `code` after `seconds` since it started.
  void CallHandled(const RpcLabels& labels, grpc::StatusCode code, double seconds);

  // Every family with at least one sample: the RPC families, the process figures and the
  // run-time figures, sorted by name, samples sorted by label values. Fails when /proc
  // cannot be read.
  [[nodiscard]] Result<std::vector<prometheus::MetricFamily>> Gather() const;

  // `Gather()` written in the Prometheus text exposition format.
  [[nodiscard]] Result<std::string> Text() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& started_;
  prometheus::Family<prometheus::Counter>& handled_;
  prometheus::Family<prometheus::Counter>& received_;
  prometheus::Family<prometheus::Counter>& sent_;
  prometheus::Family<prometheus::Histogram>& handlingSeconds_;
};

// The registry of this process, made on first use and kept until the process ends.
Metrics& ProcessMetrics();

// Server interceptors that count every call of the server they are installed on into
// `metrics`, which must outlive the server. Install with
// `builder.experimental().SetInterceptorCreators(...)`.
[[nodiscard]] std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewMetricsInterceptorFactory(Metrics& metrics);

}  // namespace tarnvik::protocol
