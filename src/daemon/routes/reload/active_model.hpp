// The session's active model as a reload sees it: looked up again in the new configuration,
// replaced by the configured default when it was removed, admitted, and the tool-exposure changes
// that follow turned into discontinuities.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/state/tool_exposure.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes::config_reload {

// What the session ran with when staging began.
struct ActiveModelSnapshot {
  core::ResolvedSelectionV1 selection;
  std::optional<core::ToolLoading> tool_loading;   // absent when the live configuration lacks the model
  std::vector<std::string> undeferred_tools;       // of the active facet in the live registry
};
ActiveModelSnapshot snapshot_active_model(const state::AppState& app);

// The binding the admitted configuration entry takes when the session goes on with it: the
// history's replayed binding when it ends on this model, else the live one.
core::ResolvedSelectionV1 resumed_selection_binding(const state::AppState& app, const config::ModelConfig& model);

// Restages `model_selection` against `staged.effective_config` (nothing without one) and records
// the tool-exposure discontinuities: armed at once, or kept in `pending_discontinuities` when the
// spice level changes.
void stage_active_model(ReloadStagedState& staged, state::AppState& app, const ActiveModelSnapshot& snapshot,
                        bool spice_changed);

}  // namespace ow::daemon::routes::config_reload
