// The process-wide pool of decode threads that large answers convert their chunks on, and the
// rule that sizes it.
//
// Threads: `Shared()` starts `DecodeThreads()` threads on its first call (not before: a
// process that only ever answers small queries starts none); they live as long as the
// process. A pool built directly (tests) starts its threads in the constructor and stops and
// joins them in the destructor, after the jobs already posted have been taken.
//
// Jobs are taken in the order posted, by whichever thread is free, whatever query posted
// them: every query shares the same threads, so the process never runs more decode threads
// than it may use CPUs. A job may also be claimed by the thread that waits for it (`Claim`),
// which then runs it itself instead of waiting behind other queries' jobs; a job runs exactly
// once, or not at all when its owner claims it only to drop it. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnvik::plugin {

// CPUs this process may use: the CPUs of its affinity mask (`affinityCpus`), cut to its
// cgroup's CPU quota (whole CPUs, rounded down, at least one). The quota is looked for under
// `root` (the file system root, or a test's directory laid out alike): the process's cgroups
// from `root`/proc/self/cgroup, then cgroup v2's "cpu.max" or v1's "cpu.cfs_quota_us" and
// "cpu.cfs_period_us" under `root`/sys/fs/cgroup, in the process's cgroup and every one above
// it (the tightest quota wins). Missing or unreadable files mean no quota.
[[nodiscard]] unsigned CpusAllowed(unsigned affinityCpus, const std::filesystem::path& root);

// The CPUs of this process's affinity mask (sched_getaffinity), at least one.
[[nodiscard]] unsigned AffinityCpus();

// The size of the shared pool: `CpusAllowed(AffinityCpus(), "/")`.
[[nodiscard]] unsigned DecodeThreads();

// One job: `run` on a pool thread or on its owner's. Owners keep it through a shared_ptr, as
// the pool does until it has taken it.
class DecodeJob {
 public:
  explicit DecodeJob(std::function<void()> run) : run_(std::move(run)) {}

  // Runs the job on the calling thread unless another has taken it; true when it ran here.
  bool Claim();
  // Claims the job only to drop it: true when it will never run; false when it has run or
  // is running (see `Wait`).
  bool Drop();
  // Waits until the job has run (or been dropped).
  void Wait();
  // True once the job has run (or been dropped).
  [[nodiscard]] bool Done() const { return state_.load(std::memory_order_acquire) == kDone; }

 private:
  friend class DecodePool;
  enum : std::uint8_t { kQueued, kRunning, kDone };
  // Takes the job for the calling thread; false when another took it first.
  bool take();
  void runTaken();

  std::function<void()> run_;
  std::atomic<std::uint8_t> state_{kQueued};
  std::mutex mutex_;
  std::condition_variable done_;
};

class DecodePool {
 public:
  explicit DecodePool(unsigned threads);
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // The pool every query of the process shares, sized by `DecodeThreads()`.
  static DecodePool& Shared();

  [[nodiscard]] unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

  // Queues `job`; a pool thread runs it unless its owner claims it first.
  void Post(std::shared_ptr<DecodeJob> job);
  // Jobs posted so far (for tests and benchmarks).
  [[nodiscard]] std::size_t Posted() const { return posted_.load(std::memory_order_relaxed); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<DecodeJob>> queue_;
  bool stopping_ = false;
  std::atomic<std::size_t> posted_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tarnvik::plugin
