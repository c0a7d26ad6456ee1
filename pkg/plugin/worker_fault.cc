#include "pkg/plugin/worker_fault.h"

#include <backtrace.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/detail/location_from_symbol.hpp>
#include <boost/stacktrace/detail/to_hex_array.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <cstdint>
#include <mutex>

namespace tarnvik::plugin {
namespace {

void ignoreError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

// libbacktrace keeps what it reads of the executable's debug information in its state and
// never frees it: tens of MiB. Boost's formatter makes one state per thread, so a fault on
// each fresh worker thread leaked that much again. One state serves the whole process here,
// created on first use; the lock keeps lookups one at a time (faults are rare).
struct Symbolizer {
  std::mutex mu;
  backtrace_state* state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
};

Symbolizer& symbolizer() {
  static auto* s = new Symbolizer();  // never destroyed: a fault may come during exit
  return *s;
}

struct FrameInfo {
  std::string function;
  std::string file;
  int line = 0;
};

int onPcInfo(void* data, std::uintptr_t /*pc*/, const char* file, int line, const char* function) {
  auto& info = *static_cast<FrameInfo*>(data);
  if (file != nullptr) info.file = file;
  if (function != nullptr) info.function = function;
  info.line = line;
  return 0;
}

void onSymInfo(void* data, std::uintptr_t /*pc*/, const char* name, std::uintptr_t /*value*/,
               std::uintptr_t /*size*/) {
  auto& info = *static_cast<FrameInfo*>(data);
  if (name != nullptr) info.function = name;
}

// One frame as Boost.Stacktrace writes it: the demangled function (or the address), then
// " at file:line" when known, else " in module".
std::string describe(const void* addr, backtrace_state* state) {
  FrameInfo info;
  if (state != nullptr) {
    const auto pc = reinterpret_cast<std::uintptr_t>(addr);
    // As Boost does it: the symbol table's name, when it has one, wins over the debug
    // information's (which may name an inlined callee).
    if (backtrace_pcinfo(state, pc, onPcInfo, ignoreError, &info) == 0) {
      backtrace_syminfo(state, pc, onSymInfo, ignoreError, &info);
    }
  }
  std::string out = info.function.empty()
                        ? std::string(boost::stacktrace::detail::to_hex_array(addr).data())
                        : boost::core::demangle(info.function.c_str());
  if (!info.file.empty() && info.line != 0) {
    out.append(" at ").append(info.file).append(":").append(std::to_string(info.line));
    return out;
  }
  const boost::stacktrace::detail::location_from_symbol where(addr);
  if (!where.empty()) out.append(" in ").append(where.name());
  return out;
}

}  // namespace

std::string CurrentStackText(std::size_t limit) {
  // The raw frames are taken here, which needs no state; naming them takes the shared one.
  const boost::stacktrace::stacktrace frames;
  std::string text;
  {
    Symbolizer& s = symbolizer();
    std::lock_guard lock(s.mu);
    for (std::size_t i = 0; i < frames.size() && text.size() < limit; ++i) {
      if (i < 10) text += ' ';
      text.append(std::to_string(i)).append("# ");
      text.append(describe(frames[i].address(), s.state)).append("\n");
    }
  }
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
