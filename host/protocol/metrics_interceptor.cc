// Counts the calls of a gRPC server into a `Metrics`.
//
// gRPC makes one interceptor per call, before the request is read, and destroys it when the
// call ends; the hooks below fire on the call's own threads. Only the hooks' own accessors
// are used here: asking the server context whether the call was cancelled from inside a
// hook (POST_RECV_CLOSE above all) re-enters the interceptor chain and recurses until the
// stack overflows.
#include <chrono>

#include "host/protocol/metrics.h"

namespace tarnvik::protocol {
namespace {

using grpc::experimental::InterceptionHookPoints;

class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(Metrics& metrics, const grpc::experimental::ServerRpcInfo& info)
      : metrics_(metrics),
        labels_(RpcLabelsOf(info.method() ? info.method() : "", info.type())),
        start_(std::chrono::steady_clock::now()) {
    metrics_.CallStarted(labels_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // A unary call's request arrives here before its handler runs; a failed read (end of a
    // client stream, an undecodable message) has no message.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      metrics_.MessageReceived(labels_);
    }
    // A failed unary handler sends no message, so this also gives "sent only on success".
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_SEND_MESSAGE) &&
        methods->GetSendMessageStatus()) {
      metrics_.MessageSent(labels_);
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      metrics_.CallHandled(labels_, methods->GetSendStatus().error_code(), elapsed.count());
    }
    methods->Proceed();
  }

 private:
  Metrics& metrics_;
  const RpcLabels labels_;
  const std::chrono::steady_clock::time_point start_;
};

class MetricsInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(Metrics& metrics) : metrics_(metrics) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new MetricsInterceptor(metrics_, *info);  // gRPC owns and deletes it
  }

 private:
  Metrics& metrics_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewMetricsInterceptorFactory(
    Metrics& metrics) {
  return std::make_unique<MetricsInterceptorFactory>(metrics);
}

}  // namespace tarnvik::protocol
