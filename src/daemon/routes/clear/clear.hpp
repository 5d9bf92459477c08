// POST /clear: gives the main session a fresh context window. Nothing is deleted: a
// `context_cleared` entry (the fencepost) is appended to the conversation, and everything that
// belongs to one context window starts over (the context-scoped session state, the plan epoch,
// the notification queue, the model route, the plugins' step, the usage accounting, the prompt
// cache tracking and the sync lineage). Sub-agents are cancelled and finalised before the
// fencepost is written; the whole sequence runs while the route holds the turn slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/message/message.hpp"
#include "httpd/message.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// One deadline, from the moment the slot was taken, for cancelling and finalising every
// sub-agent job.
inline constexpr std::chrono::seconds kClearQuiescenceDeadline{10};

struct ClearError {
  enum class Kind : std::uint8_t { durable_state_inconsistent, disabled, turn_in_flight, failed };
  Kind kind = Kind::failed;
  std::string text;   // for `failed`

  int status() const;
  std::string_view code() const;
  std::string message() const;
  httpd::Response response() const;
};

// The name of the active facet, copied under its lock.
std::string active_facet_snapshot(const state::AppState& app);
// Recomputes the root conversation identifier from the conversation as it now stands.
void store_root_conversation_id(const state::AppState& app);
// Forgets the usage of the old context and seeds the estimate of the conversation as it is.
rt::Task<void> reseed_usage_after_clear(std::shared_ptr<state::AppState> app);

// The fencepost and the resets that belong to it; the caller holds the turn slot and the
// sub-agent quiescence guard. Gives the repository-status reminder it appended, if any.
rt::Task<std::expected<std::optional<core::Message>, ClearError>> append_manual_clear(std::shared_ptr<state::AppState> app);

// The whole route after its admission checks, with `quiescence` the wait for sub-agents.
rt::Task<std::expected<void, ClearError>> clear_context(std::shared_ptr<state::AppState> app,
                                                        std::chrono::nanoseconds quiescence = kClearQuiescenceDeadline);

}  // namespace ow::daemon::routes
