// Putting a model-group route's current candidate to work in a runner: the cooldown re-check
// before dispatch, the first admissible candidate, the candidate's edit-format tools, and then
// its provider, selection, model and request options. A failed activation leaves the runner on
// its previous candidate.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop {

// The route state that is now active. Failures end the turn with "event dispatch failed".
rt::Task<std::expected<model_routing::RouteStateV1, TurnError>> activate_route_candidate(
    std::shared_ptr<turn_runner::TurnRunner> runner, model_routing::RouteStateV1 route);

// Whether the session's shared route moved since the runner last activated (a main session
// only). A value is the new forced-tool-choice flag; an emptied slot puts the session's single
// model back in the runner.
rt::Task<std::expected<std::optional<bool>, TurnError>> reactivate_if_shared_route_changed(
    std::shared_ptr<turn_runner::TurnRunner> runner);

}  // namespace ow::daemon::agent_loop
