// load_history_and_restore: the start-up routine that brings a stored session back, in two
// phases ("session_history_load", then "facet_model_restoration").
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/options/resolved_selection.hpp"
#include "daemon/session_resume/restore_state.hpp"
#include "daemon/session_resume/resume_services.hpp"
#include "rt/task.hpp"

namespace ow::daemon::session_resume {

struct RestoreServices {
  std::shared_ptr<SessionMetadataStore> metadata;
  std::shared_ptr<ReminderBuilders> reminders;
  std::shared_ptr<GoalDriver> goals;
  std::shared_ptr<StartupServices> startup;
};

struct RestoreInputs {
  std::filesystem::path sessions_dir;
  core::SessionId session_id;
  base::Timestamp launched_at;   // started_at of the daemon's registry record
  bool is_resume = false;
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> resume_cwd;
  core::ResolvedSelectionV1 startup_selection;
};

// The resume usage seed's task, kept so that shutdown can wait for it.
struct ResumeSeedHandle {
  rt::JoinHandle<void> join;
};

struct StartupError {
  std::string text;
  const std::string& display() const { return text; }
};

rt::Task<std::expected<std::optional<ResumeSeedHandle>, StartupError>> load_history_and_restore(
    std::shared_ptr<RestoreState> state, RestoreServices services, RestoreInputs inputs);

}  // namespace ow::daemon::session_resume
