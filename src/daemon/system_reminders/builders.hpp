// The catalogue of reminders the daemon writes into a conversation: the enable checks over the
// configured list of disabled kinds, and one builder per kind with its exact text. Builders are
// pure: they read their arguments and the definition table, never the configuration, and write
// nothing. Callers check the kind's switch, decide when it is due, append the message and only
// then announce it. Every tool a text names is written with the runner's tool-name prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/daemon.hpp"
#include "core/goal/goal.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/compaction_records.hpp"
#include "core/message/message.hpp"
#include "core/state/subagent_result_kind.hpp"
#include "core/tool/job_snapshot.hpp"

namespace ow::config {
struct Config;
struct EffectiveConfig;
}

namespace ow::daemon::system_reminders {

// The definition's slug and title, the body and reason given, stamped now.
core::Message reminder_from_definition(const config::SystemReminderDefinition& definition, std::string body,
                                       core::SystemReminderReason reason);

// False for a slug the definition table lacks; without a daemon block the definition's
// default; otherwise enabled unless daemon.system_reminders.disabled lists it.
bool reminder_kind_enabled(const config::Config& config, std::string_view slug);
// The configuration of a runner that holds no snapshot: no daemon block at all.
const config::Config& unconfigured();
// The snapshot's configuration, or `unconfigured()` without one.
const config::Config& config_in_force(const std::shared_ptr<const config::EffectiveConfig>& effective);

bool context_pressure_enabled(const config::Config& config);
bool plan_verification_enabled(const config::Config& config);
bool repository_status_enabled(const config::Config& config);
bool todo_status_nudge_enabled(const config::Config& config);
bool lsp_server_missing_enabled(const config::Config& config);
bool post_compaction_cwd_enabled(const config::Config& config);
bool task_tracking_nudge_enabled(const config::Config& config);
bool plan_review_required_enabled(const config::Config& config);
bool compaction_continuation_enabled(const config::Config& config);
bool plan_mode_reinforcement_enabled(const config::Config& config);
bool conversation_update_nudge_enabled(const config::Config& config);
bool plan_reentry_todo_cleanup_enabled(const config::Config& config);
bool working_directory_deleted_enabled(const config::Config& config);
bool repository_metadata_changed_enabled(const config::Config& config);
bool post_compaction_running_jobs_enabled(const config::Config& config);
bool recently_touched_files_changed_enabled(const config::Config& config);

// Each builder that returns an optional gives nothing when the definition table has no entry
// for its kind; only the todo nudge and the running-jobs list also decline on their input.
std::optional<core::Message> build_goal_reminder_message(const core::CurrentGoal& goal, std::string_view tool_name_prefix);
std::optional<core::Message> build_context_pressure_message();
std::optional<core::Message> build_plan_verification_message();
std::optional<core::Message> build_task_tracking_nudge_message(std::string_view tool_name_prefix);
std::optional<core::Message> build_plan_mode_reinforcement_message(std::string_view tool_name_prefix);
std::optional<core::Message> build_conversation_update_nudge_message(std::string_view tool_name_prefix);
std::optional<core::Message> build_plan_reentry_todo_cleanup_message(std::string_view tool_name_prefix);
// `depth`: how many earlier directories the working-directory stack holds.
std::optional<core::Message> build_working_directory_deleted_message(std::uint64_t depth,
                                                                     std::string_view tool_name_prefix);
std::optional<core::Message> build_plan_review_required_message(std::string_view tool_name_prefix,
                                                                bool review_available);
std::optional<core::Message> build_post_compaction_cwd_message(const std::filesystem::path& cwd,
                                                               const std::filesystem::path& project_root,
                                                               const core::CompactionId& compaction_id,
                                                               std::string_view tool_name_prefix);

// Nothing for an empty list or one whose todos are all done. The lines name what is in
// progress, the next ready todo, and (only without either) what is blocked.
std::optional<core::Message> build_todo_status_nudge_message(std::span<const core::TodoSnapshot> todos);

// A sub-agent that finished before a compaction removed its result from the conversation.
struct CompletedSubagent {
  std::string handle;
  core::SubagentResultKind outcome = core::SubagentResultKind::unknown;
  std::string result_summary;
  friend bool operator==(const CompletedSubagent&, const CompletedSubagent&) = default;
};
// Nothing when both lists are empty. Jobs are listed in the order given.
std::optional<core::Message> build_post_compaction_running_jobs_message(std::span<const core::JobSnapshot> jobs,
                                                                        std::span<const CompletedSubagent> completed,
                                                                        const core::CompactionId& compaction_id,
                                                                        std::string_view tool_name_prefix);

// Kinds without a definition, which no configuration switches off.
// "permission-rule:{tool}", titled "Permission rule message", the rule's text as its body.
core::Message build_permission_rule_message(std::string_view tool_name, std::string text);
// "pre-model-turn:{hook}", titled "Pre-model-turn hook context", the context as its body.
core::Message build_hook_additional_context_message(std::string_view hook_name, std::string text);

}  // namespace ow::daemon::system_reminders
