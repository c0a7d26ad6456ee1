/*
 * Builds a server-builder option that first drops the reflection plugin already in the builder's
 * list, then adds a fresh one only if asked, so repeated registration cannot leave two.
 */
#include "host/serve/reflection.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>

#include <algorithm>
#include <memory>

namespace tarnvik::serve {
namespace {

class Reflection final : public grpc::ServerBuilderOption {
 public:
  explicit Reflection(bool offer) : offer_(offer) {}

  void UpdateArguments(grpc::ChannelArguments* /*args*/) override {}

  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // Built even when reflection is refused, because its name is what finds the registered one.
    auto reflection = std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>();
    const std::string name = reflection->name();
    std::erase_if(*plugins, [&](const auto& p) { return p->name() == name; });
    if (offer_) plugins->push_back(std::move(reflection));
  }

 private:
  bool offer_;
};

}  // namespace

std::unique_ptr<grpc::ServerBuilderOption> ReflectionOption(bool offer) {
  return std::make_unique<Reflection>(offer);
}

}  // namespace tarnvik::serve
