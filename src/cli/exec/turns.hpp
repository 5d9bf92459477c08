// The wall-clock budget of an exec run: one deadline shared by the user's turn and its
// re-direction turns, a cancellation request when it passes, and 15 s of grace before an
// unresponsive turn is abandoned.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "cli/exec/types.hpp"
#include "config/session_blocks.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::cli::exec {

inline constexpr std::uint64_t kDefaultWallBudgetSecs = 3600;
inline constexpr rt::Duration kBudgetGrace = std::chrono::seconds(15);

struct WallBudget {
  rt::Instant deadline;
  std::uint64_t seconds = 0;
};

// 3600 s without a setting; 0 means none; a deadline past the clock's range means none.
std::optional<WallBudget> wall_budget_from_config(const std::optional<config::ExecConfig>& exec, rt::Instant now);

using TurnTask = rt::Task<std::expected<void, ExecError>>;

struct BudgetRace {
  bool budget_exceeded = false;
  bool grace_expired = false;
  std::uint64_t seconds = 0;
};

// Races the turn against the budget, the turn polled first. At the deadline `cancel` asks the
// turn to stop; one that has not ended 15 s later is abandoned (aborted).
rt::Task<std::expected<BudgetRace, ExecError>> run_turn_with_wall_budget(TurnTask turn, std::optional<WallBudget> budget,
                                                                         std::function<void()> cancel);

}  // namespace ow::cli::exec
