#include "pkg/plugin/decode_pool.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnvik::plugin {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Whole CPUs of a quota of `quota` microseconds per `period`; none for no quota.
std::optional<unsigned> wholeCpus(std::optional<std::int64_t> quota,
                                  std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<unsigned>(std::max<std::int64_t>(1, *quota / *period));
}

// cgroup v2: "max 100000" (no quota) or "<quota> <period>".
std::optional<unsigned> v2Quota(const fs::path& dir) {
  const auto text = readFile(dir / "cpu.max");
  if (!text) return std::nullopt;
  const std::string_view line = trim(*text);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return wholeCpus(number(line.substr(0, space)), number(trim(line.substr(space + 1))));
}

// cgroup v1: a quota of -1 is none.
std::optional<unsigned> v1Quota(const fs::path& dir) {
  const auto quota = readFile(dir / "cpu.cfs_quota_us");
  const auto period = readFile(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return wholeCpus(number(trim(*quota)), number(trim(*period)));
}

// The tightest quota of the cgroup at `path` under `mount` and of every cgroup above it. A
// container sees its own cgroup as the mount's root while /proc names the host's path, so
// directories that do not exist are passed over on the way up.
template <class Quota>
std::optional<unsigned> tightest(const fs::path& mount, std::string_view path, Quota quota) {
  std::optional<unsigned> best;
  fs::path rel = fs::path(std::string(path)).relative_path().lexically_normal();
  if (rel.empty() || *rel.begin() == "." || *rel.begin() == "..") rel.clear();
  for (;;) {
    if (const auto q = quota(rel.empty() ? mount : mount / rel)) {
      best = best ? std::min(*best, *q) : *q;
    }
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return best;
}

bool listsCpu(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

unsigned CpusAllowed(unsigned affinityCpus, const fs::path& root) {
  unsigned cpus = std::max(1u, affinityCpus);
  const auto cgroups = readFile(root / "proc/self/cgroup");
  if (!cgroups) return cpus;
  const fs::path mounts = root / "sys/fs/cgroup";
  std::istringstream lines(*cgroups);
  std::string line;
  while (std::getline(lines, line)) {
    // hierarchy-id:controllers:path
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    const std::string_view path = std::string_view(line).substr(b + 1);
    std::optional<unsigned> quota;
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      quota = tightest(mounts, path, v2Quota);
      // A hybrid system mounts v2 at "unified" beside the v1 controllers.
      if (!quota) quota = tightest(mounts / "unified", path, v2Quota);
    } else if (listsCpu(controllers)) {
      fs::path mount = mounts / std::string(controllers);
      if (!fs::is_directory(mount)) mount = mounts / "cpu";
      quota = tightest(mount, path, v1Quota);
    }
    if (quota) cpus = std::min(cpus, *quota);
  }
  return cpus;
}

unsigned AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

unsigned DecodeThreads() { return CpusAllowed(AffinityCpus(), "/"); }

bool DecodeJob::take() {
  std::uint8_t queued = kQueued;
  return state_.compare_exchange_strong(queued, kRunning, std::memory_order_acq_rel);
}

void DecodeJob::runTaken() {
  run_();
  run_ = nullptr;  // what the job held is freed by whoever ran it
  // Set under the lock so that a waiter cannot miss it, and notified under it so that the
  // job may be destroyed as soon as the waiter has seen it done.
  std::lock_guard lock(mutex_);
  state_.store(kDone, std::memory_order_release);
  done_.notify_all();
}

bool DecodeJob::Claim() {
  if (!take()) return false;
  runTaken();
  return true;
}

bool DecodeJob::Drop() {
  if (!take()) return false;
  run_ = nullptr;
  std::lock_guard lock(mutex_);
  state_.store(kDone, std::memory_order_release);
  done_.notify_all();
  return true;
}

void DecodeJob::Wait() {
  if (Done()) return;
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return Done(); });
}

DecodePool::DecodePool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

DecodePool::~DecodePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

DecodePool& DecodePool::Shared() {
  // Never destroyed: queries may still be decoding while the process exits.
  static DecodePool* const pool = new DecodePool(DecodeThreads());
  return *pool;
}

void DecodePool::Post(std::shared_ptr<DecodeJob> job) {
  posted_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void DecodePool::work() {
  for (;;) {
    std::shared_ptr<DecodeJob> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and every job posted has been taken
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job->take()) job->runTaken();
  }
}

}  // namespace tarnvik::plugin
