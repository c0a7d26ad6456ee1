#include "host/protocol/instance_registry.h"

#include <mutex>

namespace tarnvik::protocol {

InstanceRegistry::Slot& InstanceRegistry::slotFor(std::int64_t id) {
  {
    std::shared_lock lock(tableMu_);
    if (auto it = slots_.find(id); it != slots_.end()) return *it->second;
  }
  std::unique_lock lock(tableMu_);
  auto& slot = slots_[id];  // another call may have added it since the shared lookup
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

Result<std::shared_ptr<DataSource>> InstanceRegistry::GetInstance(const PluginContext& ctx) {
  if (!ctx.DataSourceInstanceSettings) {
    return Fail("data source instance settings cannot be nil");
  }
  const DataSourceInstanceSettings& settings = *ctx.DataSourceInstanceSettings;
  // Only the settings' version decides staleness: the host bumps it on every edit.
  auto current = [&](const std::optional<Entry>& entry) {
    return entry && entry->context.DataSourceInstanceSettings->Updated == settings.Updated;
  };

  Slot& slot = slotFor(settings.ID);
  {
    std::shared_lock lock(slot.mu);
    if (current(slot.entry)) return slot.entry->instance;
  }

  std::unique_lock lock(slot.mu);
  if (current(slot.entry)) return slot.entry->instance;  // made while we waited
  // A stale instance needs no disposal: `DataSource` has none, and calls still holding it
  // keep it alive until they finish.
  auto made = factory_(settings);
  if (!made) return std::unexpected(made.error());
  slot.entry = Entry{.context = ctx, .instance = *made};
  return std::move(*made);
}

}  // namespace tarnvik::protocol
