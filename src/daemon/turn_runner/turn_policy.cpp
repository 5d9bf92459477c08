#include "daemon/turn_runner/turn_policy.hpp"

#include <algorithm>
#include <limits>

#include "base/timestamp.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/time.hpp"
#include "daemon/agent_loop/system_reminders.hpp"

namespace ow::daemon::turn_runner {

namespace {

rt::Clock& runner_clock(const TurnRunner& runner) {
  return runner.entry.clock ? *runner.entry.clock : rt::current_clock();
}

}  // namespace

IdenticalCallLadderAction identical_call_ladder_action(std::uint32_t count, std::string_view tool_name) {
  const std::string tool(tool_name);
  const std::string n = std::to_string(count);
  if (count == kIdenticalCallNudgeAt) {
    return {IdenticalCallLadderAction::Nudge{agent_loop::system_reminder(
        "repeated_identical_tool_calls", "Repeated Identical Tool Calls",
        "You have called '" + tool + "' with the exact same arguments " + n +
            " times in a row, and the calls are not making progress whether they succeed or fail. Stop repeating "
            "this call. Change your approach: use a different tool, change the arguments, or explain in text what "
            "you are trying to achieve.",
        core::SystemReminderReason(core::KnownSystemReminderReason::RepeatedIdenticalToolCalls{count}))}};
  }
  if (count >= kIdenticalCallStopAt) {
    return {IdenticalCallLadderAction::Stop{no_progress_error(
        "no-progress: repeated identical tool calls \u2014 '" + tool + "' was called with the same arguments " + n +
        " times in a row across consecutive tool batches (succeeding and failing); the model is not making progress")}};
  }
  return {IdenticalCallLadderAction::None{}};
}

core::Message consecutive_tool_failure_nudge(std::string_view tool_name, std::uint32_t count) {
  const std::string tool(tool_name);
  return agent_loop::system_reminder("consecutive_tool_failures", "Consecutive Tool Failures",
                          "The tool '" + tool + "' has failed in " + std::to_string(count) +
                              " consecutive batches. Acknowledge the last error text before proceeding, change your "
                              "approach before the next call, and never claim success for a tool call that errored.",
                          core::SystemReminderReason(core::KnownSystemReminderReason::ConsecutiveToolFailures{tool, count}));
}

std::string failure_reason_debug(const std::optional<core::FailureReason>& reason) {
  if (!reason) return "None";
  return "Some(" + compaction::policy::failure_reason_debug(*reason) + ")";
}

core::Message compaction_failure_escalation_message(std::uint32_t count,
                                                    const std::optional<core::FailureReason>& last_reason) {
  return agent_loop::system_reminder("compaction_escalation", "Repeated Compaction Failures",
                          "Automatic context compaction has failed " + std::to_string(count) + " consecutive times (" +
                              failure_reason_debug(last_reason) +
                              "). Use `/compact` to retry manually, rewind to an earlier point, or use `/clear` to "
                              "start with a fresh context before continuing.",
                          core::SystemReminderReason(core::KnownSystemReminderReason::CompactionEscalation{}));
}

bool classifier_unsure_should_recheck(std::string_view tool_name, std::uint8_t rechecks) {
  return tool_name == "tool_flow" && rechecks < 2;
}

core::ProviderError no_progress_error(std::string message) {
  return core::ProviderError{core::ProviderError::Other{std::string(kNoProgressCode), std::move(message)}};
}

core::ProviderError identical_failure_stop(std::string_view tool_name, std::uint32_t count) {
  return no_progress_error("no-progress: tool '" + std::string(tool_name) + "' failed with identical arguments in " +
                           std::to_string(count) + " consecutive tool batches");
}

core::ProviderError validation_failure_stop(std::string_view tool_name, std::uint32_t count) {
  return no_progress_error("no-progress: tool '" + std::string(tool_name) + "' failed input validation in " +
                           std::to_string(count) +
                           " consecutive tool batches; the model cannot produce valid input for this tool");
}

core::ProviderError batch_exclusion_stop(std::string_view tool_name, std::uint32_t count) {
  return no_progress_error("no-progress: tool '" + std::string(tool_name) + "' rejected " + std::to_string(count) +
                           " consecutive times because it was batched with other tool calls; this tool must be "
                           "issued by itself");
}

std::optional<AdmissionRoutingContext> admission_routing_context(const TurnRunner& runner) {
  // Sub-agent contexts carry their own snapshots; until they expose them a sub-agent runner
  // answers like a stand-alone one.
  const auto& app = runner.session.app;
  if (!app) return std::nullopt;
  AdmissionRoutingContext context;
  context.config = app->models.config.load();
  context.routing_catalog = app->models.routing_catalog.load();
  return context;
}

std::shared_ptr<provider_health::ProviderCooldowns> provider_cooldowns_handle(const TurnRunner& runner) {
  return runner.health.provider_cooldowns;
}

void record_provider_cooldown_from_error(const TurnRunner& runner, const core::ProviderError& error) {
  auto cooldowns = provider_cooldowns_handle(runner);
  if (!cooldowns) return;
  const auto* rate_limited = std::get_if<core::ProviderError::RateLimited>(&error.v);
  if (!rate_limited || !rate_limited->retry_after_seconds) return;
  cooldowns->record(runner.model.model.provider, *rate_limited->retry_after_seconds);
}

void publish_backoff_projection(const TurnRunner& runner, std::uint32_t attempt, std::uint32_t max_retries,
                                std::uint64_t delay_ms, std::string error_type,
                                std::optional<std::string> error_summary) {
  core::SnapshotRetryWait wait;
  wait.attempt = attempt;
  wait.max_retries = max_retries;
  wait.delay_ms = delay_ms;
  wait.error_type = error_type;
  wait.error_summary = error_summary.value_or("");
  runner.publish_retry_wait_snapshot(std::move(wait));

  const auto& projection = runner.health.backoff_projection;
  if (!projection) return;
  const auto capped = std::min<std::uint64_t>(delay_ms, std::numeric_limits<std::uint32_t>::max());
  provider_health::ActiveBackoffEntry entry;
  entry.prompt_id = runner.identity.prompt_id;
  entry.error_type = std::move(error_type);
  entry.error_summary = std::move(error_summary);
  entry.attempt = attempt;
  entry.max_retries = max_retries;
  entry.delay_ms = delay_ms;
  entry.deadline = rt::saturating_deadline(runner_clock(runner).now(), std::chrono::milliseconds(capped));
  provider_health::backoff_projection::publish(*projection, runner.identity.subagent_handle, std::move(entry));
}

BackoffProjectionClearer::~BackoffProjectionClearer() {
  if (auto projection = std::move(projection_)) {
    provider_health::backoff_projection::clear(*projection, subagent_handle_);
  }
  if (auto sink = std::move(retry_wait_sink_)) {
    sink->with([](JobSnapshotSink& s) {
      s.retry_wait.reset();
      s.wait_phase = provider_health::StreamPhase::idle;
    });
  }
}

BackoffProjectionClearer backoff_projection_clearer(const TurnRunner& runner) {
  return BackoffProjectionClearer(runner.identity.subagent_handle, runner.health.backoff_projection,
                                  runner.tools.job_snapshot_sink);
}

}  // namespace ow::daemon::turn_runner
