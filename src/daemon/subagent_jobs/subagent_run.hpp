// One sub-agent job's body: waits for its admission, announces itself, seeds its own log with
// the chain reminder and the task, runs its own turn with its own tools, facet, working
// directory and history, and turns the turn's end into the one tool result its job holds.
#pragma once

#include <filesystem>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/timestamp.hpp"
#include "config/effective_config.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "core/state/durable_state.hpp"
#include "core/state/subagent_result_kind.hpp"
#include "core/tool/tool_filters.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/services/skill_access.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "daemon/templating/template_context.hpp"
#include "daemon/tools/progress_update.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "rt/task.hpp"
#include "rt/locked.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::subagent {

struct SubagentRunArgs {
  std::shared_ptr<turn_runner::SubagentRuntimeContext> context;
  core::SessionId session_id;
  std::string handle;
  std::string subagent_type;
  config::ModelConfig model;
  std::optional<core::ReasoningEffort> reasoning_effort;
  std::shared_ptr<const config::EffectiveConfig> config;
  std::optional<std::string> parent_prompt_id;
  std::string prompt;       // the rendered task
  std::string raw_prompt;   // the task as the call gave it, rendered again over the final tools
  templating::TemplateContext template_context;
  templating::TemplateContext skill_context;
  std::shared_ptr<const services::SkillRegistry> skills;
  std::shared_ptr<const services::SkillAccess> skill_access;
  services::SubagentDefinition definition;
  // The sub-agent's own tools, the names its facet lists and those never deferred.
  std::shared_ptr<core::ToolMap> tools;
  std::vector<std::string> facet_tools;
  std::set<std::string> undefer;
  // The effective tool names the prompt templates list (the projection's, tools the registry
  // could not fill included).
  std::vector<std::string> template_tools;
  // The scratch tools the launch allowed; the run checks them against the session's registry
  // as it is when the sub-agent starts (a queued one may start much later).
  std::vector<std::string> scratch_skip;
  std::optional<model_routing::RouteStateV1> route_state;
  std::vector<core::Message> seed_history;
  std::optional<core::SystemReminder> chain_reminder;
  std::vector<core::Message> seed_messages;
  std::vector<core::StateDelta> seed_deltas;
  base::Timestamp started_at;
  core::SubagentResultKind fallback_kind = core::SubagentResultKind::success;
  std::shared_ptr<rt::Locked<core::DurableSessionState>> session_state;
  std::shared_ptr<services::TodoStorage> todo_storage;   // null: no todo tools
  std::shared_ptr<const agents_context::AgentsLoader> agents_loader;   // the launch's fresh loader
  // The durable progress ledger its progress_update writes; its compactions re-attach it.
  tools::SharedProgressLedger progress_ledger;
  // The inbox its job entry holds; null: the run takes no messages.
  std::shared_ptr<rt::Locked<std::deque<std::string>>> parent_inbox;
  // Set true by the job's cancellation: the sub-agent's turn is cancelled.
  std::optional<rt::watch::Receiver<bool>> job_cancel;
};

rt::Task<core::ToolOutput> run_subagent(SubagentRunArgs args);
// Starts the run on the runtime and does not wait for it.
rt::JoinHandle<core::ToolOutput> spawn_subagent_task(SubagentRunArgs args);

}  // namespace ow::daemon::subagent
