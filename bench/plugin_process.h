// The plugin executable launched the way Grafana launches it, for benchmarks: the cookie and
// the launch variables in its environment, a private TMPDIR for its socket, the handshake line
// read from its standard output, and a gRPC channel over the Unix socket it announces. Also
// reads the process's memory and CPU figures from /proc, and ends it with the controller's
// `Shutdown`.
//
// Header-only; link tarnvik_proto_control (for the controller stub) and tarnvik_test_support.
// Thread-compatible.
#pragma once

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "proto/grpc_controller.grpc.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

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
  // A channel on a connection of its own to the plugin's socket (`channel()` is the one
  // connection Grafana would hold).
  [[nodiscard]] std::shared_ptr<grpc::Channel> NewChannel() const {
    grpc::ChannelArguments args = channelArguments();
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args);
  }

  // Resident memory now and its peak since start or the last `ResetPeak`, in bytes.
  [[nodiscard]] long RssBytes() const { return statusKiB("VmRSS:") * 1024; }
  [[nodiscard]] long PeakRssBytes() const { return statusKiB("VmHWM:") * 1024; }
  void ResetPeak() const { std::ofstream(procPath("clear_refs")) << "5"; }
  [[nodiscard]] double CpuSeconds() const { return ProcessCpuSeconds(pid_); }

  // Ends the plugin through `Shutdown` and waits for it (killing it if it lingers).
  void Stop() {
    if (process_) {
      if (channel_) {
        auto stub = ::plugin::GRPCController::NewStub(channel_);
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        ::plugin::Empty in, out;
        (void)stub->Shutdown(&ctx, in, &out);  // the call itself may be cut off by the stop
      }
      if (!process_->WaitFor(std::chrono::seconds(10))) {
        process_->Signal(SIGKILL);
        process_->Wait();
      }
      process_.reset();
      pid_ = -1;
    }
    channel_.reset();
    tmpdir_.reset();
  }

 private:
  std::string procPath(const char* name) const {
    return "/proc/" + std::to_string(pid_) + "/" + name;
  }

  static grpc::ChannelArguments channelArguments() {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetMaxSendMessageSize(INT_MAX);
    return args;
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
    tmpdir_.emplace("host_bench");
    if (!tmpdir_->ok()) return fail("no temporary directory");
    testing::ChildOptions options;
    options.argv = {executable};
    options.env = testing::EnvironmentWith({{"grafana_plugin_type", "datasource"},
                                            {"PLUGIN_PROTOCOL_VERSIONS", "2"},
                                            {"TMPDIR", tmpdir_->path().string()}},
                                           [](std::string_view name) {
                                             return name == "grafana_plugin_type" ||
                                                    name.starts_with("PLUGIN_") ||
                                                    name == "TMPDIR" ||
                                                    name.starts_with("GF_PLUGIN");
                                           });
    options.in = testing::Redirect::Inherit();
    options.err = testing::Redirect::File(logPath);
    auto started = testing::ChildProcess::Start(std::move(options));
    if (!started) return fail(started.error().message);
    process_.emplace(std::move(*started));
    pid_ = process_->pid();
    const auto handshake = process_->ReadLine(std::chrono::seconds(30));
    // Only the handshake line is read from the plugin's stdout.
    process_->CloseStdout();
    if (!handshake) {
      return fail("no handshake line from " + executable + ": " + handshake.error().message);
    }
    const std::string& line = *handshake;
    // core|app|network|address|transport|cert
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '|');) fields.push_back(f);
    if (fields.size() < 5 || fields[2] != "unix") return fail("unexpected handshake: " + line);
    address_ = "unix:" + fields[3];
    channel_ =
        grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), channelArguments());
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      channel_.reset();
      return fail("cannot connect to " + fields[3]);
    }
  }

  void fail(const std::string& what) {
    error_ = what;
    Stop();
  }

  pid_t pid_ = -1;
  std::optional<testing::TempDir> tmpdir_;  // the plugin's TMPDIR, for its socket
  std::optional<testing::ChildProcess> process_;
  std::string address_;  // "unix:/path" of the plugin's socket
  std::shared_ptr<grpc::Channel> channel_;
  std::string error_;
};

}  // namespace tarnvik::bench
