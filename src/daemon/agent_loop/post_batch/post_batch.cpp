#include "daemon/agent_loop/post_batch/post_batch.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"
#include "daemon/agent_loop/assistant_response/response_support.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/agent_loop/safe_points/tool_deltas.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_runner_impl/budget_admission.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/events.hpp"
#include "daemon/turn_runner/turn_policy.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "daemon/usage/usage_accounting.hpp"

namespace ow::daemon::agent_loop::post_batch {
namespace {

constexpr std::string_view kPostBatchTarget = "ostrawind_daemon::agent_loop::post_batch";
constexpr std::string_view kProgressUpdateTool = "progress_update";
// A provider occupancy this many times the calibrated estimate is judged misreported.
constexpr double kInflatedUsageRatio = 4.0;

using Result = std::expected<void, TurnError>;
using turn_runner::TurnRunner;

class SessionPendingDaemonMessages final : public PendingDaemonMessages {
 public:
  rt::Task<void> drain_pending_daemon_messages(std::shared_ptr<state::AppState> app) override {
    return system_reminders::drain_pending_daemon_messages(std::move(app));
  }
};

std::optional<std::string_view> exit_tool_of(const TurnRunner& runner, const TurnLoopFrame& frame) {
  if (frame.exit_tool_name) return std::string_view(*frame.exit_tool_name);
  if (runner.identity.required_exit_tool) return std::string_view(*runner.identity.required_exit_tool);
  return std::nullopt;
}

struct ThresholdReading {
  bool provider_fired = false;
  bool estimate_fired = false;
  std::uint32_t provider_occupancy = 0;
  std::uint64_t calibrated_estimate = 0;
};

ThresholdReading read_threshold(const TurnRunner& runner, std::uint64_t overhead) {
  ThresholdReading reading;
  const std::optional<usage::UsageSnapshot> usage = turn_runner_impl::last_usage_snapshot(runner);
  const bool input_only = runner.model.input_includes_cache();
  reading.provider_fired = threshold_triggered(usage, runner.effective_context_window(), input_only,
                                               runner.model.model.compaction_threshold.value_or(0.0F));
  reading.estimate_fired = provider_history::estimate_over_threshold(runner, overhead);
  reading.provider_occupancy = usage ? usage::occupancy_tokens(*usage, input_only) : 0;
  const std::uint64_t history = provider_history::cached_estimate_history_tokens(runner);
  const std::uint64_t calibration = provider_history::effective_overhead_calibration(runner, overhead);
  reading.calibrated_estimate = history > std::numeric_limits<std::uint64_t>::max() - calibration
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : history + calibration;
  return reading;
}

bool batch_called(const std::vector<core::ContentBlock::ToolUse>& calls, std::string_view name) {
  return std::ranges::any_of(calls, [&](const core::ContentBlock::ToolUse& call) { return call.name == name; });
}

core::ProviderError local_context_too_large() {
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.phase = core::ProviderErrorPhase::local_pre_send_guard;
  return core::ProviderError{core::ProviderError::ContextTooLarge{std::move(upstream)}};
}

void defer_reminder(tool_batch::ToolBatchState& state, core::Message reminder) {
  tool_batch::DeferredBatchItem item;
  item.event = safe_points::message_to_event(reminder);
  item.message = std::move(reminder);
  state.deferred.push_back(std::move(item));
}

// Steps 4 and 5: the nudges of tools failing batch after batch, then one reminder per distinct
// permission notice.
void defer_batch_reminders(TurnRunner& runner, tool_batch::ToolBatchState& state) {
  if (state.continue_loop) {
    for (const auto& [tool, count] : runner.loop.no_progress.apply_tool_batch_summary(state.batch_summary))
      defer_reminder(state, turn_runner::consecutive_tool_failure_nudge(tool, count));
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const permission_gate::PermissionNotice& notice : state.permission_notices) {
    if (!seen.emplace(notice.tool_name, notice.message).second) continue;
    defer_reminder(state, system_reminders::build_permission_rule_message(notice.tool_name, notice.message));
  }
}

// Step 6: each item's message is durable before its deltas apply and before its event leaves.
rt::Task<Result> process_deferred(std::shared_ptr<TurnRunner> runner, tool_batch::ToolBatchState* state) {
  for (const tool_batch::DeferredBatchItem& item : state->deferred) {
    if (item.message) {
      core::Message message = *item.message;
      auto appended = co_await turn_runner_impl::append_message(runner, std::move(message));
      if (!appended)
        co_return Result(std::unexpect, turn_runner_impl::reminder_persist_error("deferred reminder", appended.error()));
    }
    if (!item.deltas.empty()) {
      std::vector<core::StateDelta> deltas = item.deltas;
      // Reminders the deltas give rise to are dropped here, as at every safe point but the batch's.
      OW_CO_TRY(std::ignore, co_await safe_points::apply_tool_deltas(runner, std::move(deltas)));
    }
    if (item.event) {
      core::DaemonEvent event = *item.event;
      OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
    }
  }
  co_return Result{};
}

}  // namespace

std::shared_ptr<PendingDaemonMessages> session_pending_daemon_messages() {
  static const std::shared_ptr<PendingDaemonMessages> drain = std::make_shared<SessionPendingDaemonMessages>();
  return drain;
}

PostBatchServices PostBatchServices::for_runner(const TurnRunner& runner) {
  PostBatchServices services;
  if (runner.session.app) services.compaction.failures = runner.session.app->session.compaction_failures;
  services.compaction.threshold_latch = runner.entry.threshold_latch;
  // A sub-agent's compacted conversation no longer has the prefix its capture replays.
  if (!runner.is_main_session() && runner.attempt.warm_capture) {
    cache_warming::WarmCaptureContext warm = *runner.attempt.warm_capture;
    services.compaction.warm_after_subagent_compaction = [warm] { warm.forget(); };
  }
  return services;
}

rt::Task<Result> maybe_run_post_batch_subagent_compaction(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                          std::vector<core::ContentBlock::ToolUse> tool_calls,
                                                          CompactionServices services) {
  if (runner->is_main_session() || tool_calls.empty()) co_return Result{};
  if (batch_called(tool_calls, kProgressUpdateTool)) co_return Result{};
  if (auto exit_tool = exit_tool_of(*runner, *frame); exit_tool && batch_called(tool_calls, *exit_tool))
    co_return Result{};

  const ThresholdReading before = read_threshold(*runner, frame->retry.overhead_calibration);
  if (!before.provider_fired && !before.estimate_fired) co_return Result{};
  const double estimate = static_cast<double>(std::max<std::uint64_t>(before.calibrated_estimate, 1));
  if (before.provider_fired && !before.estimate_fired &&
      static_cast<double>(before.provider_occupancy) >= kInflatedUsageRatio * estimate) {
    OW_LOG_WARN(kPostBatchTarget, "suspected inflated provider usage accounting",
                {"provider_occupancy", static_cast<std::uint64_t>(before.provider_occupancy)},
                {"estimate", before.calibrated_estimate}, {"ratio", kInflatedUsageRatio});
    co_return Result{};
  }

  const bool pre_compaction_estimate = before.estimate_fired;
  OW_LOG_INFO(kPostBatchTarget, "post-drain threshold backstop fired — attempting subagent compaction recovery",
              {"provider_fired", before.provider_fired}, {"estimate_fired", before.estimate_fired},
              {"pre_compaction_estimate", pre_compaction_estimate});
  OW_CO_TRY(std::ignore, co_await maybe_run_main_threshold_compaction(runner, frame, std::move(services)));

  const ThresholdReading after = read_threshold(*runner, frame->retry.overhead_calibration);
  const bool still_over = after.estimate_fired || (!pre_compaction_estimate && after.provider_fired);
  OW_LOG_INFO(kPostBatchTarget, "post-drain threshold backstop rechecked after subagent compaction recovery",
              {"provider_fired", before.provider_fired}, {"post_provider_fired", after.provider_fired},
              {"pre_compaction_estimate", pre_compaction_estimate},
              {"post_compaction_estimate", after.estimate_fired}, {"still_over", still_over});
  if (!still_over) co_return Result{};

  core::ProviderError error = local_context_too_large();
  core::DaemonEvent event(
      core::DaemonEvent::ModelError{runner->identity.prompt_id, error, runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  co_return Result(std::unexpect, TurnError::provider(std::move(error)));
}

rt::Task<Result> post_batch(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                            std::vector<core::ContentBlock::ToolUse> tool_calls, tool_batch::ToolBatchState* state) {
  PostBatchServices services = PostBatchServices::for_runner(*runner);
  co_return co_await post_batch(std::move(runner), frame, std::move(tool_calls), state, std::move(services));
}

rt::Task<Result> post_batch(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                            std::vector<core::ContentBlock::ToolUse> tool_calls, tool_batch::ToolBatchState* state,
                            PostBatchServices services) {
  std::vector<core::ToolResult> results = state->results;
  auto flushed = co_await turn_runner_impl::flush_tool_results(runner, std::move(results));
  if (!flushed) {
    TurnError stopped = co_await turn_runner_impl::announce_turn_stop(runner, std::move(flushed.error()));
    co_return Result(std::unexpect, std::move(stopped));
  }

  if (state->continue_loop) {
    turn_runner_impl::admit_budget_wrap_up(*runner, exit_tool_of(*runner, *frame), frame->retry, frame->max_tool_turns,
                                           frame->wrap_up, "post_batch");
  }
  if (state->continue_loop) {
    auto backstop = co_await maybe_run_post_batch_subagent_compaction(runner, frame, tool_calls, services.compaction);
    if (!backstop) co_return backstop;
  }
  defer_batch_reminders(*runner, *state);
  auto processed = co_await process_deferred(runner, state);
  if (!processed) co_return processed;

  // Every tool call of the batch has its result now: what waited for that can be appended.
  if (std::shared_ptr<state::AppState> app = runner->session.app; app && runner->is_main_session()) {
    std::shared_ptr<PendingDaemonMessages> drain = services.daemon_messages;
    co_await drain->drain_pending_daemon_messages(std::move(app));
  }
  iteration_preamble::reset_reasoning_loop_checkpoint(*runner, *frame);
  if (runner->is_main_session()) co_return Result{};
  co_return co_await adopt_subagent_model_group_generation(runner, services.subagent_route);
}

}  // namespace ow::daemon::agent_loop::post_batch
