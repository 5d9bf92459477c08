// The plugin load passes. A pass discovers the packages installed for the project, verifies
// them in parallel, checks each against its recorded approval, deals with the unapproved ones
// by mode (ask the developer, fail them, or hand them back) and publishes the survivors. Every
// package that drops out is reported as `plugin_load_failed`; one never stops its siblings.
//
// Only one pass is admitted at a time; the handle's generation tells a pass at its commit
// whether another published meanwhile, and such a stale pass publishes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/plugin_lifecycle/plugin_jobs.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::plugin_lifecycle {

inline constexpr std::string_view kPluginLifecycleTarget = "ostrawind_daemon::plugin_lifecycle";
inline constexpr std::string_view kNoRecordedApproval = "no recorded approval for this package";
inline constexpr std::string_view kApprovalDenied = "plugin capability approval denied";

// What a pass reads of the daemon besides its state.
struct PluginPassContext {
  std::shared_ptr<state::AppState> app;
  std::filesystem::path project_dir;
  std::optional<std::filesystem::path> config_dir_override;   // else the configuration root
};

// For a pass started inside the running daemon, whose working directory is the project.
PluginPassContext reload_pass_context(const std::shared_ptr<state::AppState>& app);

enum class PassMode : std::uint8_t { prompt = 0, fail = 1, defer = 2 };
enum class CommitWait : std::uint8_t { wait, try_once };

// A package that passed preparation.
struct VerifiedCandidate {
  core::PluginNameV1 name;
  std::string version;
  core::PluginPackageDigestV1 package_digest;
  std::shared_ptr<const PreparedPluginCandidate> prepared;
  // What the approval check found: the status (none when the check could not run) and the
  // digest of the plugin's record, when it has one.
  std::optional<extensions::ApprovalStatus> approval_status;
  std::optional<core::PluginPackageDigestV1> approved_digest;
};

// Why a candidate without a valid approval is not loaded where nobody is asked (exec): a package
// that changed since it was approved says so with both digests' prefixes, another stale record
// names its difference, and a missing or unreadable one is "no recorded approval for this package".
std::string unapproved_reason(const VerifiedCandidate& candidate);

struct PassOutcome {
  std::vector<std::string> published;
  std::vector<VerifiedCandidate> deferred;
  std::optional<std::string> error;
  static PassOutcome failed(std::string error) { return {{}, {}, std::move(error)}; }
};

struct ReloadResult {
  std::vector<VerifiedCandidate> deferred;
  bool changed = false;
  bool plugins_deferred = false;
};

// Queues one `plugin_load_failed` without waiting; a full or closed channel loses it (logged,
// and false).
bool emit_load_failed(const dispatch::ScopedEventSender& events, std::optional<std::string> name,
                      core::PluginLoadFailureStage stage, std::string reason);
// The same, also listed among the lifecycle's refusals (GET /plugins `refused`).
bool emit_load_failed(const PluginPassContext& ctx, std::optional<std::string> name, core::PluginLoadFailureStage stage,
                      std::string reason);

// The publication step: prepares the candidates' plugin set, validates their hooks (leaving out
// a plugin whose hooks are refused), commits, publishes registrations and hook entries and
// announces new or changed plugins. The newly registered names, or why nothing changed.
rt::Task<std::expected<std::vector<std::string>, std::string>> publish(PluginPassContext ctx,
                                                                       std::vector<VerifiedCandidate> ready);

// The daemon's first pass (prompt mode waits up to 2 s for a client first) or exec's (fail).
rt::Task<void> startup_pass(PluginPassContext ctx, PassMode mode);
// None when not admitted, or when the commit lock was busy in try-once commit.
rt::Task<std::optional<PassOutcome>> pass_impl(PluginPassContext ctx, PassMode mode, CommitWait wait);
// The plugin step of a configuration reload: defer mode, try-once commit.
rt::Task<std::expected<ReloadResult, std::string>> reload_plugins(PluginPassContext ctx);
// The approvals file of the pass's project; the reason on failure.
std::expected<std::filesystem::path, std::string> resolve_approvals_path(const PluginPassContext& ctx);
// The candidate when the developer granted it and the grant is on record; otherwise none.
rt::Task<std::optional<VerifiedCandidate>> approval_prompt(PluginPassContext ctx, std::filesystem::path approvals_path,
                                                           VerifiedCandidate candidate);

// "Approve {name} v{version} and its requested capabilities?", preceded, for a package that
// changed since it was approved, by "The package of {name} changed since it was approved
// (approved digest {old}, now {new}). " so that a changed package is not approved by habit.
std::string capability_question(const VerifiedCandidate& candidate);

}  // namespace ow::daemon::plugin_lifecycle
