#include "daemon/system_reminders/repo_status.hpp"

#include "daemon/source_control/repository_status.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/touched_files.hpp"

namespace ow::daemon::system_reminders {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMetadataChangedBody =
    "Reminder: repository-metadata-changed (Repository metadata changed)\n\n"
    "Git metadata changed outside the session before this turn. Branch, index, refs, or repository status may have "
    "changed since the last observation.\n\n"
    "Do not run git status or git diff solely to rediscover this information. Run Git commands when the user's "
    "request asks for them or when current repository details are necessary to complete the task.";

}  // namespace

RepoLatchProbe resolved_repo_latch_probe(const state::AppState& app) {
  const fs::path project_root = app.identity.session_context.project_dir;
  RepoLatchProbe probe = app.session.session_state.with(
      [&](const core::DurableSessionState& s) { return source_control::repo_latch_probe(s, project_root); });
  probe.compare_kinds();
  return probe;
}

core::StateDelta repo_latch_disable_delta() {
  return core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session,
                                                         std::string(source_control::kRepoHooksDisabledKey), true}};
}

std::optional<core::Message> build_repository_status_message(const fs::path& directory, core::SystemReminderReason reason) {
  const config::SystemReminderDefinition* definition = config::system_reminder_definition("repository-status");
  if (!definition) return std::nullopt;
  std::optional<source_control::RepositoryStatusSnapshot> snapshot = source_control::repository_status_snapshot(directory);
  if (!snapshot) return std::nullopt;
  std::string body = source_control::render_repository_status_reminder(*snapshot, reason, directory);
  return reminder_from_definition(*definition, std::move(body), std::move(reason));
}

std::optional<core::Message> build_cwd_repository_status_message(const fs::path& new_directory) {
  return build_repository_status_message(new_directory, core::KnownSystemReminderReason::CwdChanged{});
}

std::optional<core::Message> build_cwd_scoped_repository_status_message(const state::AppState& app,
                                                                        core::SystemReminderReason reason) {
  const RepoLatchProbe probe = resolved_repo_latch_probe(app);
  if (probe.suppressed()) return std::nullopt;
  return build_repository_status_message(probe.current_dir, std::move(reason));
}

bool has_session_start_repository_status(std::span<const core::Message> conversation) {
  for (const core::Message& m : conversation) {
    const auto* reminder = std::get_if<core::Message::SystemReminder>(&m.value);
    if (!reminder || reminder->reminder.slug != "repository-status") continue;
    const auto* known = reminder->reminder.reason.known();
    if (known && std::holds_alternative<core::KnownSystemReminderReason::SessionStart>(known->value)) return true;
  }
  return false;
}

std::optional<MetadataObservation> build_repository_metadata_changed_message(const state::AppState& app,
                                                                             const fs::path& directory) {
  const config::SystemReminderDefinition* definition = config::system_reminder_definition("repository-metadata-changed");
  if (!definition) return std::nullopt;
  std::optional<source_control::GitMetadataFingerprint> seen = source_control::git_metadata_fingerprint(directory);
  if (!seen) return std::nullopt;
  const std::optional<std::string> stored =
      app.session.session_state.with([&](const core::DurableSessionState& s) -> std::optional<std::string> {
        for (const auto& [dir, fingerprint] : s.git_observations)
          if (dir == seen->git_dir) return fingerprint;
        return std::nullopt;
      });
  if (stored && *stored == seen->fingerprint) return std::nullopt;
  MetadataObservation out{std::nullopt, core::StateDelta{core::StateDelta::GitMetadataObservedV1{seen->git_dir, seen->fingerprint}}};
  if (stored)
    out.message = reminder_from_definition(*definition, std::string(kMetadataChangedBody),
                                           core::KnownSystemReminderReason::SessionStart{});
  return out;
}

PreTurnChangeReminders build_pre_turn_change_reminders(const state::AppState& app) {
  const std::shared_ptr<const config::EffectiveConfig> effective = app.models.config.load();
  const config::Config& config = config_in_force(effective);
  const fs::path project_root = app.identity.session_context.project_dir;
  const RepoLatchProbe probe = resolved_repo_latch_probe(app);

  PreTurnChangeReminders out;
  if (!probe.suppressed()) {
    if (recently_touched_files_changed_enabled(config)) {
      if (auto touched = build_recently_touched_files_changed_message(app, probe.current_dir, project_root)) {
        out.messages.push_back(std::move(touched->message));
        for (core::StateDelta& delta : touched->deltas) out.deltas.push_back(std::move(delta));
      }
    }
    if (repository_metadata_changed_enabled(config)) {
      if (auto observed = build_repository_metadata_changed_message(app, probe.current_dir)) {
        if (observed->message) out.messages.push_back(std::move(*observed->message));
        out.deltas.push_back(std::move(observed->delta));
      }
    }
  }
  if (probe.resolve().disable_latch) out.deltas.push_back(repo_latch_disable_delta());
  return out;
}

}  // namespace ow::daemon::system_reminders
