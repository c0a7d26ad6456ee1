#include "pkg/plugin/worker_fault.h"

#include <boost/stacktrace.hpp>

namespace tarnvik::plugin {

std::string CurrentStackText(std::size_t limit) {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > limit) {
    const std::size_t cut = text.rfind('\n', limit - 1);
    text.resize(cut == std::string::npos ? limit : cut + 1);
  }
  return text;
}

WorkerFault::WorkerFault(const std::string& message)
    : std::runtime_error(message), stack_(CurrentStackText()) {}

void ThrowIndexFault(std::size_t index, std::size_t length) {
  throw WorkerFault("index out of range [" + std::to_string(index) + "] with length " +
                    std::to_string(length));
}

}  // namespace tarnvik::plugin
