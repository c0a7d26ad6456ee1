// The plugin executable launched the way Grafana launches it, for benchmarks: the cookie and
// the launch variables in its environment, a private TMPDIR for its socket, the handshake line
// read from its standard output, and a gRPC channel over the Unix socket it announces. Also
// reads the process's memory and CPU figures from /proc, and ends it with the controller's
// `Shutdown`.
//
// Header-only; link tarnvik_proto_control (for the controller stub). Thread-compatible.
#pragma once

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proto/grpc_controller.grpc.pb.h"

namespace tarnvik::bench {

// User plus system CPU of process `pid` so far, threads that ended included. The kernel
// counts it in clock ticks (10 ms), so single short calls read coarsely.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class PluginProcess {
 public:
  // Starts `executable`; its host log goes to `logPath` (/dev/null when empty).
  explicit PluginProcess(const std::string& executable, const std::string& logPath = "") {
    start(executable, logPath.empty() ? "/dev/null" : logPath);
  }
  ~PluginProcess() { Stop(); }
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  [[nodiscard]] bool ok() const { return channel_ != nullptr; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // Resident memory now and its peak since start or the last `ResetPeak`, in bytes.
  [[nodiscard]] long RssBytes() const { return statusKiB("VmRSS:") * 1024; }
  [[nodiscard]] long PeakRssBytes() const { return statusKiB("VmHWM:") * 1024; }
  void ResetPeak() const { std::ofstream(procPath("clear_refs")) << "5"; }
  [[nodiscard]] double CpuSeconds() const { return ProcessCpuSeconds(pid_); }

  // Ends the plugin through `Shutdown` and waits for it (killing it if it lingers).
  void Stop() {
    if (pid_ > 0) {
      if (channel_) {
        auto stub = ::plugin::GRPCController::NewStub(channel_);
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        ::plugin::Empty in, out;
        (void)stub->Shutdown(&ctx, in, &out);  // the call itself may be cut off by the stop
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        usleep(2000);
      }
      pid_ = -1;
    }
    channel_.reset();
    if (!tmpdir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tmpdir_, ec);
      tmpdir_.clear();
    }
  }

 private:
  std::string procPath(const char* name) const {
    return "/proc/" + std::to_string(pid_) + "/" + name;
  }

  long statusKiB(const char* key) const {
    std::ifstream in(procPath("status"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
  }

  void start(const std::string& executable, const std::string& logPath) {
    char dir[] = "/tmp/host_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return fail("mkdtemp");
    tmpdir_ = dir;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe");
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return fail("open " + logPath);
    // Everything the child needs is prepared before fork: only async-signal-safe calls after.
    std::vector<std::string> env = {"grafana_plugin_type=datasource", "PLUGIN_PROTOCOL_VERSIONS=2",
                                    "TMPDIR=" + tmpdir_};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      if (var.starts_with("grafana_plugin_type=") || var.starts_with("PLUGIN_") ||
          var.starts_with("TMPDIR=") || var.starts_with("GF_PLUGIN")) {
        continue;
      }
      env.emplace_back(var);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = executable;
    char* argv[] = {exe.data(), nullptr};

    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(out[1]);
    close(log);
    if (pid_ < 0) {
      close(out[0]);
      return fail("fork");
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') == std::string::npos) return fail("no handshake line from " + executable);
    line.resize(line.find('\n'));
    // core|app|network|address|transport|cert
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '|');) fields.push_back(f);
    if (fields.size() < 5 || fields[2] != "unix") return fail("unexpected handshake: " + line);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetMaxSendMessageSize(INT_MAX);
    channel_ =
        grpc::CreateCustomChannel("unix:" + fields[3], grpc::InsecureChannelCredentials(), args);
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      channel_.reset();
      return fail("cannot connect to " + fields[3]);
    }
  }

  void fail(const std::string& what) {
    error_ = what + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    Stop();
  }

  pid_t pid_ = -1;
  std::string tmpdir_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string error_;
};

}  // namespace tarnvik::bench
