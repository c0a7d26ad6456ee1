#include "host/protocol/call_router.h"

#include <utility>

#include "host/protocol/convert.h"
#include "host/protocol/query_data_answer.h"
#include "proto/backend.grpc.pb.h"

namespace tarnvik::protocol {
namespace {

constexpr int kUnimplemented = static_cast<int>(grpc::StatusCode::UNIMPLEMENTED);

// What every capability the data source lacks answers, once its instance has been found.
// The lookup comes first so that a call without data source settings gets that error.
grpc::Status refuseAfterLookup(InstanceRegistry& registry, const pluginv2::PluginContext& wire) {
  auto instance = registry.GetInstance(PluginContextFromWire(wire));
  if (!instance) return StatusFromError(instance.error());
  return StatusFromError(Error("unimplemented", kUnimplemented));
}

}  // namespace

grpc::Status StatusFromError(const Error& error) {
  int code = error.grpcCode.value_or(static_cast<int>(grpc::StatusCode::UNKNOWN));
  // An error must never end a call as OK, nor with a code the protocol does not know.
  if (code < 1 || code > static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) {
    code = static_cast<int>(grpc::StatusCode::UNKNOWN);
  }
  return grpc::Status(static_cast<grpc::StatusCode>(code), error.message);
}

// `QueryData` answers with a `QueryDataAnswer` instead of the generated message type, so that
// the frames go out without copies; the method is therefore registered by hand under the path
// the generated service would use. The request is decoded by protobuf as usual.
class CallRouter::Data final : public grpc::Service {
 public:
  explicit Data(InstanceRegistry& registry) : registry_(registry) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/pluginv2.Data/QueryData", grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<Data, pluginv2::QueryDataRequest, QueryDataAnswer,
                                             google::protobuf::MessageLite, QueryDataAnswer>(
            [](Data* self, grpc::ServerContext* call, const pluginv2::QueryDataRequest* wire,
               QueryDataAnswer* answer) { return self->QueryData(call, wire, answer); },
            this)));
  }

  grpc::Status QueryData(grpc::ServerContext* call, const pluginv2::QueryDataRequest* wire,
                         QueryDataAnswer* answer) {
    const QueryDataRequest request = RequestFromWire(*wire);
    auto instance = registry_.GetInstance(request.PluginContext);
    if (!instance) return StatusFromError(instance.error());
    CallContext ctx(*call);
    auto response = (*instance)->QueryData(ctx, request);
    if (!response) return StatusFromError(response.error());
    auto prepared = QueryDataAnswer::FromResponse(std::move(*response));
    if (!prepared) return StatusFromError(prepared.error());
    *answer = std::move(*prepared);
    return grpc::Status::OK;
  }

 private:
  InstanceRegistry& registry_;
};

class CallRouter::Diagnostics final : public pluginv2::Diagnostics::Service {
 public:
  Diagnostics(InstanceRegistry& registry, Metrics& metrics)
      : registry_(registry), metrics_(metrics) {}

  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest* wire,
                           pluginv2::CheckHealthResponse*) override {
    return refuseAfterLookup(registry_, wire->plugincontext());
  }

  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* answer) override {
    auto text = metrics_.Text();
    if (!text) return StatusFromError(text.error());
    answer->mutable_metrics()->set_prometheus(std::move(*text));
    return grpc::Status::OK;
  }

 private:
  InstanceRegistry& registry_;
  Metrics& metrics_;
};

// The path, method, url, headers and body of a resource call would only matter to a
// resource handler, which the data source does not have; only the plugin context is read.
class CallRouter::Resource final : public pluginv2::Resource::Service {
 public:
  explicit Resource(InstanceRegistry& registry) : registry_(registry) {}

  grpc::Status CallResource(grpc::ServerContext*, const pluginv2::CallResourceRequest* wire,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>*) override {
    return refuseAfterLookup(registry_, wire->plugincontext());
  }

 private:
  InstanceRegistry& registry_;
};

class CallRouter::Stream final : public pluginv2::Stream::Service {
 public:
  explicit Stream(InstanceRegistry& registry) : registry_(registry) {}

  grpc::Status SubscribeStream(grpc::ServerContext*, const pluginv2::SubscribeStreamRequest* wire,
                               pluginv2::SubscribeStreamResponse*) override {
    return refuseAfterLookup(registry_, wire->plugincontext());
  }

  grpc::Status PublishStream(grpc::ServerContext*, const pluginv2::PublishStreamRequest* wire,
                             pluginv2::PublishStreamResponse*) override {
    return refuseAfterLookup(registry_, wire->plugincontext());
  }

  grpc::Status RunStream(grpc::ServerContext*, const pluginv2::RunStreamRequest* wire,
                         grpc::ServerWriter<pluginv2::StreamPacket>*) override {
    return refuseAfterLookup(registry_, wire->plugincontext());
  }

 private:
  InstanceRegistry& registry_;
};

CallRouter::CallRouter(DataSourceFactory factory, Metrics& metrics)
    : registry_(std::move(factory)),
      metrics_(metrics),
      data_(std::make_unique<Data>(registry_)),
      diagnostics_(std::make_unique<Diagnostics>(registry_, metrics_)),
      resource_(std::make_unique<Resource>(registry_)),
      stream_(std::make_unique<Stream>(registry_)) {}

CallRouter::~CallRouter() = default;

grpc::Service* CallRouter::DataService() { return data_.get(); }
grpc::Service* CallRouter::DiagnosticsService() { return diagnostics_.get(); }
grpc::Service* CallRouter::ResourceService() { return resource_.get(); }
grpc::Service* CallRouter::StreamService() { return stream_.get(); }

void CallRouter::RegisterServices(grpc::ServerBuilder& builder) {
  builder.RegisterService(DataService());
  builder.RegisterService(DiagnosticsService());
  builder.RegisterService(ResourceService());
  builder.RegisterService(StreamService());
}

}  // namespace tarnvik::protocol
