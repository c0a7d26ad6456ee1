/*
 * Implements the gRPC services through which the host controls the plugin: health answers, filed
 * connection details, a stop request and the relay of console output. For the relay, one thread
 * per descriptor reads chunks and hands them to put, which blocks until StreamStdio has fetched
 * the chunk through Take. Both sides share one mutex, one condition variable and the stopping_
 * flag; Stop sets the flag, wakes everyone and joins the threads. Health statuses and broker
 * entries sit behind mutexes of their own because handlers run concurrently.
 */
#include "host/serve/control_services.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnvik::serve {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

namespace {
// How often a waiting handler looks at its call's cancellation; sync handlers have no
// other way to hear of it.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
}  // namespace

HealthService::HealthService() {
  statuses_[""] = HealthCheckResponse::SERVING;
  statuses_["plugin"] = HealthCheckResponse::SERVING;
}

grpc::Status HealthService::Check(grpc::ServerContext*, const HealthCheckRequest* req,
                                  HealthCheckResponse* resp) {
  std::shared_lock lock(mu_);
  const auto it = statuses_.find(req->service());
  if (it == statuses_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  resp->set_status(it->second);
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* ctx, const HealthCheckRequest* req,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  HealthCheckResponse current;
  {
    // The status is copied out and the lock released before writing, so a slow client cannot hold
    // the mutex.
    std::shared_lock lock(mu_);
    const auto it = statuses_.find(req->service());
    // Unlike Check, which fails the call with NOT_FOUND, an unknown name is reported here as a
    // status and the stream stays open.
    current.set_status(it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second);
  }
  const grpc::Status ended(grpc::StatusCode::CANCELLED, "Stream has ended.");
  if (!writer->Write(current)) return ended;
  // Statuses never change here, so there is nothing more to send: wait for the end.
  while (!ctx->IsCancelled()) std::this_thread::sleep_for(kCancelPoll);
  return ended;
}

// The caller must hold mu_. An entry aged exactly kKeep already counts as expired.
void BrokerTable::dropExpired(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.arrived >= kKeep; });
}

// Returns false for an id that is still filed; the earlier entry and its arrival time then stay.
// Expired entries go first, so that their ids can be used again.
bool BrokerTable::File(const plugin::ConnInfo& info, Clock::time_point now) {
  std::lock_guard lock(mu_);
  dropExpired(now);
  return entries_.try_emplace(info.service_id(), Entry{info, now}).second;
}

// Returns a copy and leaves the entry in place, so the same id can be asked for again until it
// expires.
std::optional<plugin::ConnInfo> BrokerTable::Filed(std::uint32_t id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  dropExpired(now);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.info;
}

grpc::Status BrokerService::StartStream(
    grpc::ServerContext*, grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  // One message object is reused for every read; File stores a copy. Its result is not looked at,
  // so a repeated id leaves the stream running.
  plugin::ConnInfo info;
  // Read returns false when Grafana closes its side, cancels, or the server stops.
  while (stream->Read(&info)) table_.File(info, BrokerTable::Clock::now());
  return grpc::Status::OK;
}

grpc::Status ControllerService::Shutdown(grpc::ServerContext*, const plugin::Empty*,
                                         plugin::Empty*) {
  // Runs inside the handler, before the reply is returned, so a callback that waited for running
  // calls to finish would be waiting for this one too.
  requestStop_();
  return grpc::Status::OK;
}

ConsoleRelay::~ConsoleRelay() {
  // The loops must be joined before the descriptors are closed; otherwise a loop could poll a
  // closed number, or one already reused for something else.
  Stop();
  for (int fd : ownedFds_) ::close(fd);
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
}

void ConsoleRelay::Start(int stdoutFd, int stderrFd, Logger& log) {
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
  // From here the relay owns both descriptors and closes them in its destructor. The threads keep
  // a reference to `log`, so the logger must outlive them.
  ownedFds_ = {stdoutFd, stderrFd};
  loops_.emplace_back(
      [this, stdoutFd, &log] { copyLoop(stdoutFd, plugin::StdioData::STDOUT, log); });
  loops_.emplace_back(
      [this, stderrFd, &log] { copyLoop(stderrFd, plugin::StdioData::STDERR, log); });
}

void ConsoleRelay::Stop() {
  {
    // Setting the flag under the lock keeps a waiter from missing it between its check and its
    // sleep. A second call returns at once, without waiting for the first one's joins.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (wakeFds_[1] >= 0) {
    const char byte = 1;
    // One byte is enough for both loops: neither reads it, so the pipe stays readable for each of
    // them.
    [[maybe_unused]] const auto n = ::write(wakeFds_[1], &byte, 1);
  }
  // Joined without holding mu_, since a loop blocked in put needs the mutex to wake up and leave.
  for (auto& t : loops_) t.join();
  loops_.clear();
}

void ConsoleRelay::copyLoop(int fd, Channel channel, Logger& log) {
  // Chunks are cut at 1,024 bytes so each fits one StdioData message comfortably.
  char buf[4096];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wakeFds_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Checked before reading, so pending output does not delay the stop. Without a wake pipe only
    // the first entry is polled and this one keeps its initial 0.
    if (fds[1].revents != 0) return;  // Stop: the process is ending
    // A hang-up also wakes poll without POLLIN; the read then returns 0 and ends the loop below.
    const ssize_t n = ::read(fd, buf, kReadSize);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log.Log(LogLevel::kWarn, "error copying stdio data, stopping copy",
              {{"err", std::string("read: ") + std::strerror(errno)}});
      return;
    }
    if (n == 0) {
      log.Log(LogLevel::kDebug, "stdio EOF, exiting copy loop", {});
      return;
    }
    put(channel, std::string(buf, static_cast<std::size_t>(n)));
  }
}

// Queues one chunk and waits until it has been taken or the relay stops. Each loop therefore has
// at most one chunk queued, and its descriptor is not read further while nobody fetches output.
void ConsoleRelay::put(Channel channel, std::string data) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  const std::uint64_t id = nextId_++;
  plugin::StdioData chunk;
  chunk.set_channel(channel);
  chunk.set_data(std::move(data));
  queue_.emplace_back(id, std::move(chunk));
  cv_.notify_all();
  // Ids rise in queue order, so one counter serves both loops: taking chunk 5 sets takenUpTo_ to
  // 6, which releases its sender while the sender of 6 keeps waiting.
  cv_.wait(lock, [&] { return stopping_ || takenUpTo_ > id; });
}

std::optional<plugin::StdioData> ConsoleRelay::Take(const std::function<bool()>& cancelled) {
  std::unique_lock lock(mu_);
  while (!stopping_ && queue_.empty()) {
    if (cancelled()) return std::nullopt;
    // The timeout exists for cancellation, which does not signal cv_; a new chunk or Stop wakes
    // the wait earlier.
    cv_.wait_for(lock, kCancelPoll);
  }
  // Stopping wins over queued chunks, which are then no longer delivered.
  if (stopping_) return std::nullopt;
  auto [id, chunk] = std::move(queue_.front());
  queue_.pop_front();
  takenUpTo_ = id + 1;
  // Readers and senders wait on the same condition variable, so all are woken and each checks its
  // own condition.
  cv_.notify_all();
  return std::move(chunk);
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                                       grpc::ServerWriter<plugin::StdioData>* writer) {
  // Take also returns nothing once the relay stops, so that ends the call with OK as well.
  while (true) {
    auto chunk = relay_.Take([ctx] { return ctx->IsCancelled(); });
    // Grafana going away is the normal end of this call, not an error.
    if (!chunk) return grpc::Status::OK;
    if (!writer->Write(*chunk)) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stdio: sending console output failed");
    }
  }
}

}  // namespace tarnvik::serve
