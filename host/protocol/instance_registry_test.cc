#include "host/protocol/instance_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/protocol/test_server.h"

namespace tarnvik::protocol {
namespace {

using testing::CountingFactory;

PluginContext contextFor(std::int64_t id, std::int64_t updatedMs, std::string url = "http://a") {
  DataSourceInstanceSettings settings;
  settings.ID = id;
  settings.URL = std::move(url);
  settings.Updated = Instant(std::chrono::milliseconds(updatedMs));
  PluginContext ctx;
  ctx.DataSourceInstanceSettings = std::move(settings);
  return ctx;
}

TEST(InstanceRegistry, OneInstancePerIdAndVersion) {
  struct Step {
    const char* name;
    PluginContext ctx;
    int wantFactoryCalls;  // after this step
    int sameAsStep;        // index of an earlier step whose instance must come back, or -1
  };
  PluginContext otherCaller = contextFor(7, 1000, "http://edited-without-new-version");
  otherCaller.OrgID = 99;
  otherCaller.User.emplace().Login = "someone-else";
  const Step steps[] = {
      {"first call creates", contextFor(7, 1000), 1, -1},
      {"same version reuses", contextFor(7, 1000), 1, 0},
      {"new version replaces", contextFor(7, 2000), 2, -1},
      {"replacement is reused", contextFor(7, 2000), 2, 2},
      {"an older version is a change too", contextFor(7, 1000), 3, -1},
      {"another id gets its own", contextFor(8, 1000), 4, -1},
      {"only the version decides", otherCaller, 4, 4},
  };
  CountingFactory factory;
  InstanceRegistry registry(factory.Factory());
  std::vector<std::shared_ptr<DataSource>> got;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto instance = registry.GetInstance(s.ctx);
    ASSERT_TRUE(instance) << instance.error().message;
    ASSERT_NE(*instance, nullptr);
    EXPECT_EQ(factory.calls.load(), s.wantFactoryCalls);
    if (s.sameAsStep >= 0) {
      EXPECT_EQ(*instance, got[static_cast<std::size_t>(s.sameAsStep)]);
    } else {
      for (const auto& earlier : got) EXPECT_NE(*instance, earlier);
    }
    got.push_back(*instance);
  }
}

TEST(InstanceRegistry, NoSettingsIsRefusedBeforeTheFactory) {
  CountingFactory factory;
  InstanceRegistry registry(factory.Factory());
  PluginContext ctx;
  ctx.OrgID = 1;
  ctx.User.emplace().Login = "ada";
  auto instance = registry.GetInstance(ctx);
  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error().message, "data source instance settings cannot be nil");
  EXPECT_FALSE(instance.error().grpcCode);
  EXPECT_EQ(factory.calls.load(), 0);
}

TEST(InstanceRegistry, FailedReplacementKeepsTheEntry) {
  int calls = 0;
  InstanceRegistry registry(
      [&](const DataSourceInstanceSettings& s) -> Result<std::shared_ptr<DataSource>> {
        ++calls;
        if (s.URL == "bad") return Fail("cannot make it");
        return std::make_shared<testing::FakeDataSource>(nullptr);
      });
  auto a = registry.GetInstance(contextFor(7, 1000));
  ASSERT_TRUE(a);
  auto failed = registry.GetInstance(contextFor(7, 2000, "bad"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot make it");
  auto again = registry.GetInstance(contextFor(7, 1000));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(calls, 2);
  auto retried = registry.GetInstance(contextFor(7, 2000));
  ASSERT_TRUE(retried);
  EXPECT_NE(*retried, *a);
  EXPECT_EQ(calls, 3);
}

// Releases its callers together: each waits, yielding rather than sleeping, until all have
// arrived, so they leave within a fraction of a microsecond of each other.
class SpinBarrier {
 public:
  explicit SpinBarrier(int n) : n_(n) {}
  void ArriveAndWait() {
    const int gen = generation_.load();
    if (arrived_.fetch_add(1) + 1 == n_) {
      arrived_.store(0);
      generation_.fetch_add(1);
      return;
    }
    while (generation_.load() == gen) std::this_thread::yield();
  }

 private:
  const int n_;
  std::atomic<int> arrived_{0};
  std::atomic<int> generation_{0};
};

TEST(InstanceRegistry, SimultaneousCallsShareOneInstance) {
  // The callers meet before each id and then ask for its new version together, so again
  // and again both find only the stale entry under the reader lock and queue for the
  // writer lock; the second must then take the instance the first one made. (The ids are
  // known beforehand so that both go straight to the id's lock; the very first call for an
  // id is staggered by the registry-wide lock, which hides the race.)
  constexpr int kCallers = 2;
  constexpr int kIds = 5000;
  CountingFactory factory;
  InstanceRegistry registry(factory.Factory());
  for (int id = 0; id < kIds; ++id) ASSERT_TRUE(registry.GetInstance(contextFor(id, 1)));
  SpinBarrier together(kCallers);
  std::vector<std::vector<std::shared_ptr<DataSource>>> got(
      kCallers, std::vector<std::shared_ptr<DataSource>>(kIds));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int id = 0; id < kIds; ++id) {
        together.ArriveAndWait();
        auto instance = registry.GetInstance(contextFor(id, 2));
        if (instance) got[static_cast<std::size_t>(i)][static_cast<std::size_t>(id)] = *instance;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(factory.calls.load(), 2 * kIds);
  for (std::size_t id = 0; id < kIds; ++id) {
    ASSERT_NE(got[0][id], nullptr) << id;
    ASSERT_EQ(got[1][id], got[0][id]) << "id " << id;
  }
}

}  // namespace
}  // namespace tarnvik::protocol
