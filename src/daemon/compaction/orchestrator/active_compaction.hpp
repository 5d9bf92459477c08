// The record of the running main-session compaction with its clean-up, and the window in which
// automatic compaction stays suppressed after a failure. One lock at a time, none across an
// await.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "rt/clock.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::compaction {

// Gives the session's turn slot back and lets the arbiter start what waits for it. Empty: the
// caller keeps the slot (a compaction inside a turn).
using TurnSlotRelease = std::function<void(std::shared_ptr<state::AppState>)>;

// Clears the active compaction (dropping its cancel sender), then releases the slot when given
// a release.
void cleanup_compaction(const std::shared_ptr<state::AppState>& app, const TurnSlotRelease& release);
// Logs "compaction suppression armed" and gives now + seconds, saturating.
rt::Instant arm_suppression_deadline(std::uint64_t seconds);
// Sets the main session's deadline to `arm_suppression_deadline`; a later arm replaces an
// earlier one, also a longer one.
void set_suppression(const state::AppState& app, std::uint64_t seconds);
// The deadline while it lies in the future.
std::optional<rt::Instant> suppressed_until(const state::AppState& app);

}  // namespace ow::daemon::compaction
