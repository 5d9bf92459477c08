#include "daemon/plugin_http_streams/handover.hpp"

#include <algorithm>

namespace ow::daemon::plugin_http_streams {

std::expected<HttpAdmissionGuard, std::string> close_admission_for_publication(const HttpAdmissionFlag& flag) {
  auto guard = HttpAdmissionGuard::close(flag);
  if (!guard) return std::unexpected("plugin HTTP admission could not close: " + guard.error().display());
  return std::move(*guard);
}

std::string RetirementFailure::message() const {
  return "plugin HTTP stream retirement failed: " + error.display();
}

rt::Task<std::expected<std::vector<PluginHttpStreamOwner>, RetirementFailure>> retire_running_generations(
    std::vector<extensions::PluginHttpSnapshot> snapshots, std::shared_ptr<PluginHttpStreamRegistry> registry) {
  std::vector<PluginHttpStreamOwner> owners;
  for (const extensions::PluginHttpSnapshot& snapshot : snapshots) {
    if (!snapshot.serves_http) continue;
    if (auto owner = PluginHttpStreamOwner::create(snapshot.plugin, snapshot.generation)) owners.push_back(*owner);
  }
  std::vector<PluginHttpStreamOwner> retired;
  // No stream or lease can exist before the registry does.
  if (!registry) co_return retired;
  for (const PluginHttpStreamOwner& owner : owners) {
    rt::Task<std::expected<void, PluginHttpStreamError>> retiring = registry->retire_generation_and_wait(owner);
    auto done = co_await std::move(retiring);
    if (!done) co_return std::unexpected(RetirementFailure{done.error(), std::move(retired)});
    retired.push_back(owner);
  }
  co_return retired;
}

rt::Task<void> readmit_retired_owners(std::vector<extensions::PluginHttpSnapshot> current,
                                      std::shared_ptr<PluginHttpStreamRegistry> registry,
                                      std::vector<PluginHttpStreamOwner> retired_owners, SnapshotApproval approved) {
  if (!registry) co_return;
  for (const PluginHttpStreamOwner& owner : retired_owners) {
    auto it = std::ranges::find_if(current, [&](const extensions::PluginHttpSnapshot& snapshot) {
      return snapshot.plugin == owner.plugin() && snapshot.generation == owner.generation();
    });
    if (it == current.end() || !it->healthy) continue;
    if (!approved || !approved(*it)) continue;
    rt::Task<void> restoring = registry->restore_generation(owner);
    co_await std::move(restoring);
  }
}

rt::Task<void> restore_retired_owners(std::shared_ptr<PluginHttpStreamRegistry> registry,
                                      std::vector<PluginHttpStreamOwner> retired_owners) {
  if (!registry) co_return;
  for (const PluginHttpStreamOwner& owner : retired_owners) {
    rt::Task<void> restoring = registry->restore_generation(owner);
    co_await std::move(restoring);
  }
}

}  // namespace ow::daemon::plugin_http_streams
