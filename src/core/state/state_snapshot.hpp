// The session state read model that the state route answers with, and the project's
// source-control identity. Additive: every field an older daemon does not send reads with a
// default.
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
#include "core/state/provider_waits.hpp"
#include "core/state/state_values.hpp"
#include "core/wire/state_entries.hpp"

namespace ow::core {

struct SourceControlSnapshot {
  SourceControlKind kind = SourceControlKind::git;
  std::string label;
  std::optional<bool> dirty;
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  friend bool operator==(const SourceControlSnapshot&, const SourceControlSnapshot&) = default;
};
OW_RL_DECLARE(SourceControlSnapshot);

struct SessionStateSnapshot {
  std::string session_title = default_session_title();
  std::optional<bool> title_applied;
  std::vector<TodoSnapshot> todos;
  std::vector<FlagEntry> flags;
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
  std::optional<GoalDriverLimitsSnapshot> goal_limits;
  std::optional<ContextUsageSnapshot> context_usage;
  std::optional<ServedModelSnapshot> served_model;
  std::optional<NativeContextStateV1> native_context;
  std::optional<std::string> most_recent_assistant_text;
  std::optional<std::string> latest_compaction_summary;
  bool adventurous_handoff_active = false;
  bool turn_in_flight = false;
  bool session_starred = false;
  std::vector<McpServerStatusEntry> mcp_servers;
  std::vector<AvailableModelEntry> available_models;
  std::optional<ModelGroupCatalogV1> model_groups;
  std::optional<ModelOptionsStateSnapshotV1> model_options;
  std::optional<CurrentGoal> current_goal;
  std::vector<SymlinkWarningInfo> symlink_warnings;
  std::vector<SkillLoadWarningInfo> skill_load_warnings;
  std::vector<ConfigPrecedenceWarningInfo> config_precedence_warnings;
  std::vector<ProviderNoticeInfo> provider_notices;
  rl::Json plugin_config;   // any JSON, null included; trusted
  bool context_clear_disabled = false;
  std::optional<ActiveBackoff> active_backoff;
  std::optional<MainProviderWaitSnapshot> main_provider_wait;
  std::vector<SubagentBackoffEntry> subagent_active_backoffs;
  std::optional<ActiveCooldown> active_cooldown;
  std::optional<std::vector<TestRuleStat>> test_provider_rule_stats;   // [] is a value
  friend bool operator==(const SessionStateSnapshot&, const SessionStateSnapshot&) = default;
};
OW_RL_DECLARE(SessionStateSnapshot);

}  // namespace ow::core
