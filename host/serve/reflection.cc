#include "host/serve/reflection.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/impl/server_builder_option.h>

#include <algorithm>
#include <memory>

namespace tarnvik::serve {
namespace {

class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  explicit ReflectionOption(bool offer) : offer_(offer) {}

  void UpdateArguments(grpc::ChannelArguments* /*args*/) override {}

  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    auto reflection = std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>();
    const std::string name = reflection->name();
    std::erase_if(*plugins, [&](const auto& p) { return p->name() == name; });
    if (offer_) plugins->push_back(std::move(reflection));
  }

 private:
  bool offer_;
};

}  // namespace

void SetReflection(grpc::ServerBuilder& builder, bool offer) {
  builder.SetOption(std::make_unique<ReflectionOption>(offer));
}

}  // namespace tarnvik::serve
