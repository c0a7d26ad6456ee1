// A child process for tests and benchmarks: started with posix_spawn from an argument list,
// an environment and a choice for each standard stream, read line by line or to its end,
// waited for with or without a time limit, and ended when the object is destroyed.
//
// The child inherits no descriptor above standard error: pooled client sockets of the test
// must not live on in it (they would keep connections open from its side). Destroying the
// object closes the child's stdin, sends SIGTERM unless it was already waited for, and waits.
// The object owns the process and its pipes; it moves but does not copy. Thread-compatible.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/result.h"

namespace tarnvik::testing {

// Where one standard stream of the child goes.
struct Redirect {
  enum class Kind { kInherit, kPipe, kFile, kStdout };
  Kind kind = Kind::kInherit;
  std::string path;  // kFile: read (stdin) or created and truncated (stdout, stderr)

  static Redirect Inherit() { return {}; }
  static Redirect Pipe() { return {Kind::kPipe, {}}; }
  static Redirect File(std::string path) { return {Kind::kFile, std::move(path)}; }
  static Redirect Null() { return File("/dev/null"); }
  static Redirect ToStdout() { return {Kind::kStdout, {}}; }  // stderr only
};

struct ChildOptions {
  // argv[0] is looked up on PATH when it holds no "/".
  std::vector<std::string> argv;
  // "NAME=value" entries; absent: this process's environment.
  std::optional<std::vector<std::string>> env;
  Redirect in = Redirect::Pipe();
  Redirect out = Redirect::Pipe();
  Redirect err = Redirect::Inherit();  // not a pipe: ToStdout() reads it with stdout
};

// This process's environment without the variables `drop` names, plus `set` (whose entries
// replace any of the same name).
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& set,
                                         const std::function<bool(std::string_view)>& drop = {});

class ChildProcess {
 public:
  static Result<ChildProcess> Start(ChildOptions options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line of the child's stdout (a pipe), without its newline. Fails when no
  // newline comes within `timeout` or the output ends first. Bytes read past the line are
  // kept for the next read.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // The rest of the child's stdout, up to its end.
  std::string ReadAll();

  void CloseStdin();
  void CloseStdout();
  // Sends `signal` unless the child was already waited for.
  void Signal(int signal);
  // Waits for the child to end; its exit code, or -1 when a signal ended it.
  int Wait();
  // As `Wait`, but gives up after `timeout` (nullopt: still running).
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

 private:
  ChildProcess() = default;
  void release();
  std::optional<int> reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;  // read from stdout, not yet handed out
};

}  // namespace tarnvik::testing
