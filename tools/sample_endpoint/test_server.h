// Starts the sample endpoint (main.cc) as a child process on a free loopback port, for tests,
// and stops it again. Header-only; link the CMake target `sample_endpoint_launcher`, which
// builds the program and defines SAMPLE_ENDPOINT_PATH.
//
//   tarnvik::testing::SampleEndpointProcess server;            // or ({"--rows-per-chunk", "2"})
//   ASSERT_TRUE(server.ok()) << server.error();
//   request.url = server.ScriptUrl("status", {"500", "boom"}) + "/api/v2/sql?chunked=true";
//
// The child ends when this object is destroyed, and also when the test process dies (it
// watches its stdin, a pipe from us). Thread-compatible.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#ifndef SAMPLE_ENDPOINT_PATH
#error "link the CMake target sample_endpoint_launcher, which defines SAMPLE_ENDPOINT_PATH"
#endif

namespace tarnvik::testing {

class SampleEndpointProcess {
 public:
  explicit SampleEndpointProcess(std::vector<std::string> extraArgs = {}) {
    start(std::move(extraArgs));
  }
  ~SampleEndpointProcess() { stop(); }
  SampleEndpointProcess(const SampleEndpointProcess&) = delete;
  SampleEndpointProcess& operator=(const SampleEndpointProcess&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // "http://127.0.0.1:PORT": what a data source's URL setting would hold.
  [[nodiscard]] std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The SQL endpoint's address, as the data source builds it.
  [[nodiscard]] std::string SqlUrl() const { return BaseUrl() + "/api/v2/sql?chunked=true"; }
  // Base URL of a scripted answer, its arguments percent-encoded; append the SQL path as a
  // data source would ("/api/v2/sql?chunked=true").
  [[nodiscard]] std::string ScriptUrl(std::string_view name,
                                      std::initializer_list<std::string_view> args = {}) const {
    std::string url = BaseUrl() + "/script/" + encoded(name);
    for (const std::string_view arg : args) url += "/" + encoded(arg);
    return url;
  }

 private:
  static std::string encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out += ch;
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  void start(std::vector<std::string> extraArgs) {
    std::vector<std::string> args = {SAMPLE_ENDPOINT_PATH, "--host", "127.0.0.1", "--port", "0",
                                     "--exit-with-stdin"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return fail("pipe", true);
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return fail("pipe", true);
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: the parent may have threads.
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      // Inherited client sockets would keep the test's connections open from this side,
      // hiding from another server that the test's client went away.
      close_range(3, ~0U, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    stdin_ = toChild[1];
    stdout_ = fromChild[0];
    if (pid_ < 0) return fail("fork", true);

    // The first line, "listening 127.0.0.1:PORT", says the server accepts connections.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return fail("no \"listening\" line from " + args[0]);
      }
      char buf[256];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(args[0] + " ended before listening");
      line.append(buf, static_cast<std::size_t>(n));
    }
    line.resize(line.find('\n'));
    const std::size_t colon = line.rfind(':');
    if (!line.starts_with("listening ") || colon == std::string::npos) {
      return fail("unexpected first line: " + line);
    }
    port_ = std::atoi(line.c_str() + colon + 1);
    if (port_ <= 0) fail("unexpected first line: " + line);
  }

  void fail(std::string what, bool withErrno = false) {
    error_ = withErrno ? what + ": " + std::strerror(errno) : what;
    port_ = 0;
    stop();
  }

  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;   // closing it tells the child to end
  int stdout_ = -1;  // kept open so late writes of the child do not fail
  int port_ = 0;
  std::string error_;
};

}  // namespace tarnvik::testing
