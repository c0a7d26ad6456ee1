/*
 * Starts a child with posix_spawnp, talks to it over pipes and collects its exit code. Start
 * arranges the streams and hands the parent's pipe ends to the returned object. ReadLine and
 * ReadAll share the buffer pending_, so whole output can be read after single lines without loss.
 * Both waits go through reap, which records the exit code once and so stops later signals and
 * waits from using an old pid. The destructor and move assignment both end the child through
 * release.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tarnvik::testing {
namespace {

// Reads errno, so call it before anything else can change that.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// -1 stands for no descriptor, which makes a second close harmless.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Closes both ends of the pipes it made unless told to keep them.
struct Pipes {
  // Index 0 is the read end and 1 the write end: the child uses in[0] and out[1], the parent in[1]
  // and out[0].
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  ~Pipes() {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) closeFd(*fd);
  }
};

// Adds the file actions that put `r` on `target`; false when `r` does not fit it.
bool redirect(posix_spawn_file_actions_t& actions, const Redirect& r, int target, int pipeEnd) {
  switch (r.kind) {
    case Redirect::Kind::kInherit:
      return true;
    case Redirect::Kind::kPipe:
      return posix_spawn_file_actions_adddup2(&actions, pipeEnd, target) == 0;
    case Redirect::Kind::kFile: {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
      return posix_spawn_file_actions_addopen(&actions, target, r.path.c_str(), flags, 0644) == 0;
    }
    case Redirect::Kind::kStdout:
      // File actions run in the order they were added, so stdout must be arranged before stderr
      // copies it.
      return target == STDERR_FILENO &&
             posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0;
  }
  return false;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& set,
                                         const std::function<bool(std::string_view)>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string name(entry.substr(0, entry.find('=')));
    // An entry in `set` wins even when `drop` names it, since it is appended below regardless.
    if (set.contains(name) || (drop && drop(name))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

Result<ChildProcess> ChildProcess::Start(ChildOptions options) {
  if (options.argv.empty()) return Fail("no program to start");
  if (options.in.kind == Redirect::Kind::kStdout || options.out.kind == Redirect::Kind::kStdout) {
    return Fail("only stderr can go to stdout");
  }
  if (options.err.kind == Redirect::Kind::kPipe)
    return Fail("stderr is no pipe; send it to stdout");
  Pipes pipes;
  // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; the dup2 copies
  // in the child do not carry the flag.
  if (options.in.kind == Redirect::Kind::kPipe && pipe2(pipes.in, O_CLOEXEC) != 0) {
    return Fail(failure("pipe"));
  }
  if (options.out.kind == Redirect::Kind::kPipe && pipe2(pipes.out, O_CLOEXEC) != 0) {
    return Fail(failure("pipe"));
  }

  // The pointers refer to strings inside `options`, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (std::string& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (std::string& e : *options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Closing from 3 upwards comes last, because the dup2 actions still need the pipe ends.
  const bool arranged = redirect(actions, options.in, STDIN_FILENO, pipes.in[0]) &&
                        redirect(actions, options.out, STDOUT_FILENO, pipes.out[1]) &&
                        redirect(actions, options.err, STDERR_FILENO, -1) &&
                        posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  pid_t pid = -1;
  const int spawned = arranged ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                                              options.env ? envp.data() : environ)
                               : EINVAL;
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawnp returns its error number, while failure() reads errno.
    errno = spawned;
    return Fail(failure("cannot start " + options.argv[0]));
  }

  ChildProcess child;
  child.pid_ = pid;
  // The swap leaves -1 in `pipes`, whose destructor then closes just the child's ends. If out[1]
  // stayed open here, reading stdout would never reach its end.
  std::swap(child.stdin_, pipes.in[1]);
  std::swap(child.stdout_, pipes.out[0]);
  return child;
}

// The source is left with no pid and no descriptors, so its destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      exitCode_(other.exitCode_),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      pending_(std::move(other.pending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the child held so far, so the assignment can block until that one exits.
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    exitCode_ = other.exitCode_;
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Closing stdin first lets a child that reads to the end of its input finish. Wait has no time
// limit.
void ChildProcess::release() {
  CloseStdin();
  Signal(SIGTERM);
  if (pid_ > 0) Wait();
  pid_ = -1;
  // Kept open until now so that late writes of the child do not fail.
  CloseStdout();
}

Result<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  if (stdout_ < 0) return Fail("the child's stdout is not a pipe of ours");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so a buffered line is returned even with a zero timeout. From
    // "a\nb" this returns "a" and keeps "b".
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_, POLLIN, 0};
    // A negative timeout would make poll wait forever, so zero or less counts as expired. Under
    // one millisecond left rounds down to zero.
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Fail("no line within " + std::to_string(timeout.count()) + " ms");
    char buf[4096];
    const ssize_t n = read(stdout_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line stays in pending_, where ReadAll still finds it.
    if (n <= 0) return Fail("the output ended before a line");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Blocks until every copy of the pipe's write end is closed, including any held by the child's own
// children.
std::string ChildProcess::ReadAll() {
  std::string out = std::exchange(pending_, {});
  char buf[65536];
  while (stdout_ >= 0) {
    const ssize_t n = read(stdout_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void ChildProcess::CloseStdin() { closeFd(stdin_); }
void ChildProcess::CloseStdout() { closeFd(stdout_); }

void ChildProcess::Signal(int signal) {
  // Once the child is reaped, the system may give its pid to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

// Gives nullopt just when `block` is false and the child still runs, which is why Wait can
// dereference the result.
std::optional<int> ChildProcess::reap(bool block) {
  if (pid_ <= 0) return -1;
  if (reaped_) return exitCode_;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return std::nullopt;
  reaped_ = true;
  // Exit code 3 gives 3; an end by signal or a failed waitpid gives -1.
  exitCode_ = got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitCode_;
}

int ChildProcess::Wait() { return *reap(true); }

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a zero timeout still makes one attempt.
    if (auto code = reap(false)) return code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tarnvik::testing
