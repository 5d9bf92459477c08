#include "daemon/compaction/orchestrator/active_compaction.hpp"

#include <chrono>
#include <limits>

#include "base/log/log.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/compaction_slots.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kSuppressionTarget = "ostrawind_daemon::compaction::orchestrator::admission";

rt::Instant saturating_add(rt::Instant now, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(rt::Instant::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return rt::Instant::max();
  return now + std::chrono::seconds(seconds);
}

}  // namespace

void cleanup_compaction(const std::shared_ptr<state::AppState>& app, const TurnSlotRelease& release) {
  // Moved out under the lock and dropped after it: the sender's destructor wakes receivers.
  std::optional<state::ActiveCompaction> ended =
      app->session.compaction->active_compaction.with([](std::optional<state::ActiveCompaction>& active) {
        return std::exchange(active, std::nullopt);
      });
  ended.reset();
  if (release) release(app);
}

rt::Instant arm_suppression_deadline(std::uint64_t seconds) {
  OW_LOG_INFO(kSuppressionTarget, "compaction suppression armed", {"duration_secs", seconds});
  return saturating_add(rt::current_clock().now(), seconds);
}

void set_suppression(const state::AppState& app, std::uint64_t seconds) {
  app.session.compaction->suppression_deadline.set(arm_suppression_deadline(seconds));
}

std::optional<rt::Instant> suppressed_until(const state::AppState& app) {
  const std::optional<rt::Instant> deadline = app.session.compaction->suppression_deadline.get();
  if (deadline && rt::current_clock().now() < *deadline) return deadline;
  return std::nullopt;
}

}  // namespace ow::daemon::compaction
