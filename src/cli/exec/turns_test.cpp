#include "cli/exec/turns.hpp"

#include <gtest/gtest.h>

#include "rt/rt.hpp"

namespace ow::cli::exec {
namespace {

using namespace std::chrono_literals;

TEST(WallBudgetTest, FromConfiguration) {
  const rt::Instant now = rt::Instant{} + 100s;
  auto none = wall_budget_from_config(std::nullopt, now);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->seconds, 3600u);
  EXPECT_EQ(none->deadline, now + 3600s);
  config::ExecConfig zero;
  zero.max_turn_wall_secs = 0;
  EXPECT_FALSE(wall_budget_from_config(zero, now)) << "0 means no budget";
  config::ExecConfig set;
  set.max_turn_wall_secs = 90;
  EXPECT_EQ(wall_budget_from_config(set, now)->deadline, now + 90s);
  config::ExecConfig huge;
  huge.max_turn_wall_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(wall_budget_from_config(huge, now)) << "a deadline past the clock is none";
  config::ExecConfig unset;
  EXPECT_EQ(wall_budget_from_config(unset, now)->seconds, 3600u);
}

// A turn that works for `work`, or until cancelled when it heeds cancellation.
TurnTask fake_turn(rt::Duration work, std::shared_ptr<rt::watch::Receiver<std::uint64_t>> cancel, bool heeds) {
  const rt::Instant until = rt::current_clock().now() + work;
  for (;;) {
    auto timer = rt::on_deadline(until);
    if (!heeds) {
      co_await rt::sleep_until(until);
      co_return std::expected<void, ExecError>{};
    }
    auto changed = cancel->on_changed();
    auto won = co_await rt::select_biased(timer, changed);
    (void)won;
    co_return std::expected<void, ExecError>{};
  }
}

struct Raced {
  std::expected<BudgetRace, ExecError> race;
  rt::Duration took;
  int cancels = 0;
};

rt::Task<Raced> race(rt::Duration work, bool heeds, std::optional<WallBudget> budget) {
  auto [tx, rx] = rt::watch::channel<std::uint64_t>(0);
  auto sender = std::make_shared<rt::watch::Sender<std::uint64_t>>(std::move(tx));
  auto receiver = std::make_shared<rt::watch::Receiver<std::uint64_t>>(std::move(rx));
  auto cancels = std::make_shared<int>(0);
  const rt::Instant start = rt::current_clock().now();
  TurnTask turn = fake_turn(work, receiver, heeds);
  auto raced = co_await run_turn_with_wall_budget(std::move(turn), budget, [sender, cancels] {
    ++*cancels;
    sender->send_modify([](std::uint64_t& v) { ++v; });
  });
  co_return Raced{std::move(raced), rt::current_clock().now() - start, *cancels};
}

rt::Task<Raced> race_with_budget(rt::Duration work, bool heeds, std::uint64_t seconds, rt::Duration used) {
  // The budget began `used` ago: a later turn has only the rest.
  const rt::Instant now = rt::current_clock().now();
  co_return co_await race(work, heeds, WallBudget{now + std::chrono::seconds(seconds) - used, seconds});
}

TEST(WallBudgetTest, RaceTable) {
  struct Row {
    const char* name;
    rt::Duration work;
    bool heeds;
    std::optional<std::uint64_t> budget;
    rt::Duration used;
    bool exceeded, grace_expired;
    rt::Duration took;
  };
  const Row rows[] = {
      {"ends inside the budget", 10s, true, 60, 0s, false, false, 10s},
      {"no budget runs to the end", 7200s, true, std::nullopt, 0s, false, false, 7200s},
      {"cancelled at the deadline, stops", 7200s, true, 3600, 0s, true, false, 3600s},
      {"shared deadline leaves 10 s", 7200s, true, 3600, 3590s, true, false, 10s},
      {"ignores cancellation, abandoned after grace", 7200s, false, 60, 0s, true, true, 75s},
      {"a turn started after the deadline is cancelled at once", 7200s, true, 60, 61s, true, false, 0s},
  };
  for (const Row& row : rows) {
    rt::TestRuntime runtime;
    Raced got = row.budget ? runtime.block_on(race_with_budget(row.work, row.heeds, *row.budget, row.used))
                           : runtime.block_on(race(row.work, row.heeds, std::nullopt));
    ASSERT_TRUE(got.race) << row.name;
    EXPECT_EQ(got.race->budget_exceeded, row.exceeded) << row.name;
    EXPECT_EQ(got.race->grace_expired, row.grace_expired) << row.name;
    EXPECT_EQ(got.took, row.took) << row.name;
    EXPECT_EQ(got.cancels, row.exceeded ? 1 : 0) << row.name;
  }
}

TurnTask failing_turn() {
  co_await rt::sleep(1s);
  co_return std::unexpected(ExecError(ExecError::Kind::Turn, "provider gone"));
}

rt::Task<std::expected<BudgetRace, ExecError>> race_failing() {
  TurnTask turn = failing_turn();
  co_return co_await run_turn_with_wall_budget(std::move(turn), WallBudget{rt::current_clock().now() + 60s, 60}, {});
}

TEST(WallBudgetTest, TurnErrorsPropagate) {
  rt::TestRuntime runtime;
  auto got = runtime.block_on(race_failing());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "turn failed: provider gone");
}

}  // namespace
}  // namespace ow::cli::exec
