// Before a reload publishes a model whose provider cannot read the history's native context, the
// context is converted to portable form and the transition is made durable.
#pragma once

#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/task.hpp"

namespace ow::daemon::routes::config_reload {

// Converts for `staged.model_selection` when the history needs it. A failure rolls the model
// and the new generation back; a persisted transition sets `portable_transition_committed`.
rt::Task<void> stage_portable_context(ReloadStagedState& staged, std::shared_ptr<state::AppState> app,
                                      const agent_loop::request::PortableContextConverter& converter);

}  // namespace ow::daemon::routes::config_reload
