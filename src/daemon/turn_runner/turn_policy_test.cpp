#include "daemon/turn_runner/turn_policy.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::turn_runner {
namespace {

using namespace std::chrono_literals;

const core::SystemReminder& reminder_of(const core::Message& m) {
  return std::get<core::Message::SystemReminder>(m.value).reminder;
}

TEST(TurnPolicy, IdenticalCallLadder) {
  for (std::uint32_t count : {0u, 1u, 2u, 3u, 4u, 6u, 7u}) {
    EXPECT_TRUE(std::holds_alternative<IdenticalCallLadderAction::None>(identical_call_ladder_action(count, "ls").value))
        << count;
  }
  const auto nudge = identical_call_ladder_action(5, "grep");
  const auto* n = std::get_if<IdenticalCallLadderAction::Nudge>(&nudge.value);
  ASSERT_TRUE(n);
  const auto& r = reminder_of(n->reminder);
  EXPECT_EQ(r.slug, "repeated_identical_tool_calls");
  EXPECT_EQ(r.display_name, "Repeated Identical Tool Calls");
  EXPECT_EQ(r.reason,
            core::SystemReminderReason(core::KnownSystemReminderReason::RepeatedIdenticalToolCalls{5}));
  EXPECT_EQ(r.body,
            "You have called 'grep' with the exact same arguments 5 times in a row, and the calls are not making "
            "progress whether they succeed or fail. Stop repeating this call. Change your approach: use a different "
            "tool, change the arguments, or explain in text what you are trying to achieve.");
  for (std::uint32_t count : {8u, 9u, 1000u}) {
    const auto stop = identical_call_ladder_action(count, "grep");
    const auto* s = std::get_if<IdenticalCallLadderAction::Stop>(&stop.value);
    ASSERT_TRUE(s) << count;
    EXPECT_EQ(s->error.display(),
              "provider error no_progress: no-progress: repeated identical tool calls \u2014 'grep' was called with "
              "the same arguments " +
                  std::to_string(count) +
                  " times in a row across consecutive tool batches (succeeding and failing); the model is not making "
                  "progress");
  }
}

TEST(TurnPolicy, NoProgressStops) {
  EXPECT_EQ(identical_failure_stop("ls", 3).display(),
            "provider error no_progress: no-progress: tool 'ls' failed with identical arguments in 3 consecutive tool "
            "batches");
  EXPECT_EQ(validation_failure_stop("file_edit", 3).display(),
            "provider error no_progress: no-progress: tool 'file_edit' failed input validation in 3 consecutive tool "
            "batches; the model cannot produce valid input for this tool");
  EXPECT_EQ(batch_exclusion_stop("ask_user_question", 3).display(),
            "provider error no_progress: no-progress: tool 'ask_user_question' rejected 3 consecutive times because "
            "it was batched with other tool calls; this tool must be issued by itself");
}

TEST(TurnPolicy, Nudges) {
  const auto failures = reminder_of(consecutive_tool_failure_nudge("shell_exec", 3));
  EXPECT_EQ(failures.slug, "consecutive_tool_failures");
  EXPECT_EQ(failures.display_name, "Consecutive Tool Failures");
  EXPECT_EQ(failures.body,
            "The tool 'shell_exec' has failed in 3 consecutive batches. Acknowledge the last error text before "
            "proceeding, change your approach before the next call, and never claim success for a tool call that "
            "errored.");
  EXPECT_EQ(failures.reason, core::SystemReminderReason(
                                 core::KnownSystemReminderReason::ConsecutiveToolFailures{"shell_exec", 3}));

  struct Row {
    std::optional<core::FailureReason> reason;
    std::string shown;
  };
  using F = core::FailureReason;
  const Row rows[] = {
      {std::nullopt, "None"},
      {F{F::EmptySummary{}}, "Some(EmptySummary)"},
      {F{F::NoModelFits{}}, "Some(NoModelFits)"},
      {F{F::ProviderError{"bad \"gateway\"\n"}}, "Some(ProviderError { detail: \"bad \\\"gateway\\\"\\n\" })"},
      {F{F::InternalError{"x"}}, "Some(InternalError { detail: \"x\" })"},
      {F{F::RateLimited{30}}, "Some(RateLimited { retry_after_seconds: Some(30) })"},
      {F{F::RateLimited{std::nullopt}}, "Some(RateLimited { retry_after_seconds: None })"},
  };
  for (const auto& row : rows) {
    const auto escalation = reminder_of(compaction_failure_escalation_message(2, row.reason));
    EXPECT_EQ(escalation.body, "Automatic context compaction has failed 2 consecutive times (" + row.shown +
                                   "). Use `/compact` to retry manually, rewind to an earlier point, or use `/clear` "
                                   "to start with a fresh context before continuing.");
    EXPECT_EQ(escalation.slug, "compaction_escalation");
    EXPECT_EQ(escalation.display_name, "Repeated Compaction Failures");
  }
}

TEST(TurnPolicy, ClassifierRecheck) {
  EXPECT_TRUE(classifier_unsure_should_recheck("tool_flow", 0));
  EXPECT_TRUE(classifier_unsure_should_recheck("tool_flow", 1));
  EXPECT_FALSE(classifier_unsure_should_recheck("tool_flow", 2));
  EXPECT_FALSE(classifier_unsure_should_recheck("tool_flow", 255));
  EXPECT_FALSE(classifier_unsure_should_recheck("shell_exec", 0));
}

struct StandaloneRunner {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  TurnRunner runner;
  StandaloneRunner() {
    runner.entry.clock = clock;
    runner.model.model.provider = "p0";
    runner.identity.prompt_id = core::PromptId::new_v7();
    runner.health.provider_cooldowns = std::make_shared<provider_health::ProviderCooldowns>(clock);
    runner.health.backoff_projection = std::make_shared<rt::Locked<provider_health::ActiveBackoffProjection>>();
  }
};

TEST(TurnPolicy, CooldownFromRateLimit) {
  StandaloneRunner s;
  const auto& cooldowns = *s.runner.health.provider_cooldowns;
  auto limited = [](std::optional<std::int64_t> hint) {
    return core::ProviderError{core::ProviderError::RateLimited{hint}};
  };
  record_provider_cooldown_from_error(s.runner, limited(std::nullopt));
  record_provider_cooldown_from_error(s.runner, core::ProviderError{core::ProviderError::AuthFailed{}});
  EXPECT_FALSE(cooldowns.is_cooling("p0"));
  record_provider_cooldown_from_error(s.runner, limited(0));
  EXPECT_FALSE(cooldowns.is_cooling("p0")) << "retry-after 0 ends now";
  record_provider_cooldown_from_error(s.runner, limited(100000));
  EXPECT_EQ(cooldowns.remaining("p0"), rt::Duration(86400s));
  record_provider_cooldown_from_error(s.runner, limited(10));
  EXPECT_EQ(cooldowns.remaining("p0"), rt::Duration(86400s)) << "a shorter cooldown never shortens one";

  TurnRunner bare;
  record_provider_cooldown_from_error(bare, limited(10));   // no store: nothing to do
  EXPECT_FALSE(provider_cooldowns_handle(bare));
  EXPECT_FALSE(admission_routing_context(bare));
}

TEST(TurnPolicy, BackoffProjection) {
  StandaloneRunner s;
  auto& projection = *s.runner.health.backoff_projection;
  const auto start = s.clock->now();
  {
    auto clearer = backoff_projection_clearer(s.runner);
    publish_backoff_projection(s.runner, 2, 20, 10'000'000'000ull, "rate_limited", std::nullopt);
    const auto entry = projection.get().main;
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->delay_ms, 10'000'000'000ull) << "the entry keeps the caller's delay";
    EXPECT_EQ(entry->deadline, start + std::chrono::milliseconds(4294967295ull));
    EXPECT_EQ(entry->attempt, 2u);
    EXPECT_EQ(entry->prompt_id, s.runner.identity.prompt_id);
  }
  EXPECT_FALSE(projection.get().main) << "the clearer withdraws the wait";

  // A sub-agent's clearer removes only its own entry.
  s.runner.identity.subagent_handle = "sa-1";
  s.runner.tools.job_snapshot_sink = std::make_shared<rt::Locked<JobSnapshotSink>>();
  projection.with([&](provider_health::ActiveBackoffProjection& p) {
    p.main = provider_health::ActiveBackoffEntry{};
    p.subagents["sa-2"] = provider_health::ActiveBackoffEntry{};
  });
  {
    auto clearer = backoff_projection_clearer(s.runner);
    publish_backoff_projection(s.runner, 1, 6, 500, "stream_idle_timeout", "idle");
    EXPECT_TRUE(projection.get().subagents.contains("sa-1"));
    const auto sink = s.runner.tools.job_snapshot_sink->get();
    ASSERT_TRUE(sink.retry_wait);
    EXPECT_EQ(sink.retry_wait->error_summary, "idle");
    EXPECT_EQ(sink.wait_phase, provider_health::StreamPhase::retry_wait);
  }
  const auto after = projection.get();
  EXPECT_FALSE(after.subagents.contains("sa-1"));
  EXPECT_TRUE(after.subagents.contains("sa-2"));
  EXPECT_TRUE(after.main);
  const auto sink = s.runner.tools.job_snapshot_sink->get();
  EXPECT_FALSE(sink.retry_wait);
  EXPECT_EQ(sink.wait_phase, provider_health::StreamPhase::idle);
}

}  // namespace
}  // namespace ow::daemon::turn_runner
