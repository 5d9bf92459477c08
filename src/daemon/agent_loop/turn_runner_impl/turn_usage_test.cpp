#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"

#include <gtest/gtest.h>

#include "compaction_core/token_estimate.hpp"

#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {
namespace {

using history::testing::user_message;
using TurnUsageTest = testing::TurnRunnerImplTest;

TEST_F(TurnUsageTest, UsageFromHistory) {
  const std::vector<core::Message> history{user_message(std::string(30, 'a'))};
  const auto tokens =
      static_cast<std::uint32_t>(compaction_core::estimate_history_tokens(history, runner_->model.model.variant));
  struct Row {
    std::string name;
    std::optional<usage::UsageSnapshot> slot;
    std::vector<core::Message> history;
    std::optional<usage::UsageSnapshot> expected;
  };
  const usage::UsageSnapshot estimate{tokens, 0, std::nullopt, std::nullopt, core::UsageSource::estimated};
  const usage::UsageSnapshot reported{500, 20, 1, 2, core::UsageSource::provider};
  const Row rows[] = {
      {"no input reported", usage::UsageSnapshot{0, 9, std::nullopt, std::nullopt}, history, estimate},
      {"reported input stays", reported, history, reported},
      {"nothing yet", std::nullopt, history, estimate},
      {"nothing to estimate", std::nullopt, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    runner_->attempt.last_usage->set(row.slot);
    EXPECT_EQ(publish_usage_from_history(*runner_, row.history), row.expected) << row.name;
    EXPECT_EQ(last_usage_snapshot(*runner_), row.expected) << row.name;
  }
}

TEST_F(TurnUsageTest, ATerminalErrorNeverReplacesAPublishedUsage) {
  app_->session.session_history.messages->set({user_message(std::string(90, 'a'))});
  const usage::UsageSnapshot published{700, 1, std::nullopt, std::nullopt};
  app_->session.published_stable_usage.set(published);
  publish_stable_usage_for_terminal_error(*runner_);
  EXPECT_EQ(app_->session.published_stable_usage.get(), published);
  app_->session.published_stable_usage.set(std::nullopt);
  publish_stable_usage_for_terminal_error(*runner_);
  EXPECT_EQ(app_->session.published_stable_usage.get()->input_tokens,
            compaction_core::estimate_tokens(std::string(90, 'a'), runner_->model.model.variant));
}

TEST_F(TurnUsageTest, ACompletedTurnIsRecordedAndCarriesThePendingAlert) {
  runner_->attempt.last_usage->set(usage::UsageSnapshot{60000, 10, std::nullopt, 0});
  runner_->emitter.pending_cache_miss_alert->set({true, 60000});
  ASSERT_TRUE(block_on(record_completed_turn_usage(runner_)));
  auto event = next_event();
  ASSERT_TRUE(event);
  const auto* complete = event->get_if<core::DaemonEvent::MessageComplete>();
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->cache_miss_alert, core::CacheMissAlert{60000});
  EXPECT_EQ(app_->session.terminal_confirmation.get(), prompt_);
  const auto ring = app_->snapshot_turn_usage_ring();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].input_tokens, 60000u);
  EXPECT_FALSE(ring[0].occupancy_ratio) << "the context window is unknown";

  ASSERT_TRUE(block_on(record_completed_turn_usage(runner_)));
  event = next_event();
  EXPECT_FALSE(event->get_if<core::DaemonEvent::MessageComplete>()->cache_miss_alert) << "the alert was taken";

  auto sub = subagent_runner("sa-1");
  ASSERT_TRUE(block_on(record_completed_turn_usage(sub)));
  EXPECT_EQ(next_event()->get_if<core::DaemonEvent::MessageComplete>()->subagent_handle, "sa-1");
  EXPECT_EQ(app_->snapshot_turn_usage_ring().size(), 2u) << "a sub-agent records no turn";
}

TEST_F(TurnUsageTest, ACompletedTurnFailsOnlyWhenItsEventCannotGo) {
  runner_->attempt.last_usage->set(usage::UsageSnapshot{100, 1, std::nullopt, std::nullopt});
  events_.reset();
  auto sent = block_on(record_completed_turn_usage(runner_));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "event dispatch failed");
  EXPECT_EQ(app_->snapshot_turn_usage_ring().size(), 1u) << "the record was kept before the emission";
  EXPECT_FALSE(app_->session.terminal_confirmation.get());
}

}  // namespace
}  // namespace ow::daemon::agent_loop::turn_runner_impl
