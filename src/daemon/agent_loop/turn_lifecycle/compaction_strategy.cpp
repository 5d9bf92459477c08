#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"

#include <algorithm>
#include <vector>

#include "base/log/log.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kCompactionStrategyTarget = "ostrawind_daemon::agent_loop::compaction_strategy";

struct ThresholdTest {
  std::optional<usage::UsageSnapshot> usage;
  std::optional<std::uint32_t> context_window;
  float threshold = 0.0F;
  bool provider_fired = false;
  bool estimate_fired = false;
  bool fired() const { return provider_fired || estimate_fired; }
};

float configured_threshold(const turn_runner::TurnRunner& runner) {
  return runner.model.model.compaction_threshold.value_or(0.0F);
}

ThresholdTest run_threshold_test(CompactionAdmissionContext context, std::optional<usage::UsageSnapshot> usage) {
  const turn_runner::TurnRunner& runner = *context.runner;
  ThresholdTest test;
  test.usage = std::move(usage);
  test.context_window = runner.effective_context_window();
  test.threshold = configured_threshold(runner);
  test.provider_fired =
      threshold_triggered(test.usage, test.context_window, runner.model.input_includes_cache(), test.threshold);
  test.estimate_fired = estimate_over_threshold(runner, context.overhead_calibration);
  return test;
}

void log_admission(base::log::Level level, std::string_view message, CompactionAdmissionContext context,
                   const ThresholdTest& test, bool tail_unanswered) {
  if (!base::log::enabled(level, kCompactionStrategyTarget)) return;
  std::vector<base::log::Field> fields;
  fields.emplace_back("iteration", context.iteration);
  if (test.usage) {
    fields.emplace_back("input_tokens", test.usage->input_tokens);
    fields.emplace_back("output_tokens", test.usage->output_tokens);
    if (test.usage->cache_read_input_tokens)
      fields.emplace_back("cache_read_input_tokens", *test.usage->cache_read_input_tokens);
  }
  if (test.context_window) fields.emplace_back("context_window", *test.context_window);
  fields.emplace_back("threshold", static_cast<double>(test.threshold));
  fields.emplace_back("provider_fired", test.provider_fired);
  fields.emplace_back("estimate_fired", test.estimate_fired);
  fields.emplace_back("history_tail_is_unanswered", tail_unanswered);
  fields.emplace_back("fired", test.fired());
  base::log::emit(level, kCompactionStrategyTarget, message, std::span<const base::log::Field>(fields));
}

bool history_tail_is_unanswered(const turn_runner::TurnRunner& runner) {
  return runner.emitter.conversation->with([](const auto& conversation_log) {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    if (conversation.empty()) return false;
    const core::Message& last = conversation.back();
    return std::holds_alternative<core::Message::User>(last.value) ||
           std::holds_alternative<core::Message::ToolResult>(last.value);
  });
}

}  // namespace

bool threshold_triggered(const std::optional<usage::UsageSnapshot>& usage, std::optional<std::uint32_t> context_window,
                         bool input_includes_cache, float threshold) {
  return compaction::policy::threshold_triggered(usage, context_window, input_includes_cache, threshold);
}

bool estimate_over_threshold(const turn_runner::TurnRunner& runner, std::uint64_t overhead_calibration) {
  return provider_history::estimate_over_threshold(runner, overhead_calibration);
}

rt::Task<std::expected<std::optional<ThresholdAdmission>, TurnError>> CompactionStrategy::admission(
    CompactionAdmissionContext, FallbackUsage*) const {
  co_return std::optional<ThresholdAdmission>{};
}

rt::Task<std::expected<void, TurnError>> SessionCompaction::check(CompactionAdmissionContext context,
                                                                  FallbackUsage* fallback) const {
  (void)co_await admission(std::move(context), fallback);
  co_return std::expected<void, TurnError>{};
}

rt::Task<std::expected<std::optional<ThresholdAdmission>, TurnError>> SessionCompaction::admission(
    CompactionAdmissionContext context, FallbackUsage* fallback) const {
  const bool tail_unanswered = history_tail_is_unanswered(*context.runner);
  std::optional<usage::UsageSnapshot> usage = turn_runner_impl::last_usage_snapshot(*context.runner);
  if (!usage) usage = fallback != nullptr ? std::exchange(*fallback, std::nullopt) : std::nullopt;
  const ThresholdTest test = run_threshold_test(context, std::move(usage));
  log_admission(base::log::Level::debug, "threshold admission check", context, test, tail_unanswered);
  if (!test.fired()) co_return std::optional<ThresholdAdmission>{};
  log_admission(base::log::Level::info, "threshold compaction admitted", context, test, tail_unanswered);
  co_return std::optional<ThresholdAdmission>{ThresholdAdmission{test.provider_fired, test.estimate_fired}};
}

rt::Task<std::expected<void, TurnError>> FailClosedCompaction::check(CompactionAdmissionContext context,
                                                                     FallbackUsage* fallback) const {
  std::optional<usage::UsageSnapshot> usage = turn_runner_impl::last_usage_snapshot(*context.runner);
  if (!usage && fallback != nullptr) usage = *fallback;
  if (!run_threshold_test(context, std::move(usage)).fired()) co_return std::expected<void, TurnError>{};
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.phase = core::ProviderErrorPhase::local_pre_send_guard;
  core::ProviderError error{core::ProviderError::ContextTooLarge{std::move(upstream)}};
  const turn_runner::TurnRunner& runner = *context.runner;
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner.identity.prompt_id, error, runner.identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(context.runner, std::move(event));
  co_return std::unexpected(TurnError::provider(std::move(error)));
}

}  // namespace ow::daemon::agent_loop
