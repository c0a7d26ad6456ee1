// The one failure that is thrown rather than returned: a malformed answer that the builders
// cannot index (a row shorter than its columns, metadata shorter than the column list).
//
// It unwinds to the query worker's trap, which turns it into that query's error and logs it
// with the stack text captured here, where the fault happened (a trace taken in the catch
// block would show only the catch site).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tarnvik::plugin {

class WorkerFault : public std::runtime_error {
 public:
  explicit WorkerFault(const std::string& message);
  [[nodiscard]] const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// The stack of the calling thread as text, cut to at most `limit` bytes at a line end.
[[nodiscard]] std::string CurrentStackText(std::size_t limit = 4096);

// Throws the fault for reading index `index` of a list of `length` items.
[[noreturn]] void ThrowIndexFault(std::size_t index, std::size_t length);

}  // namespace tarnvik::plugin
