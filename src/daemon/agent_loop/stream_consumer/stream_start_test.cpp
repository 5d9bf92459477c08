#include "daemon/agent_loop/stream_consumer/stream_start.hpp"

#include <gtest/gtest.h>

#include "daemon/agent_loop/stream_consumer/testing/stream_consumer_testing.hpp"
#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"

namespace ow::daemon::agent_loop {
namespace {

using testing::ConsumerTest;
using testing::count_lines;
using D = StreamStartDisposition;

core::ProviderError rate_limited(std::optional<std::int64_t> hint) {
  return core::ProviderError{core::ProviderError::RateLimited{hint}};
}
core::ProviderError transport_other() {
  return core::ProviderError{core::ProviderError::Transport{"connection reset", core::TransportKind::other, std::nullopt}};
}

TEST_F(ConsumerTest, AStreamStartFailureIsRetriedOnItsLadderOrHandedOn) {
  struct Row {
    const char* name;
    core::ProviderError error;
    std::uint32_t max_retries;
    bool vetoed;
    std::size_t disposition;
    std::uint32_t transient;   // the ladders afterwards
    std::uint32_t rate_limit;
    TerminalRecovery recovery;   // for a hand-on
  };
  const std::vector<Row> rows = {
      {"rate limit with a hint: the transient ladder", rate_limited(1), 20, false, 0, 1, 0, {}},
      {"rate limit without a hint: its own ladder", rate_limited(std::nullopt), 20, false, 0, 0, 1, {}},
      {"transport failure", transport_other(), 20, false, 0, 1, 0, {}},
      {"no retries configured", transport_other(), 0, false, 2, 0, 0, TerminalRecovery::RetriesExhausted},
      {"no retries configured, rate limited", rate_limited(std::nullopt), 0, false, 2, 0, 0, TerminalRecovery::NotEligible},
      {"vetoed by the timing policy", transport_other(), 20, true, 2, 0, 0, TerminalRecovery::RetriesExhausted},
  };
  env_->set("OSTRAWIND_TEST_RETRY_SLEEP_SCALE", "1000000");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_row();
    base::log::Capture logs;
    retry_.iteration = 4;
    StreamStartFailureContext context;
    context.attempt_start = rt::current_clock().now();
    context.retry_config.max_retries = row.max_retries;
    context.veto.vetoes_stream_start_retries = row.vetoed;
    context.retry = &retry_;
    context.random = &random_;
    D answer = block_on(handle_stream_start_error(runner_, row.error, context));
    drain_events();
    ASSERT_EQ(answer.value.index(), row.disposition);
    EXPECT_EQ(retry_.transient_retries, row.transient);
    EXPECT_EQ(retry_.rate_limit_retries, row.rate_limit);
    EXPECT_EQ(count_lines(logs, "provider stream failed", "\"phase\":\"stream_start\""), 1u);
    if (row.disposition == 0) {
      EXPECT_EQ(retry_.iteration, 3u);
      ASSERT_EQ(count_seen<core::DaemonEvent::RetryWait>(), 1u);
      EXPECT_EQ(seen_[0].get_if<core::DaemonEvent::RetryWait>()->attempt, 1u);
    } else {
      EXPECT_EQ(retry_.iteration, 4u);
      EXPECT_EQ(std::get<D::SwitchCandidate>(answer.value).attempt.recovery, row.recovery);
      EXPECT_EQ(count_seen<core::DaemonEvent::RetryWait>(), 0u);
    }
    EXPECT_EQ(count_lines(logs, "retry vetoed by request timing policy (retry_before_first_chunk=false)",
                          "\"veto_reason\":\"policy\""),
              row.vetoed ? 1u : 0u);
  }
}

TEST_F(ConsumerTest, AForcedToolChoiceRefusedWithA400TakesTheReminderPathOncePerTurn) {
  const core::ProviderError http_400{core::ProviderError::Other{"http_400", "tool_choice is not supported"}};
  const core::ProviderError http_403{core::ProviderError::Other{"http_403", "forbidden"}};
  struct Row {
    const char* name;
    core::ProviderError error;
    bool forced;
    bool latched;   // the backstop already used in this turn
    bool backstop;
  };
  const std::vector<Row> rows = {
      {"forced and refused with a 400", http_400, true, false, true},
      {"the second refusal takes the normal road", http_400, true, true, false},
      {"not forced", http_400, false, false, false},
      {"another 4xx", http_403, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_row();
    base::log::Capture logs;
    retry_.iteration = 4;
    retry_.attempt_forces_tool = row.forced;
    retry_.forced_tool_choice_backstop_used = row.latched;
    StreamStartFailureContext context;
    context.attempt_start = rt::current_clock().now();
    context.retry_config.max_retries = 0;
    context.retry = &retry_;
    context.random = &random_;
    D answer = block_on(handle_stream_start_error(runner_, row.error, context));
    drain_events();
    EXPECT_EQ(answer.value.index(), row.backstop ? 0u : 2u);
    EXPECT_EQ(retry_.iteration, row.backstop ? 3u : 4u);
    EXPECT_EQ(retry_.forced_tool_choice_backstop_used, row.backstop || row.latched);
    EXPECT_EQ(count_lines(logs, std::string(kStreamStartBackstopText),
                          "\"phase\":\"stream_start\",\"outgoing_attempt_forced\":true"),
              row.backstop ? 1u : 0u);
    EXPECT_EQ(count_seen<core::DaemonEvent::RetryWait>(), 0u) << "no back-off wait";
  }
}

TEST_F(ConsumerTest, ACancelDuringAStreamStartBackoffEndsTheTurnAsCancelled) {
  StreamStartFailureContext context;
  context.attempt_start = rt::current_clock().now();
  context.retry = &retry_;
  context.random = &random_;
  auto handle = runtime_.spawn(handle_stream_start_error(runner_, rate_limited(std::nullopt), context));
  events_until([](const core::DaemonEvent& e) { return e.get_if<core::DaemonEvent::RetryWait>() != nullptr; });
  EXPECT_EQ(seen_.back().get_if<core::DaemonEvent::RetryWait>()->delay_ms, 30000u) << "the first rung of the ladder";
  cancel();
  auto joined = block_on(handle.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(std::holds_alternative<D::Finish>(joined->value));
  const TurnResult& result = std::get<D::Finish>(joined->value).result;
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->cancelled);
}

TEST_F(ConsumerTest, ATerminalAttemptPublishesItsErrorPersistsItsPartialAndEndsWithTheFallback) {
  struct Row {
    const char* name;
    bool subagent;
    core::RouteFailureOrigin origin;
    bool persisted;
  };
  const std::vector<Row> rows = {
      {"main session", false, core::RouteFailureOrigin::Provider, true},
      {"sub-agent", true, core::RouteFailureOrigin::Provider, false},
      {"not a provider failure", false, core::RouteFailureOrigin::Compaction, false},
  };
  const std::vector<core::ContentBlock> partial = {
      testing::text_block("half"),
      core::ContentBlock{core::ContentBlock::ToolUse{"toolu_1", "glob", rl::Json(boost::json::object{}), std::nullopt}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_row();
    std::shared_ptr<turn_runner::TurnRunner> runner = row.subagent ? subagent_runner("sa") : runner_;
    const core::ProviderError error = transport_other();
    TerminalAttempt attempt = terminal_attempt_with_partial_result(*runner, error, row.origin,
                                                                   TerminalRecovery::RetriesExhausted,
                                                                   TurnResult(std::unexpect, TurnError::provider(error)),
                                                                   partial);
    EXPECT_EQ(attempt.selector, runner->model.model.name) << "without a route the runner's model";
    EXPECT_EQ(attempt.position, 0u);
    auto settled = block_on(terminal_attempt_result(runner, std::move(attempt)));
    drain_events();
    EXPECT_EQ(count_seen<core::DaemonEvent::ModelError>(), 1u);
    if (row.subagent) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error(), TurnError::provider(error));
    } else {
      ASSERT_TRUE(settled);
      const auto& fallback = std::get<TerminalDisposition::Fallback>(settled->value);
      EXPECT_FALSE(fallback.success.cancelled);
    }
    std::vector<core::Message> written;
    for (auto& m : written_by_row())
      if (!std::holds_alternative<core::Message::TurnOutcomeV1>(m.value)) written.push_back(std::move(m));
    if (row.persisted) {
      ASSERT_EQ(written.size(), 2u);
      EXPECT_EQ(std::get<core::Message::Assistant>(written[0].value).blocks, partial);
      EXPECT_EQ(std::get<core::Message::ToolResult>(written[1].value).results.at(0).tool_use_id, "toolu_1");
    } else if (!row.subagent) {
      EXPECT_TRUE(written.empty());
    }
  }
}

TEST_F(ConsumerTest, ATerminalAttemptNamesTheRoutePositionItFailedAt) {
  auto clock = std::make_shared<rt::ManualClock>();
  route_over_two_candidates(clock);
  runner_->session.model_route->with([](std::optional<model_routing::RouteStateV1>& state) {
    (void)state->advance_to(1, "test");
  });
  const TerminalAttempt attempt = terminal_attempt(*runner_, transport_other(), core::RouteFailureOrigin::Provider,
                                                   TerminalRecovery::RetriesExhausted);
  EXPECT_EQ(attempt.selector, "m1");
  EXPECT_EQ(attempt.position, 1u);
  EXPECT_EQ(attempt.failure_reason, transport_other().display());
  EXPECT_EQ(attempt.fallback, TurnResult(std::unexpect, TurnError::provider(transport_other())));
}

}  // namespace
}  // namespace ow::daemon::agent_loop
