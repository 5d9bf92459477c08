// The second half of a configuration reload: the staged state becomes live under the
// extension publication lock, and the caches and estimates that depend on it are emptied.
// Never fails: every failure is reported in the answer and the live component it concerns stays.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/wire/reload_report.hpp"
#include "core/wire/state_entries.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "rt/task.hpp"

namespace ow::daemon::routes::config_reload {

struct ExtensionPublication;
struct PluginReloadResult;

// One plugin's pending capability approval, as the plugin lifecycle produced it; handed on whole.
struct PluginApprovalRequest {
  std::string plugin;
  boost::json::value detail;
};

// The plugin capability approvals a reload leaves to be asked for once it has answered, in the
// order the plugin pass found them.
struct PluginReloadApprovals {
  std::vector<PluginApprovalRequest> requests;
};

struct ReloadCommitOutcome {
  core::ReloadResponse response;
  std::optional<PluginReloadApprovals> plugin_approvals;
  bool config_committed = false;   // the new configuration became live
};

rt::Task<ReloadCommitOutcome> commit_reload(ReloadStagedState staged, std::vector<core::ProviderNoticeInfo> discovery_notices,
                                            std::shared_ptr<state::AppState> app);

// The steps of the commit that reach outside the staged record; the daemon's own by default.
struct CommitPasses {
  std::function<rt::Task<std::expected<void, std::string>>(ReloadStagedState, std::shared_ptr<state::AppState>)> publish;
  std::function<rt::Task<std::expected<PluginReloadResult, std::string>>(std::shared_ptr<state::AppState>)> reload_plugins;
  std::function<rt::Task<ExtensionPublication>(std::shared_ptr<state::AppState>)> rebuild_mcp;
};
CommitPasses default_commit_passes();

rt::Task<ReloadCommitOutcome> commit_reload_with(ReloadStagedState staged,
                                                 std::vector<core::ProviderNoticeInfo> discovery_notices,
                                                 std::shared_ptr<state::AppState> app, CommitPasses passes);

}  // namespace ow::daemon::routes::config_reload
