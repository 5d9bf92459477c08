// The plugin capability approvals a reload left behind, asked for one after another once the
// reload has answered: each answer is followed by the plugin lifecycle's discovery pass, so it
// takes effect before the next prompt is shown.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "daemon/routes/reload/commit.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes::config_reload {

struct PluginApprovalAnswer {
  std::string plugin;
  boost::json::value detail;
};

// The plugin lifecycle's side of the approvals.
class PluginApprovalLifecycle {
 public:
  virtual ~PluginApprovalLifecycle() = default;
  // The approvals file answers are recorded in, for the project.
  virtual std::expected<std::filesystem::path, std::string> resolve_plugin_approvals_path(
      const std::filesystem::path& project) const = 0;
  // Asks the developer; nothing when there is no answer to act on.
  virtual rt::Task<std::optional<PluginApprovalAnswer>> run_approval_interrogative(
      PluginApprovalRequest request, std::shared_ptr<state::AppState> app, std::filesystem::path approvals) = 0;
  // The discovery and gating pass again; a failure may carry a message.
  virtual rt::Task<std::expected<void, std::optional<std::string>>> discover_and_gate(PluginApprovalAnswer answer) = 0;
  // Sends `plugin_load_failed`; false when the event could not be delivered.
  virtual bool emit_load_failed(const std::string& message) = 0;
};

// The lifecycle the daemon's reloads ask through; none until the plugin runtime installs one,
// and then no reload leaves requests without it.
std::shared_ptr<PluginApprovalLifecycle> plugin_approval_lifecycle();
void install_plugin_approval_lifecycle(std::shared_ptr<PluginApprovalLifecycle> lifecycle);

// Every request in order, each followed by its pass; a shutdown seen between two requests drops
// the rest.
rt::Task<void> run_plugin_reload_approvals(std::shared_ptr<state::AppState> app,
                                           std::shared_ptr<PluginApprovalLifecycle> lifecycle,
                                           PluginReloadApprovals approvals);

}  // namespace ow::daemon::routes::config_reload
