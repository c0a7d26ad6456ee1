/*
 * Counts gRPC calls into Prometheus families and gathers them with process and run-time figures. A
 * call's path and kind become one label set, which the counting methods use to find or create the
 * sample to update. `Text` writes what `Gather` returns, and `Gather` merges three sources before
 * sorting, so a failure in one of them fails the whole answer.
 */
#include "host/protocol/metrics.h"

#include <array>
#include <utility>

#include "host/protocol/metrics_text.h"
#include "host/protocol/process_metrics.h"

namespace tarnvik::protocol {
namespace {

using prometheus::Labels;

Labels labelsOf(const RpcLabels& l) {
  return {{"grpc_type", l.type}, {"grpc_service", l.service}, {"grpc_method", l.method}};
}

// Returns a reference because the registry owns the family; the reference is valid as long as the
// registry lives. Being a template, it takes the counter and the histogram builder alike.
template <class Builder>
auto& addFamily(Builder builder, const char* name, const char* help,
                prometheus::Registry& registry) {
  return builder.Name(name).Help(help).Register(registry);
}

}  // namespace

RpcLabels RpcLabelsOf(std::string_view path, grpc::experimental::ServerRpcInfo::Type type) {
  using Type = grpc::experimental::ServerRpcInfo::Type;
  RpcLabels labels;
  // There is no default branch, so a kind not listed here leaves `type` empty.
  switch (type) {
    case Type::UNARY:
      labels.type = "unary";
      break;
    case Type::CLIENT_STREAMING:
      labels.type = "client_stream";
      break;
    case Type::SERVER_STREAMING:
      labels.type = "server_stream";
      break;
    case Type::BIDI_STREAMING:
      labels.type = "bidi_stream";
      break;
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  // Splits at the first slash left after the leading one: "/pluginv2.Data/QueryData" gives
  // "pluginv2.Data" and "QueryData", while "/a/b/c" gives "a" and "b/c".
  if (auto slash = path.find('/'); slash != std::string_view::npos) {
    labels.service = path.substr(0, slash);
    labels.method = path.substr(slash + 1);
  } else {
    labels.service = labels.method = "unknown";
  }
  return labels;
}

std::string CodeName(grpc::StatusCode code) {
  // The position is the numeric status code, so the order must not change: index 14 is
  // "Unavailable".
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  // The lower bound is tested before the cast, as a negative number would turn into a huge index.
  // 17 falls through to "Code(17)".
  if (n >= 0 && n < static_cast<int>(kNames.size())) return kNames[static_cast<std::size_t>(n)];
  return "Code(" + std::to_string(n) + ")";
}

// The families are registered in `*registry_`, so that member must stay declared before them in
// the class: members are initialised in declaration order.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      started_(addFamily(prometheus::BuildCounter(), "grpc_server_started_total",
                         "Total number of RPCs started on the server.", *registry_)),
      handled_(addFamily(prometheus::BuildCounter(), "grpc_server_handled_total",
                         "Total number of RPCs completed on the server, regardless of success "
                         "or failure.",
                         *registry_)),
      received_(addFamily(prometheus::BuildCounter(), "grpc_server_msg_received_total",
                          "Total number of RPC stream messages received on the server.",
                          *registry_)),
      sent_(addFamily(prometheus::BuildCounter(), "grpc_server_msg_sent_total",
                      "Total number of gRPC stream messages sent by the server.", *registry_)),
      handlingSeconds_(addFamily(prometheus::BuildHistogram(), "grpc_server_handling_seconds",
                                 "Histogram of response latency (seconds) of gRPC that had been "
                                 "application-level handled by the server.",
                                 *registry_)) {}

// `Add` returns the existing counter when these labels were seen before, so repeated calls raise
// one sample.
void Metrics::CallStarted(const RpcLabels& labels) { started_.Add(labelsOf(labels)).Increment(); }

void Metrics::MessageReceived(const RpcLabels& labels) {
  received_.Add(labelsOf(labels)).Increment();
}

void Metrics::MessageSent(const RpcLabels& labels) { sent_.Add(labelsOf(labels)).Increment(); }

void Metrics::CallHandled(const RpcLabels& labels, grpc::StatusCode code, double seconds) {
  // Upper bounds in seconds: a call of 0.03 s falls in the 0.05 bucket, and one above 10 s lands
  // in the implicit infinite bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  Labels withCode = labelsOf(labels);
  withCode.emplace("grpc_code", CodeName(code));
  handled_.Add(withCode).Increment();
  // Uses fresh labels without the code, so a method has one latency histogram whatever its calls'
  // outcomes.
  handlingSeconds_.Add(labelsOf(labels), kBuckets).Observe(seconds);
}

Result<std::vector<prometheus::MetricFamily>> Metrics::Gather() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  for (auto* more : {&ProcessFamilies, &RuntimeFamilies}) {
    auto got = (*more)();
    if (!got) return std::unexpected(got.error());
    for (auto& f : *got) families.push_back(std::move(f));
  }
  // Sorting waits until the families of all three sources are in one list, since each source
  // appends its own block.
  SortFamilies(families);
  return families;
}

Result<std::string> Metrics::Text() const {
  auto families = Gather();
  if (!families) return std::unexpected(families.error());
  return WriteMetricsText(*families);
}

Metrics& ProcessMetrics() {
  // Never destroyed: interceptors of a server still draining at exit may count into it.
  static Metrics* metrics = new Metrics();
  return *metrics;
}

}  // namespace tarnvik::protocol
