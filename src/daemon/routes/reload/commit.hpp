// The second half of a configuration reload: the staged state becomes live under the
// extension publication lock, and the caches and estimates that depend on it are emptied.
// Never fails: every failure is reported in the answer and the live component it concerns stays.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/wire/reload_report.hpp"
#include "core/wire/state_entries.hpp"
#include "daemon/plugin_lifecycle/plugin_pass.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "rt/task.hpp"

namespace ow::daemon::routes::config_reload {

// The plugin capability approvals a reload leaves to be asked for once it has answered: the
// packages its plugin pass found without a valid approval.
struct PluginReloadApprovals {
  std::vector<plugin_lifecycle::VerifiedCandidate> deferred;
};

struct ReloadCommitOutcome {
  core::ReloadResponse response;
  std::optional<PluginReloadApprovals> plugin_approvals;
  bool config_committed = false;   // the new configuration became live
};

rt::Task<ReloadCommitOutcome> commit_reload(ReloadStagedState staged, std::vector<core::ProviderNoticeInfo> discovery_notices,
                                            std::shared_ptr<state::AppState> app);

}  // namespace ow::daemon::routes::config_reload
