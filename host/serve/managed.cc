#include "host/serve/managed.h"

#include <fcntl.h>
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
#include <optional>
#include <thread>

#include "host/protocol/plugin_server.h"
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

namespace {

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

// Grafana's requests stay far below this; it bounds what one malformed call can allocate.
constexpr int kMaxReceiveBytes = 16 * 1024 * 1024;

// ---- credentials ----

struct Transport {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  std::string certificateField;  // the handshake line's certificate; empty without TLS
};

// Plain transport, or automatic mutual TLS when Grafana passed its client certificates.
// std::nullopt, after the error record, when no server identity can be made.
std::optional<Transport> serverTransport(const char* clientCert, Logger& supervision) {
  Transport transport{grpc::InsecureServerCredentials(), ""};
  if (clientCert == nullptr || *clientCert == '\0') return transport;
  supervision.Log(LogLevel::kInfo, "configuring server automatic mTLS", {});
  std::string authorities = ReadClientAuthorities(clientCert);
  if (authorities.empty()) {
    supervision.Log(LogLevel::kError, "client cert provided but failed to parse",
                    {{"cert", std::string(clientCert)}});
  }
  auto identity = MakeServerIdentity();
  if (!identity) {
    supervision.Log(LogLevel::kError, "failed to generate client certificate",
                    {{"error", identity.error().message}});
    return std::nullopt;
  }
  if (auto ok = CheckServerIdentity(*identity); !ok) {
    supervision.Log(LogLevel::kError, "failed to parse client certificate",
                    {{"error", ok.error().message}});
    return std::nullopt;
  }
  if (authorities.empty()) {
    // No readable client certificate: accept only certificates issued by our own fresh
    // key, which nobody else holds, so every client fails as it must.
    authorities = identity->certificatePem;
  }
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = std::move(authorities);
  tls.pem_key_cert_pairs.push_back({identity->privateKeyPem, identity->certificatePem});
  transport.credentials = grpc::SslServerCredentials(tls);
  transport.certificateField = Base64NoPadding(identity->certificateDer);
  return transport;
}

// ---- console ----

// The program's console: two pipes that take over descriptors 1 and 2 once the handshake
// line is out, and the relay that hands what arrives on them to the stdio service.
class Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console() {
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // False, with errno set, when the pipes cannot be made.
  bool Open() { return ::pipe2(out_, O_CLOEXEC) == 0 && ::pipe2(err_, O_CLOEXEC) == 0; }

  ConsoleRelay& relay() { return relay_; }

  // Starts copying the pipes' read ends into the relay, which owns them from here on.
  void StartRelay(Logger& supervision) {
    relay_.Start(out_[0], err_[0], supervision);
    out_[0] = err_[0] = -1;
  }

  // From here on the program's console goes to Grafana through the stdio service; the host
  // log keeps its own duplicate of the original standard error.
  void Redirect() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_[1], 1);
    ::dup2(err_[1], 2);
    ::close(out_[1]);
    ::close(err_[1]);
    out_[1] = err_[1] = -1;
  }

  void Stop() { relay_.Stop(); }

 private:
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  ConsoleRelay relay_;
};

// ---- serving ----

// Serves the router's services and the control services on the socket at `path`, announces
// the server with the handshake line and serves until the controller's Shutdown. Writes the
// error record when the server cannot start.
void serve(const std::string& path, int version, const Transport& transport, Console& console,
           protocol::CallRouter& router, Logger& supervision) {
  StopSignal stop;
  HealthService health;
  BrokerService broker;
  ControllerService controller([&stop] { stop.Request(); });
  StdioService stdio(console.relay());

  protocol::PluginServerOptions options;
  options.credentials = transport.credentials;
  options.services = {&health, &broker, &controller, &stdio};
  options.metrics = &protocol::ProcessMetrics();
  options.maxReceiveMessageBytes = kMaxReceiveBytes;
  options.maxSendMessageBytes = INT_MAX;
  options.builderOptions.push_back(ReflectionOption(true));
  // Only our own user may connect: the socket file gets no group or other permissions. The
  // umask is process-wide, but nothing else creates files while the server starts.
  const mode_t oldMask = ::umask(077);
  auto started = protocol::StartPluginServer("unix:" + path, router, std::move(options));
  ::umask(oldMask);
  if (!started) {
    supervision.Log(LogLevel::kError, "protocol init",
                    {{"error", "failed to start the gRPC server on unix:" + path}});
    ::unlink(path.c_str());
    return;
  }
  grpc::Server& server = *started->server;
  console.StartRelay(supervision);

  InterruptWatcher interrupts(supervision);
  interrupts.Start();

  supervision.Log(LogLevel::kDebug, "plugin address", {{"network", "unix"}, {"address", path}});
  // Grafana reads the handshake from standard output, so it must be the first and only
  // thing written there, and it must leave the process now, not at exit.
  announced.store(true);
  WriteAll(1, HandshakeLine(version, "unix", path, transport.certificateField));
  console.Redirect();

  stop.Wait();
  // A past deadline cancels every running call at once, the Shutdown call included.
  server.Shutdown(std::chrono::system_clock::now());
  server.Wait();
  ::unlink(path.c_str());
  interrupts.Stop();
  console.Stop();
}

}  // namespace

int RunManaged(const ManagedEnvironment& env, HostLogs& logs, protocol::CallRouter& router) {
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

  Console console;
  if (!console.Open()) {
    WriteAll(2, std::string("Error preparing plugin: ") + std::strerror(errno) + "\n");
    return 1;
  }

  auto socketPath = CreateSocketPath(SocketDirectory(env.tmpdir));
  if (!socketPath) {
    supervision.Log(LogLevel::kError, "plugin init error", {{"error", socketPath.error().message}});
  } else {
    const std::optional<Transport> transport = serverTransport(env.clientCert, supervision);
    if (!transport) return 1;
    serve(*socketPath, version, *transport, console, router, supervision);
  }
  pluginLog.Log(LogLevel::kDebug, "Plugin server exited", {});
  return 0;
}

}  // namespace tarnvik::serve
