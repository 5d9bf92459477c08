// Small pure replays over a session's message list: what state, permission mode, facet, model
// and MCP switches the history leaves behind, and which sub-agent spawns it never closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "base/timestamp.hpp"
#include "core/message/message.hpp"
#include "core/state/durable_state.hpp"

namespace ow::daemon::session_resume {

// The session state the history's state entries build (state updates, context clears,
// compaction boundaries, model-switch edit-format snapshots), with `project_dir` as the
// working-directory floor.
core::DurableSessionState replay_state(const std::vector<core::Message>& history,
                                       const std::filesystem::path& project_dir);

std::optional<core::PermissionMonitor> replay_permission_mode(const std::vector<core::Message>& history);
// The newest facet switch's target, or the facet of the newest context clear that names one.
std::optional<std::string> latest_history_facet(const std::vector<core::Message>& history);

// Which facet a session continues in, what was dropped on the way, and why.
struct FacetResolution {
  std::string facet;
  std::vector<std::string> dropped;
  std::string source;   // "replayed-history", "registered-seed", "config-default" or "execute-fallback"
};
// The history's facet, the registered seed, the configured default, then "execute"; an
// unregistered history facet or default is dropped, an unregistered seed is passed over.
FacetResolution resolve_registered_facet(const std::function<bool(std::string_view)>& registered,
                                         const std::optional<std::string>& history_candidate,
                                         const std::optional<std::string>& registered_seed,
                                         const std::optional<std::string>& configured_default);
// One warning per dropped name: "<label> candidate is not in the facet registry; dropping it".
void warn_dropped_facets(std::string_view label, const std::vector<std::string>& dropped);
// The selection the history leaves in force: model, effort, explicit request options, Copilot
// selection, and the last reported inference outcome.
struct ReplayedSelection {
  std::string model;
  std::optional<core::ReasoningEffort> reasoning_effort;
  core::RequestOptionAssignmentMap effective_options;
  std::optional<core::CopilotSelectionV1> copilot;
  std::optional<core::InferenceOutcomeV1> last_inference_outcome;
  friend bool operator==(const ReplayedSelection&, const ReplayedSelection&) = default;
};
// From the starting selection (gaps filled from the default), or the default without options,
// through every model switch, options change, portable transition and inference outcome.
ReplayedSelection replay_inference_behavior(const std::vector<core::Message>& history,
                                            const std::optional<core::ResolvedSelectionV1>& start,
                                            const core::ResolvedSelectionV1& default_selection);
// The configured entry of the replayed model with the replayed Copilot selection; the default
// unchanged when the configuration no longer has it ("replayed model is not in current config;
// using default"). Effort and options are not applied here.
core::ResolvedSelectionV1 replay_active_model(
    const std::vector<core::Message>& history, const core::ResolvedSelectionV1& default_model,
    const std::function<std::optional<core::ResolvedSelectionV1>(std::string_view)>& configured_model);
// Nothing when the history never changed the model or its options; else the replayed effort.
std::optional<core::ReasoningEffort> replay_active_model_switch_effort(const std::vector<core::Message>& history);
// Whether any model switch or options change was recorded.
bool history_changes_model(const std::vector<core::Message>& history);
// Per MCP server, the enabled state of its switch with the highest action_seq (the oldest among equals).
std::map<std::string, bool> replay_mcp_server_switches(const std::vector<core::Message>& history);
// One past the highest action_seq of any MCP switch (saturating); 1 without one.
std::uint64_t mcp_intent_seq_floor(const std::vector<core::Message>& history);
// Per MCP server, the highest action_seq of its switches.
std::map<std::string, std::uint64_t> replay_mcp_switch_seqs(const std::vector<core::Message>& history);

// The newest active-plan delta, seal or context clear decides: a clear with a plan path seals it.
core::PlanEpoch replay_plan_epoch(const std::vector<core::Message>& history);
struct PlanEpochProvenance {
  core::PlanEpoch epoch;
  std::vector<core::TrackedPlanV1> tracked_plans;   // of the newest v2 seal
  std::set<std::string> sealed_plan_names;          // file names of every seal's path and v2 tracked plans
};
PlanEpochProvenance replay_plan_epoch_provenance(const std::vector<core::Message>& history);

// The number the next pasted image gets: one more than the highest N among the history's image
// references named "pasted-image-N.{png,jpeg,gif,webp}" (saturating), or 1 without one.
std::uint64_t parse_pasted_image_label(const std::vector<core::Message>& history);

// One cancelled completion, stamped `now`, per spawn that no completion with its handle follows.
std::vector<core::Message> synthesize_cancelled_completions_for_orphaned_spawns(
    const std::vector<core::Message>& history, base::Timestamp now);

}  // namespace ow::daemon::session_resume
