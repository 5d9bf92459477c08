#include "daemon/plugin_http_streams/handover.hpp"

#include <algorithm>

#include "rt/blocking.hpp"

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
  if (!registry || !approved) co_return;
  std::vector<PluginHttpStreamOwner> candidates;
  std::vector<extensions::PluginHttpSnapshot> snapshots;
  for (const PluginHttpStreamOwner& owner : retired_owners) {
    auto it = std::ranges::find_if(current, [&](const extensions::PluginHttpSnapshot& snapshot) {
      return snapshot.plugin == owner.plugin() && snapshot.generation == owner.generation();
    });
    if (it == current.end() || !it->current) continue;
    candidates.push_back(owner);
    snapshots.push_back(*it);
  }
  if (candidates.empty()) co_return;
  // The approval check reads the approvals file: off the asynchronous workers.
  rt::JoinHandle<std::vector<bool>> checking = rt::spawn_blocking(
      [approved = std::move(approved), snapshots = std::move(snapshots)] {
        std::vector<bool> out;
        out.reserve(snapshots.size());
        for (const extensions::PluginHttpSnapshot& snapshot : snapshots) out.push_back(approved(snapshot));
        return out;
      },
      "plugin-http-readmission");
  rt::Task<rt::JoinResult<std::vector<bool>>> joining = checking.join();
  rt::JoinResult<std::vector<bool>> verdicts = co_await std::move(joining);
  if (!verdicts) co_return;  // a failed check leaves every owner retired
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!(*verdicts)[i]) continue;
    rt::Task<void> restoring = registry->restore_generation(candidates[i]);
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
