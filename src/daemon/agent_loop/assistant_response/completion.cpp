#include "daemon/agent_loop/assistant_response/completion.hpp"

#include <limits>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"
#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"
#include "daemon/agent_loop/assistant_response/response_support.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/agent_loop/safe_points/safe_points.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::completion {
namespace {

using namespace response_support;
using turn_runner::TurnRunner;

constexpr std::string_view kCompletionTarget = "ostrawind_daemon::agent_loop::completion";

std::string prompt_text(const TurnRunner& runner) { return runner.identity.prompt_id.to_string(); }
std::string handle_text(const TurnRunner& runner) { return runner.identity.subagent_handle.value_or(""); }
std::uint32_t narrow(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

rt::Task<PhaseResult> harness_exhausted(std::shared_ptr<TurnRunner> runner, HarnessExhaustionReason reason) {
  core::DaemonEvent event(
      core::DaemonEvent::HarnessError{runner->identity.prompt_id, reason.display(), runner->identity.subagent_handle});
  auto sent = co_await turn_runner_impl::send_event(runner, std::move(event));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return finish(TurnResult(std::unexpect, TurnError::harness_exhausted(std::move(reason))));
}

// Step 1. None: go on.
rt::Task<std::optional<PhaseResult>> check_subagent_capacity(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  if (runner->is_main_session() || !frame->retry.stream_compaction_tried || frame->wrap_up.wrap_up_spent)
    co_return std::nullopt;
  const float threshold = runner->model.model.compaction_threshold.value_or(0.0f);
  const bool over = threshold_triggered(turn_runner_impl::last_usage_snapshot(*runner), runner->effective_context_window(),
                                        runner->model.input_includes_cache(), threshold) ||
                    estimate_over_threshold(*runner, frame->retry.overhead_calibration);
  if (!over) co_return std::nullopt;
  core::ProviderError error{core::ProviderError::ContextTooLarge{std::nullopt}};
  co_await emit_model_error(runner, error);
  co_return fail(TurnError::provider(std::move(error)));
}

// Step 2. None: go on.
rt::Task<std::optional<PhaseResult>> handle_empty_response(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                           const FinalizedResponse& response) {
  if (response.has_visible_content || response.refusal) co_return std::nullopt;
  if (frame->wrap_up.force_exit_tool && !runner->is_main_session() &&
      !turn_runner_impl::has_substantive_assistant_text(*runner))
    co_return std::nullopt;

  const bool reasoning_only = !runner->is_main_session() && response.reasoning_only;
  std::uint32_t& count = reasoning_only ? frame->reasoning_only_responses : frame->empty_responses;
  const bool has_blocks = response.assistant_message_index.has_value();
  const bool reenter = runner->emitter.conversation->with([&](const auto& history_log) {
    const std::vector<core::Message>& history = history_log.messages();
    return provider_history::empty_response_should_reenter_with_persistence(count, history, has_blocks,
                                                                            kEmptyResponseRetries);
  });
  if (reenter) {
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    auto appended = co_await safe_points::append_safe_point_message(
        runner, turn_runner_impl::text_policy::empty_response_continuation_text(), core::PromptId::new_v7());
    if (!appended) {
      co_return co_await end_with_model_error(
          runner, transport_other("failed to persist empty-response continuation message: " + appended.error().display()));
    }
    OW_LOG_WARN(kCompletionTarget, "provider returned no visible content; re-entering with continuation user message",
                {"event", reasoning_only ? "provider.reasoning_only_response" : "provider.empty_response"},
                {"session_id", runner->identity.session_id.as_str()}, {"prompt_id", prompt_text(*runner)},
                {"subagent_handle", handle_text(*runner)}, {"iteration", frame->retry.iteration},
                {"consecutive", count});
    co_return go_on();
  }
  if (count < kEmptyResponseRetries) co_return std::nullopt;

  if (!runner->is_main_session()) {
    HarnessExhaustionReason reason =
        reasoning_only ? HarnessExhaustionReason{HarnessExhaustionReason::ReasoningOnly{count}}
                       : HarnessExhaustionReason{HarnessExhaustionReason::EmptyResponse{count}};
    co_return co_await harness_exhausted(runner, std::move(reason));
  }
  OW_LOG_WARN(kCompletionTarget, "provider returned no content; giving up after max empty-response retries",
              {"event", "provider.empty_response.giving_up"}, {"session_id", runner->identity.session_id.as_str()},
              {"prompt_id", prompt_text(*runner)}, {"iteration", frame->retry.iteration}, {"consecutive", count});
  auto notification = co_await turn_runner_impl::append_notification_message(
      runner, turn_runner_impl::text_policy::empty_response_give_up_text(), "give-up notification");
  if (!notification) {
    const core::ProviderError* failure = notification.error().provider_error();
    co_return co_await end_with_model_error(runner, failure ? *failure : transport_other("failed to persist give-up notification"));
  }
  auto emitted = co_await turn_runner_impl::emit_notification_message(runner, std::move(*notification));
  if (!emitted) co_return fail(std::move(emitted.error()));
  if (frame->give_up_count < std::numeric_limits<std::uint32_t>::max()) ++frame->give_up_count;
  co_return std::nullopt;
}

// Step 3. None: go on.
rt::Task<std::optional<PhaseResult>> press_progress_and_exit(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                             const FinalizedResponse& response) {
  if (response.refusal) co_return std::nullopt;
  if (frame->force_progress) {
    OW_LOG_WARN(kCompletionTarget, "subagent did not call progress_update after reminder",
                {"event", "subagent.progress_update.reminder_disobeyed"},
                {"session_id", runner->identity.session_id.as_str()}, {"prompt_id", prompt_text(*runner)},
                {"subagent_handle", handle_text(*runner)}, {"iteration", frame->retry.iteration});
    frame->force_progress = false;
    frame->progress_reminder_delivered = false;
    frame->last_progress_report = frame->retry.iteration;
  }
  if (!frame->exit_tool_name) co_return std::nullopt;
  if (!frame->wrap_up.force_exit_tool) {
    frame->wrap_up.force_exit_tool = true;
    co_return go_on();
  }
  const bool forced_iteration_spent = frame->forced_tool_choice && !frame->retry.forced_tool_choice_backstop_used;
  if (!forced_iteration_spent && frame->exit_tool_retries < kExitToolRetries) {
    ++frame->exit_tool_retries;
    OW_LOG_WARN(kCompletionTarget, "model did not call exit_tool after reminder; re-looping",
                {"event", "subagent.exit_tool.disobeyed_retry"}, {"subagent_handle", handle_text(*runner)},
                {"retry", frame->exit_tool_retries}, {"max", kExitToolRetries});
    co_return go_on();
  }
  if (frame->wrap_up.wrap_up_spent) {
    co_return co_await harness_exhausted(
        runner, HarnessExhaustionReason{HarnessExhaustionReason::BudgetWithoutExitTool{narrow(frame->max_tool_turns)}});
  }
  const bool strict_exit = false;   // sub-agent definitions do not carry one yet
  if (!runner->is_main_session() && (!turn_runner_impl::has_substantive_assistant_text(*runner) || strict_exit)) {
    co_return co_await harness_exhausted(
        runner, HarnessExhaustionReason{HarnessExhaustionReason::StructuredExitDisobedience{narrow(frame->exit_tool_retries)}});
  }
  OW_LOG_WARN(kCompletionTarget, "structured subagent did not call exit_tool after forced iteration; completing with text output",
              {"subagent_handle", handle_text(*runner)}, {"exit_disobey_retries", frame->exit_tool_retries});
  auto usage = co_await turn_runner_impl::record_completed_turn_usage(runner);
  if (!usage) co_return fail(std::move(usage.error()));
  co_return finish(completed());
}

// Step 4. None: allowed.
rt::Task<std::optional<PhaseResult>> run_stop_hooks(std::shared_ptr<TurnRunner> runner) {
  std::shared_ptr<hooks::HookDispatcher> dispatcher = hook_verdicts::hook_dispatcher(*runner);
  hooks::DispatchEnv env = hook_verdicts::hook_dispatch_env(*runner);
  boost::json::value input = hook_verdicts::hook_input("stop", *runner);
  std::vector<hooks::TypedHookRun> results = co_await dispatcher->dispatch("stop", std::move(input), std::move(env));
  for (const auto& result : results) {
    const hook_verdicts::HookOutput output = hook_verdicts::read_hook_output(result);
    core::DaemonEvent fired(core::DaemonEvent::HookFired{"stop", result.handler, output.outcome, output.additional_context,
                                                         std::nullopt, runner->identity.subagent_handle});
    auto sent = co_await turn_runner_impl::send_event(runner, std::move(fired));
    if (!sent) co_return fail(std::move(sent.error()));
    hook_verdicts::warn_on_hook_error("stop", result, output);
  }
  hook_verdicts::BlockingVerdict verdict = hook_verdicts::aggregate_blocking(results);
  switch (verdict.outcome) {
    case core::HookOutcome::allowed: break;
    case core::HookOutcome::suppressed:
      OW_LOG_WARN(kCompletionTarget, "stop hook returned Suppress; treating as Allowed (Suppress has no defined semantics for stop)",
                  {"output", hook_verdicts::debug_form(verdict.output)});
      break;
    case core::HookOutcome::blocked: {
      if (!verdict.output.injection_text) co_return go_on();
      auto injected = co_await safe_points::inject_user_message_durably(runner, *verdict.output.injection_text,
                                                                        core::PromptId::new_v7());
      if (!injected) co_return co_await end_with_model_error(runner, transport_other(injected.error()));
      co_return go_on();
    }
    case core::HookOutcome::error:
      co_return co_await end_with_model_error(
          runner, transport_other("stop hook error: " + verdict.output.error_message.value_or("stop hook returned Error")));
  }
  co_return std::nullopt;
}

// Step 7, a prompt taking over: the turn's iteration budget goes on.
rt::Task<PhaseResult> take_over_prompt(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame, core::PromptId next,
                                       bool queued_input) {
  if (next != runner->identity.prompt_id) {
    auto recorded = co_await record_terminal_outcome(runner, runner->identity.prompt_id);
    if (!recorded) co_return fail(std::move(recorded.error()));
    turn_runner_impl::confirm_terminal_for_current_prompt(*runner);
    co_await safe_points::commit_authority_prompt_transition(runner, next);
    runner->identity.prompt_id = next;
    begin_prompt_scope(*runner);
  }
  if (queued_input) {
    frame->empty_responses = 0;
    frame->reasoning_only_responses = 0;
  }
  frame->retry.reasoning_nudges = 0;
  frame->retry.subagent_interrupt_rounds = 0;
  frame->retry.reasoning_final_retry_spent = false;
  frame->retry.reset_flaky_model_containment();
  iteration_preamble::reset_reasoning_loop_checkpoint(*runner, *frame);
  core::DaemonEvent started(core::DaemonEvent::MessageStart{runner->identity.prompt_id, runner->identity.subagent_handle});
  auto sent = co_await turn_runner_impl::send_event(runner, std::move(started));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return go_on();
}

}  // namespace

rt::Task<std::expected<std::optional<CompactionEscalation>, TurnError>> end_of_response_compaction_check(
    std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  using Result = std::expected<std::optional<CompactionEscalation>, TurnError>;
  std::shared_ptr<IterationPhases> phases = runner->session.phases;
  if (!phases) co_return Result{};
  OW_CO_TRY(auto ran, co_await phases->run_end_of_response_compaction(runner, frame));
  if (!ran) co_return Result{};
  co_return Result(CompactionEscalation{std::move(ran->first), std::move(ran->second)});
}

core::Message superseded_compaction_reminder() {
  return system_reminder("queued-reload-compaction-superseded", "Queued Compaction Superseded",
                         "The queued compaction was superseded by the pending daemon reload. It was not run; you may "
                         "re-request compaction after the reload completes.",
                         core::SystemReminderReason::unknown("queued_reload_superseded"));
}

rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                FinalizedResponse* response) {
  if (auto ended = co_await check_subagent_capacity(runner, frame)) co_return std::move(*ended);
  if (auto ended = co_await handle_empty_response(runner, frame, *response)) co_return std::move(*ended);
  if (auto ended = co_await press_progress_and_exit(runner, frame, *response)) co_return std::move(*ended);
  if (auto ended = co_await run_stop_hooks(runner)) co_return std::move(*ended);

  // 5. The end-of-response compaction check.
  auto escalation = co_await end_of_response_compaction_check(runner, frame);
  if (!escalation) co_return fail(std::move(escalation.error()));
  if (*escalation) {
    auto appended = co_await turn_runner_impl::append_message(runner, std::move((*escalation)->reminder));
    if (!appended) co_return fail(turn_runner_impl::reminder_persist_error("compaction escalation", appended.error()));
    auto sent = co_await turn_runner_impl::send_event(runner, std::move((*escalation)->event));
    if (!sent) co_return fail(std::move(sent.error()));
  }

  // 6. Usage.
  turn_runner_impl::publish_completed_history_usage(*runner);
  auto usage = co_await turn_runner_impl::record_completed_turn_usage(runner);
  if (!usage) co_return fail(std::move(usage.error()));
  turn_runner_impl::clear_terminal_confirmation(*runner);

  // 7. The goal safe point.
  std::optional<core::PromptId> drained;
  auto decision = co_await safe_points::apply_pending_goal_control_at_safe_point(runner, frame->give_up_count, &drained);
  if (!decision) co_return fail(std::move(decision.error()));
  switch (*decision) {
    case safe_points::SafePointOutcome::cancelled: co_return finish(co_await user_cancel_result(runner));
    case safe_points::SafePointOutcome::reload_queued: {
      const bool had_pending = runner->entry.agent_compaction->with([](turn_runner::AgentCompactionTurnState& state) {
        return state.clear_request();
      });
      if (had_pending) {
        auto appended = co_await turn_runner_impl::append_message(runner, superseded_compaction_reminder());
        if (!appended)
          co_return fail(turn_runner_impl::reminder_persist_error("queued reload compaction correction", appended.error()));
      }
      turn_runner_impl::confirm_terminal_for_current_prompt(*runner);
      co_return finish(completed());
    }
    case safe_points::SafePointOutcome::input_drained:
      if (drained) co_return co_await take_over_prompt(runner, frame, *drained, true);
      break;
    case safe_points::SafePointOutcome::goal_continues:
      // The goal's continuation goes on under the current prompt.
      co_return co_await take_over_prompt(runner, frame, runner->identity.prompt_id, false);
    case safe_points::SafePointOutcome::settled: break;
  }
  turn_runner_impl::confirm_terminal_for_current_prompt(*runner);
  co_return finish(completed());
}

}  // namespace ow::daemon::agent_loop::completion
