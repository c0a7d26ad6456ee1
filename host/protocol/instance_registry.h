// The registry of data source instances: one instance per data source id and settings
// version, made on first use by the factory and shared by every later call.
//
// An entry is replaced when a call brings a different `Updated` time for its data source;
// entries are never removed. Thread-safe: calls for a data source whose entry is current
// only share a reader lock of that id, so they run in parallel; making or replacing an
// entry holds that id's writer lock, so at most one instance is made per id and version.
// A registry-wide lock guards only the table of per-id locks and is never held while a
// per-id lock is awaited.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "host/protocol/data_source.h"
#include "host/records/records.h"
#include "host/records/result.h"

namespace tarnvik::protocol {

class InstanceRegistry {
 public:
  explicit InstanceRegistry(DataSourceFactory factory) : factory_(std::move(factory)) {}

  InstanceRegistry(const InstanceRegistry&) = delete;
  InstanceRegistry& operator=(const InstanceRegistry&) = delete;

  // The instance for the data source of `ctx`, made when there is none or when the entry's
  // `Updated` differs from the call's. Fails with "data source instance settings cannot be
  // nil" when `ctx` has no data source settings, or with the factory's error (the entry is
  // then left as it was).
  [[nodiscard]] Result<std::shared_ptr<DataSource>> GetInstance(const PluginContext& ctx);

 private:
  struct Entry {
    PluginContext context;  // of the call that made the entry
    std::shared_ptr<DataSource> instance;
  };
  // One per data source id; made on first use and never removed, so its address is stable.
  struct Slot {
    std::shared_mutex mu;
    std::optional<Entry> entry;  // guarded by mu
  };

  Slot& slotFor(std::int64_t id);

  const DataSourceFactory factory_;
  std::shared_mutex tableMu_;
  std::map<std::int64_t, std::unique_ptr<Slot>> slots_;  // guarded by tableMu_
};

}  // namespace tarnvik::protocol
