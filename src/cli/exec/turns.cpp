#include "base/try.hpp"
#include "cli/exec/turns.hpp"

#include <limits>

#include "rt/rt.hpp"

namespace ow::cli::exec {

std::optional<WallBudget> wall_budget_from_config(const std::optional<config::ExecConfig>& exec, rt::Instant now) {
  const std::uint64_t seconds =
      exec && exec->max_turn_wall_secs ? *exec->max_turn_wall_secs : kDefaultWallBudgetSecs;
  if (seconds == 0) return std::nullopt;
  using Rep = rt::Duration::rep;
  const Rep max_secs = std::numeric_limits<Rep>::max() / std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(1)).count();
  const Rep room = (rt::Instant::max() - now) / std::chrono::seconds(1);
  if (seconds > static_cast<std::uint64_t>(max_secs) || static_cast<Rep>(seconds) >= room) return std::nullopt;
  return WallBudget{now + std::chrono::seconds(static_cast<Rep>(seconds)), seconds};
}

rt::Task<std::expected<BudgetRace, ExecError>> run_turn_with_wall_budget(TurnTask turn, std::optional<WallBudget> budget,
                                                                         std::function<void()> cancel) {
  using Result = std::expected<BudgetRace, ExecError>;
  if (!budget) {
    OW_CO_TRY(std::ignore, co_await std::move(turn));
    co_return Result(BudgetRace{});
  }
  auto handle = rt::spawn(std::move(turn), "exec-turn");
  auto finish = [](rt::JoinResult<std::expected<void, ExecError>>& joined, BudgetRace race) -> Result {
    if (!joined) return Result(std::unexpect, ExecError(ExecError::Kind::Turn, joined.error().message));
    if (!*joined) return Result(std::unexpect, std::move(joined->error()));
    return race;
  };
  {
    auto join_branch = handle.on_join();
    auto deadline_branch = rt::on_deadline(budget->deadline);
    auto first = co_await rt::select_biased(join_branch, deadline_branch);
    if (first.index() == 0) co_return finish(std::get<0>(first), BudgetRace{false, false, budget->seconds});
  }
  if (cancel) cancel();
  auto join_branch = handle.on_join();
  auto grace_branch = rt::on_sleep(kBudgetGrace);
  auto second = co_await rt::select_biased(join_branch, grace_branch);
  if (second.index() == 0) co_return finish(std::get<0>(second), BudgetRace{true, false, budget->seconds});
  handle.abort();
  co_return Result(BudgetRace{true, true, budget->seconds});
}

}  // namespace ow::cli::exec
