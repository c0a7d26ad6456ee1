// Server reflection belongs to the managed server only.
//
// Once the reflection library is loaded, a static initializer in it registers reflection
// for every server the process builds. This option decides it per server instead: the
// managed server adds it, the standalone server takes it off. Stateless, thread-safe.
#pragma once

#include <grpcpp/impl/server_builder_option.h>

#include <memory>

namespace tarnvik::serve {

// A builder option under which the built server offers reflection (`offer`) or not,
// whatever was registered process-wide.
[[nodiscard]] std::unique_ptr<grpc::ServerBuilderOption> ReflectionOption(bool offer);

}  // namespace tarnvik::serve
