/*
 * Checks the CPU sizing rule against small made-up file trees, and the pool's hand-over of jobs
 * between real threads. The sizing cases are rows of a table, each written to disk and read back
 * through `CpusAllowed`. The pool tests count how often each job body ran, and so catch both a
 * lost job and one run twice. Where the outcome depends on who takes a job first, a single pool
 * thread is held busy on a promise, so the result does not hang on timing.
 */
#include "pkg/plugin/decode_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarnvik::plugin {
namespace {

struct SizingCase {
  const char* name;
  unsigned affinity;
  std::map<std::string, std::string> files;  // relative to the fake root
  unsigned want;
};

// The wanted values follow quota / period, rounded down and then held between one and the
// affinity: 350000 / 100000 gives 3, 50000 / 100000 gives 0 and is raised to 1, and 1600000 /
// 100000 gives 16 but is cut to the affinity of 4.
TEST(CpusAllowed, AffinityCutToTheTightestQuota) {
  const SizingCase cases[] = {
      {"no cgroup file", 8, {}, 8},
      {"no affinity counted still gives one", 0, {}, 1},
      {"v2 quota of two CPUs",
       8,
       {{"proc/self/cgroup", "0::/a/b\n"}, {"sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"}},
       2},
      {"v2 no quota",
       8,
       {{"proc/self/cgroup", "0::/a\n"}, {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       8},
      {"v2 a parent's quota is tighter, rounded down",
       8,
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "350000 100000\n"}},
       3},
      {"v2 quota above the affinity",
       4,
       {{"proc/self/cgroup", "0::/a\n"}, {"sys/fs/cgroup/a/cpu.max", "1600000 100000\n"}},
       4},
      {"v2 less than one CPU still gives one",
       8,
       {{"proc/self/cgroup", "0::/a\n"}, {"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
       1},
      {"v2 container: the host's path is not there, the mount's root holds the quota",
       16,
       {{"proc/self/cgroup", "0::/docker/c0ffee\n"}, {"sys/fs/cgroup/cpu.max", "300000 100000"}},
       3},
      {"v2 path outside the namespace",
       16,
       {{"proc/self/cgroup", "0::/../..\n"}, {"sys/fs/cgroup/cpu.max", "200000 100000"}},
       2},
      {"v2 malformed cpu.max is no quota",
       6,
       {{"proc/self/cgroup", "0::/a\n"}, {"sys/fs/cgroup/a/cpu.max", "lots\n"}},
       6},
      {"v1 cpu,cpuacct quota",
       8,
       {{"proc/self/cgroup", "4:memory:/m\n3:cpu,cpuacct:/g\n0::/\n"},
        {"sys/fs/cgroup/cpu,cpuacct/g/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/g/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 quota of -1 is none",
       5,
       {{"proc/self/cgroup", "1:cpu:/\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       5},
      {"v1 controller mounted alone although listed with another",
       8,
       {{"proc/self/cgroup", "2:cpuacct,cpu:/g\n"},
        {"sys/fs/cgroup/cpu/g/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu/g/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 cpuacct alone is not the cpu controller",
       8,
       {{"proc/self/cgroup", "2:cpuacct:/g\n"},
        {"sys/fs/cgroup/cpuacct/g/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpuacct/g/cpu.cfs_period_us", "100000\n"}},
       8},
      {"hybrid: v2 mounted at unified",
       8,
       {{"proc/self/cgroup", "1:cpu:/\n0::/u\n"},
        {"sys/fs/cgroup/unified/u/cpu.max", "100000 100000\n"}},
       1},
  };
  for (const SizingCase& c : cases) {
    // Each case needs a root of its own: a quota left at the mount's root by an earlier case would
    // also bind the later ones, since parent cgroups count.
    tarnvik::testing::TempDir root("cpus-allowed");
    ASSERT_TRUE(root.ok());
    for (const auto& [rel, text] : c.files) {
      const std::filesystem::path path = root.path() / rel;
      // An ofstream creates no directories; without this the file would be silently missing, which
      // reads as "no quota".
      std::filesystem::create_directories(path.parent_path());
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // `CpusAllowed` reads it.
      std::ofstream(path) << text;
    }
    EXPECT_EQ(CpusAllowed(c.affinity, root.path()), c.want) << c.name;
  }
}

TEST(DecodePool, JobsPostedFromManyThreadsEachRunOnce) {
  constexpr int kPosters = 4;
  constexpr int kJobs = 500;
  // Outlives the pool below, whose threads write to it.
  std::vector<std::atomic<int>> runs(kPosters * kJobs);
  {
    DecodePool pool(3);
    EXPECT_EQ(pool.Threads(), 3u);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        std::vector<std::shared_ptr<DecodeJob>> mine;
        for (int j = 0; j < kJobs; ++j) {
          // Every job has a counter of its own: poster 2's job 7 adds to runs[1007]. A lost job
          // leaves 0 there, a repeated one 2.
          auto job = std::make_shared<DecodeJob>([&runs, i = p * kJobs + j] { ++runs[i]; });
          pool.Post(job);
          mine.push_back(job);
          // Some owners claim their job back, as a query waiting for it does.
          if (j % 3 == 0) job->Claim();
        }
        for (auto& job : mine) job->Wait();
      });
    }
    // The posters use `pool`, so they must end before it is destroyed.
    for (auto& t : posters) t.join();
  }
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
}

TEST(DecodePool, AWaiterRunsAQueuedJobItselfAndADroppedJobNeverRuns) {
  DecodePool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  // Keeps the one pool thread busy until released.
  auto blocker = std::make_shared<DecodeJob>([&] {
    started.set_value();
    released.wait();
  });
  pool.Post(blocker);
  // Without this wait the blocker might still be queued, and the `Claim` below would run it on
  // this thread, stuck before `release` is ever set.
  started.get_future().wait();

  std::thread::id ranOn;
  auto claimed = std::make_shared<DecodeJob>([&] { ranOn = std::this_thread::get_id(); });
  int droppedRuns = 0;
  auto dropped = std::make_shared<DecodeJob>([&] { ++droppedRuns; });
  pool.Post(claimed);
  pool.Post(dropped);

  EXPECT_FALSE(blocker->Claim());  // running on the pool: not to be run again
  EXPECT_FALSE(blocker->Drop());
  // `Claim` returns only after the job has run here, so `ranOn` can be read without a lock.
  EXPECT_TRUE(claimed->Claim());
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(claimed->Done());
  EXPECT_FALSE(claimed->Claim());
  EXPECT_TRUE(dropped->Drop());
  EXPECT_TRUE(dropped->Done());

  // Must come before the wait, and before the pool's destructor joins the thread blocked on it.
  release.set_value();
  blocker->Wait();
  // A job posted after the others has run once the pool has passed the taken ones.
  auto last = std::make_shared<DecodeJob>([] {});
  pool.Post(last);
  last->Wait();
  EXPECT_EQ(droppedRuns, 0);
}

TEST(DecodePool, DestroyingThePoolRunsTheJobsAlreadyPosted) {
  std::atomic<int> runs = 0;
  // Holds the jobs beyond the pool's life, so that `Done` can be asked afterwards.
  std::vector<std::shared_ptr<DecodeJob>> jobs;
  {
    DecodePool pool(2);
    for (int i = 0; i < 200; ++i) {
      jobs.push_back(std::make_shared<DecodeJob>([&] { ++runs; }));
      pool.Post(jobs.back());
    }
  }
  // No job is waited for: the destructor alone must see all 200 through before it returns.
  EXPECT_EQ(runs.load(), 200);
  for (const auto& job : jobs) EXPECT_TRUE(job->Done());
}

}  // namespace
}  // namespace tarnvik::plugin
