// The parts of the model switch that other session changes reuse.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// "model '{}' is not in the configured models list"
std::string unknown_model_message(std::string_view model);

// Puts the in-memory log back to its first `prefix_length` entries and advances the history
// generation. The caller holds the history write lock and rewrites the durable log itself.
void rollback_model_switch_prefix(const std::shared_ptr<state::AppState>& app, std::size_t prefix_length);

// Recomputes the main session's root conversation identity from the log.
void store_root_conversation_id_of(const state::AppState& app);

}  // namespace ow::daemon::routes
