// Assembly of the main session's runner for one prompt: the turn's model selection resolved
// against the session's model-group route, and the runner built from the application state's
// shared handles.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::turn_runner {

struct MainSessionTurnBuildError {
  std::string provider;
  std::string display() const { return "active provider '" + provider + "' not found in providers map"; }
};

struct TurnInvocation {
  std::optional<std::string> invocation_label;
  std::uint64_t invocation_value = 0;
  core::PromptId prompt_id;
};

struct MainSessionSelection {
  config::ModelConfig model;
  std::optional<core::ReasoningEffort> reasoning_effort;
  std::optional<core::RequestOptionAssignmentMap> route_turn_options;   // model-group candidates only
  std::optional<core::ResolvedSelectionV1> candidate_selection;         // with route_turn_options
};

MainSessionSelection resolve_main_session_selection(const state::AppState& app, const config::EffectiveConfig& config);

// The session's model-group assignments, only for a group candidate of an active route.
core::RequestOptionAssignmentMap route_session_assignments_snapshot(const state::AppState* app, bool group_candidate,
                                                                    bool route_active);
// A group candidate: session assignments with the candidate's own laid over them; another
// candidate of an active route: nothing; outside a route: the session assignments.
std::optional<core::RequestOptionAssignmentMap> route_candidate_turn_options(
    bool group_candidate, const core::RequestOptionAssignmentMap& session_assignments, bool route_active,
    const core::RequestOptionAssignmentMap& candidate_assignments);

// Points a runner at the session's own history, usage slot, estimate cache, root conversation
// identity, event channel, dispatch metrics and sync authority: what the main session's
// emitter and history writes share with the state.
void attach_main_session_emitter(TurnRunner& runner, const std::shared_ptr<state::AppState>& app);

// Fails before anything of the application state is written.
std::expected<std::shared_ptr<TurnRunner>, MainSessionTurnBuildError> build_main_session_turn_runner(
    const std::shared_ptr<state::AppState>& app, TurnInvocation invocation);

}  // namespace ow::daemon::turn_runner
