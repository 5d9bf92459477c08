// The session state read model that the state route answers with, and its small records:
// source-control identity, the model that actually served a request, an in-flight provider
// retry wait and the live state of the main provider attempt. Additive: every field an older
// daemon does not send reads with a default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/event/daemon_event.hpp"
#include "core/goal/goal.hpp"
#include "core/ids/session_record.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/message/compaction_records.hpp"
#include "core/options/model_options_state.hpp"
#include "core/state/context_usage.hpp"
#include "core/state/state_standins.hpp"
#include "core/state/state_values.hpp"
#include "core/tool/job_snapshot.hpp"

namespace ow::core {

using state_standin::SourceControlKind;

struct SourceControlSnapshot {
  SourceControlKind kind = SourceControlKind::git;
  std::string label;
  std::optional<bool> dirty;
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  friend bool operator==(const SourceControlSnapshot&, const SourceControlSnapshot&) = default;
};
OW_RL_DECLARE(SourceControlSnapshot);

// The model that answered when the selected model hands each request to one of several.
struct ServedModelSnapshot {
  std::string model;
  std::optional<std::string> display_name;
  std::string route;
  std::optional<std::uint32_t> max_prompt_tokens;
  std::optional<std::uint32_t> max_output_tokens;

  // display_name when present (even empty), else model.
  const std::string& label() const;
  // max_output_tokens unless absent or 0.
  std::optional<std::uint32_t> output_reserve() const;
  // max_prompt_tokens plus the output reserve, saturating; absent without a prompt limit.
  std::optional<std::uint32_t> context_window() const;

  friend bool operator==(const ServedModelSnapshot&, const ServedModelSnapshot&) = default;
};
OW_RL_DECLARE(ServedModelSnapshot);

struct ActiveBackoff {
  PromptId prompt_id;
  std::uint32_t attempt = 0;   // counted from 1
  std::uint32_t max_retries = 0;
  std::uint64_t delay_ms = 0;
  std::uint64_t remaining_ms = 0;   // 0 at or after the deadline
  std::string error_type;           // an open set
  std::optional<std::string> error_summary;
  friend bool operator==(const ActiveBackoff&, const ActiveBackoff&) = default;
};
OW_RL_DECLARE(ActiveBackoff);

struct MainProviderWaitSnapshot {
  std::optional<PromptId> prompt_id;
  std::string phase;   // awaiting_first_response, streaming, tool_phase, retry_wait, or newer
  std::uint64_t provider_attempt = 0;
  std::optional<rl::Timestamp> first_turn_started_at;
  std::optional<rl::Timestamp> last_activity_at;
  std::optional<SnapshotRetryWait> retry_wait;
  friend bool operator==(const MainProviderWaitSnapshot&, const MainProviderWaitSnapshot&) = default;
};
OW_RL_DECLARE(MainProviderWaitSnapshot);

namespace state_standin {
struct SubagentBackoffEntry {
  std::string subagent_handle;
  ActiveBackoff backoff;
  friend bool operator==(const SubagentBackoffEntry&, const SubagentBackoffEntry&) = default;
};
OW_RL_DECLARE(SubagentBackoffEntry);
}  // namespace state_standin

struct SessionStateSnapshot {
  std::string session_title = default_session_title();
  std::optional<bool> title_applied;
  std::vector<TodoSnapshot> todos;
  std::vector<state_standin::FlagEntry> flags;
  std::vector<ConversationUpdateV1> conversation_updates;
  std::map<std::string, std::string> env;   // written in key order
  std::vector<std::string> available_subagents;
  std::vector<std::string> available_skills;
  std::optional<std::string> active_plan;
  std::vector<DaemonEvent> pending_interrogatives;
  std::string active_facet;
  std::optional<std::string> active_model;
  std::optional<ReasoningEffort> active_reasoning_effort;
  std::optional<std::filesystem::path> project_cwd;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::uint64_t> cwd_stack_depth;
  std::optional<SourceControlSnapshot> source_control;
  std::optional<state_standin::GoalDriverLimitsSnapshot> goal_limits;
  std::optional<ContextUsageSnapshot> context_usage;
  std::optional<ServedModelSnapshot> served_model;
  std::optional<NativeContextStateV1> native_context;
  std::optional<std::string> most_recent_assistant_text;
  std::optional<std::string> latest_compaction_summary;
  bool adventurous_handoff_active = false;
  bool turn_in_flight = false;
  bool session_starred = false;
  std::vector<state_standin::McpServerStatusEntry> mcp_servers;
  std::vector<state_standin::AvailableModelEntry> available_models;
  std::optional<state_standin::ModelGroupCatalogV1> model_groups;
  std::optional<ModelOptionsStateSnapshotV1> model_options;
  std::optional<CurrentGoal> current_goal;
  std::vector<state_standin::SymlinkWarningInfo> symlink_warnings;
  std::vector<state_standin::SkillLoadWarningInfo> skill_load_warnings;
  std::vector<state_standin::ConfigPrecedenceWarningInfo> config_precedence_warnings;
  std::vector<state_standin::ProviderNoticeInfo> provider_notices;
  rl::Json plugin_config;   // any JSON, null included; trusted
  bool context_clear_disabled = false;
  std::optional<ActiveBackoff> active_backoff;
  std::optional<MainProviderWaitSnapshot> main_provider_wait;
  std::vector<state_standin::SubagentBackoffEntry> subagent_active_backoffs;
  std::optional<state_standin::ActiveCooldown> active_cooldown;
  std::optional<std::vector<state_standin::TestRuleStat>> test_provider_rule_stats;   // [] is a value
  friend bool operator==(const SessionStateSnapshot&, const SessionStateSnapshot&) = default;
};
OW_RL_DECLARE(SessionStateSnapshot);

}  // namespace ow::core
