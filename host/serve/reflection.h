// Server reflection belongs to the managed server only.
//
// Once the reflection library is loaded, a static initializer in it registers reflection
// for every server the process builds. These options decide it per builder instead: the
// managed server adds it, the standalone server takes it off. Stateless, thread-safe.
#pragma once

#include <grpcpp/server_builder.h>

namespace tarnvik::serve {

// Sets an option on `builder` under which the built server offers reflection (`offer`) or
// not, whatever was registered process-wide.
void SetReflection(grpc::ServerBuilder& builder, bool offer);

}  // namespace tarnvik::serve
