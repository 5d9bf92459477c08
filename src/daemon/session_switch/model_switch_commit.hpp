// The commit half of a model change, shared by the model switch and the facet switch whose
// facet pins another model: the portable context the target needs first, the rollback of the
// in-memory log to its prefix, the live change and the root conversation identity.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/effective_config.hpp"
#include "config/model.hpp"
#include "core/message/message.hpp"
#include "core/wire/state_entries.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/tool_registry/edit_format_change/edit_format_change.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::session_switch {

inline constexpr std::string_view kModelSwitchTarget = "ostrawind_daemon::routes::model";

// Puts the in-memory log back to its first `prefix_length` entries and advances the history
// generation. The caller holds the history write lock and rewrites the durable log itself.
void rollback_model_switch_prefix(const std::shared_ptr<state::AppState>& app, std::size_t prefix_length);

// The portable context transition entry a switch to `target` must record first, nothing when
// the history holds no native context the target cannot continue; the error is the refusal.
rt::Task<std::expected<std::optional<core::Message>, std::string>> prepare_switch_portable_context(
    std::shared_ptr<state::AppState> app, std::shared_ptr<const config::EffectiveConfig> effective,
    config::ModelConfig target, core::ResolvedSelectionSnapshotV1 snapshot, std::filesystem::path session_dir);

// The live part of a committed model change: selection, effort, options, route, edit format,
// then the usage and cache state measured for the previous model, `.usage` included.
struct LiveModelChange {
  core::ResolvedSelectionV1 to_selection;
  std::optional<core::ReasoningEffort> to_reasoning_effort;
  core::RequestOptionAssignmentMap to_assignments;
  std::optional<model_routing::RouteStateV1> route;
  std::optional<tool_registry::EditFormatChangePlan> edit_format_plan;
  std::filesystem::path session_dir;
  std::string_view usage_removal_warning;
};
void commit_live_model_change(const std::shared_ptr<state::AppState>& app, const LiveModelChange& change);

// Recomputes the main session's root conversation identity from the log.
void store_root_conversation_id_of(const state::AppState& app);

}  // namespace ow::daemon::session_switch
