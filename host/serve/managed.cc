#include "host/serve/managed.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/serve/auto_tls.h"
#include "host/serve/control_services.h"
#include "host/serve/handshake.h"
#include "host/serve/reflection.h"

namespace tarnvik::serve {

ManagedEnvironment ManagedEnvironment::FromProcess() {
  ManagedEnvironment env;
  env.cookie = std::getenv(std::string(kCookieKey).c_str());
  env.protocolVersions = std::getenv("PLUGIN_PROTOCOL_VERSIONS");
  env.clientCert = std::getenv("PLUGIN_CLIENT_CERT");
  env.tmpdir = std::getenv("TMPDIR");
  return env;
}

std::unique_ptr<HostLogs> HostLogs::OnStandardError() {
  const int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  return std::make_unique<HostLogs>(fd >= 0 ? fd : 2);
}

namespace {

Logger* grpcLog = nullptr;  // set once, before gRPC starts any thread

void grpcLogSink(gpr_log_func_args* args) {
  if (grpcLog == nullptr || args == nullptr || args->message == nullptr) return;
  LogLevel level = LogLevel::kError;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = LogLevel::kDebug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = LogLevel::kInfo;
  grpcLog->Log(level, args->message, {});
}

// Interrupts are only counted: Grafana stops us through Shutdown, and a terminal's Ctrl-C
// reaches the whole process group, which Grafana handles itself. The handler only pokes a
// pipe; the watcher thread does the logging, which is not safe inside a signal handler.
int interruptPipe[2] = {-1, -1};
// Set just before the handshake line is written. Until then an interrupt ends the process
// as it normally would; the handler is installed earlier only so that Grafana, which may
// signal as soon as it has read the line, never catches us between the two steps.
std::atomic<bool> announced{false};

void onInterrupt(int) {
  if (!announced.load()) {
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
    return;
  }
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(interruptPipe[1], &byte, 1);
  errno = saved;
}

class InterruptWatcher {
 public:
  explicit InterruptWatcher(Logger& log) : log_(log) {}
  ~InterruptWatcher() { Stop(); }

  bool Start() {
    if (::pipe2(interruptPipe, O_CLOEXEC) != 0) return false;
    ::fcntl(interruptPipe[1], F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { watch(); });
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    // Closing the write end ends the watcher; the handler stays installed, so a late
    // interrupt is lost rather than ending a process that is already finishing cleanly.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::close(interruptPipe[1]);
    thread_.join();
    ::close(interruptPipe[0]);
  }

 private:
  void watch() {
    std::int64_t count = 0;
    char buf[64];
    while (true) {
      const ssize_t n = ::read(interruptPipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        log_.Log(LogLevel::kTrace, "plugin received interrupt signal, ignoring",
                 {{"count", ++count}});
      }
    }
  }

  Logger& log_;
  std::thread thread_;
};

// Waits for the controller's stop request on the main thread, which may stop the server.
class StopSignal {
 public:
  void Request() {
    {
      std::lock_guard lock(mu_);
      requested_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requested_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // guarded by mu_
};

constexpr int kMaxReceiveBytes = 16 * 1024 * 1024;

}  // namespace

void RouteGrpcDiagnostics(Logger& log) {
  grpcLog = &log;
  gpr_set_log_function(grpcLogSink);
}

int RunManaged(const ManagedEnvironment& env, HostLogs& logs,
               const ServiceInstaller& installPluginServices) {
  Logger& pluginLog = logs.plugin();
  Logger& supervision = logs.supervision();
  pluginLog.Log(
      LogLevel::kDebug, "Serving plugin",
      {{"plugins", std::vector<std::string>{"diagnostics", "resource", "data", "stream"}}});

  if (!CookieAccepted(env.cookie)) {
    WriteAll(2, kRefusalText);
    return 1;
  }

  std::string complaints;
  const int version = NegotiateProtocolVersion(env.protocolVersions, complaints);
  if (!complaints.empty()) WriteAll(2, complaints);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    WriteAll(2, std::string("Error preparing plugin: ") + std::strerror(errno) + "\n");
    return 1;
  }

  const auto exited = [&] { pluginLog.Log(LogLevel::kDebug, "Plugin server exited", {}); };

  auto socketPath = CreateSocketPath(SocketDirectory(env.tmpdir));
  if (!socketPath) {
    supervision.Log(LogLevel::kError, "plugin init error", {{"error", socketPath.error().message}});
    exited();
    return 0;
  }
  const std::string& path = *socketPath;

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  std::string certificateField;
  if (env.clientCert != nullptr && *env.clientCert != '\0') {
    supervision.Log(LogLevel::kInfo, "configuring server automatic mTLS", {});
    std::string authorities = ReadClientAuthorities(env.clientCert);
    if (authorities.empty()) {
      supervision.Log(LogLevel::kError, "client cert provided but failed to parse",
                      {{"cert", std::string(env.clientCert)}});
    }
    auto identity = MakeServerIdentity();
    if (!identity) {
      supervision.Log(LogLevel::kError, "failed to generate client certificate",
                      {{"error", identity.error().message}});
      return 1;
    }
    if (auto ok = CheckServerIdentity(*identity); !ok) {
      supervision.Log(LogLevel::kError, "failed to parse client certificate",
                      {{"error", ok.error().message}});
      return 1;
    }
    if (authorities.empty()) {
      // No readable client certificate: accept only certificates issued by our own fresh
      // key, which nobody else holds, so every client fails as it must.
      authorities = identity->certificatePem;
    }
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = std::move(authorities);
    tls.pem_key_cert_pairs.push_back({identity->privateKeyPem, identity->certificatePem});
    credentials = grpc::SslServerCredentials(tls);
    certificateField = Base64NoPadding(identity->certificateDer);
  }

  ConsoleRelay relay;
  StopSignal stop;
  HealthService health;
  BrokerService broker;
  ControllerService controller([&stop] { stop.Request(); });
  StdioService stdio(relay);

  grpc::ServerBuilder builder;
  SetReflection(builder, true);
  builder.AddListeningPort("unix:" + path, credentials);
  builder.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(&health);
  builder.RegisterService(&broker);
  builder.RegisterService(&controller);
  builder.RegisterService(&stdio);
  installPluginServices(builder);

  // Only our own user may connect: the socket file gets no group or other permissions. The
  // umask is process-wide, but nothing else creates files while the server starts.
  const mode_t oldMask = ::umask(077);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ::umask(oldMask);
  if (!server) {
    supervision.Log(LogLevel::kError, "protocol init",
                    {{"error", "failed to start the gRPC server on unix:" + path}});
    ::unlink(path.c_str());
    exited();
    return 0;
  }
  relay.Start(outPipe[0], errPipe[0], supervision);

  InterruptWatcher interrupts(supervision);
  interrupts.Start();

  supervision.Log(LogLevel::kDebug, "plugin address", {{"network", "unix"}, {"address", path}});
  // Grafana reads the handshake from standard output, so it must be the first and only
  // thing written there, and it must leave the process now, not at exit.
  announced.store(true);
  WriteAll(1, HandshakeLine(version, "unix", path, certificateField));

  // From here on the program's console goes to Grafana through the stdio service; the host
  // log keeps its own duplicate of the original standard error.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(outPipe[1], 1);
  ::dup2(errPipe[1], 2);
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  stop.Wait();
  // A past deadline cancels every running call at once, the Shutdown call included.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  ::unlink(path.c_str());
  interrupts.Stop();
  relay.Stop();
  exited();
  return 0;
}

}  // namespace tarnvik::serve
