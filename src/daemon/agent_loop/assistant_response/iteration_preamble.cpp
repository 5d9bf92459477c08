#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/digest.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/state/secret_scrub.hpp"
#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"
#include "daemon/agent_loop/assistant_response/response_support.hpp"
#include "daemon/agent_loop/request/request_assembly.hpp"
#include "daemon/agent_loop/request/request_reminders.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/safe_points/tool_deltas.hpp"
#include "daemon/agent_loop/stream_consumer/stream_errors.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"

namespace ow::daemon::agent_loop::iteration_preamble {
namespace {

using namespace response_support;
using turn_runner::TurnRunner;

constexpr std::string_view kIterationPreambleTarget = "ostrawind_daemon::agent_loop::iteration_preamble";
constexpr std::string_view kEvent = "pre_model_turn";

std::string active_facet(const TurnRunner& runner) {
  if (!runner.session.app) return {};
  return runner.session.app->session.active_facet.get();
}

// Appends the message, announces it, and adds it to the request this iteration assembled, so
// that the model sees it in this iteration's request; the error of a failed append under `label`.
rt::Task<std::expected<void, TurnError>> append_with_events(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                            core::Message message, std::string label) {
  std::vector<core::Message> emitted;
  auto appended = co_await turn_runner_impl::append_message_with_events(runner, std::move(message), &emitted);
  if (!appended) co_return std::unexpected(turn_runner_impl::reminder_persist_error(label, appended.error()));
  for (auto& m : emitted) {
    if (frame->assembled_request) frame->assembled_request->request.messages.push_back(m);
    co_await request::emit_system_reminder_event(runner, std::move(m));
  }
  co_return std::expected<void, TurnError>{};
}

std::optional<core::PreModelTurnBlockV1> pre_model_turn_block(const hooks::TypedHookRun& result,
                                                              const hook_verdicts::HookOutput& output,
                                                              const core::CredentialInventory& inventory) {
  if (output.outcome != core::HookOutcome::blocked) return std::nullopt;
  core::PreModelTurnBlockV1 block;
  block.hook_name = result.handler;
  block.exit_code = 2;
  const std::string text = output.error_message.value_or(output.block_reason.value_or(""));
  if (!text.empty()) block.detail = core::HookBlockDetailV1::create(core::scrub_text(text, inventory));
  return block;
}

// Step 1. Nothing: go on to the safe point.
rt::Task<std::optional<PhaseResult>> run_hooks(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  std::shared_ptr<hooks::HookDispatcher> dispatcher = hook_verdicts::hook_dispatcher(*runner);
  hooks::DispatchEnv env = hook_verdicts::hook_dispatch_env(*runner);
  boost::json::value input = hook_verdicts::hook_input(kEvent, *runner);
  std::vector<hooks::TypedHookRun> results = co_await dispatcher->dispatch(std::string(kEvent), std::move(input), std::move(env));

  std::shared_ptr<const core::CredentialInventory> inventory;
  for (const auto& result : results) {
    const hook_verdicts::HookOutput output = hook_verdicts::read_hook_output(result);
    if (output.outcome == core::HookOutcome::blocked && (output.error_message || output.block_reason)) {
      inventory = credential_inventory_for_scrubbing(*runner);
      break;
    }
  }
  for (const auto& result : results) {
    const hook_verdicts::HookOutput output = hook_verdicts::read_hook_output(result);
    std::optional<core::PreModelTurnBlockV1> block;
    if (inventory) block = pre_model_turn_block(result, output, *inventory);
    if (block) runner->loop.pending_pre_model_block = *block;
    core::DaemonEvent fired(core::DaemonEvent::HookFired{std::string(kEvent), result.handler, output.outcome,
                                                         output.additional_context, block,
                                                         runner->identity.subagent_handle});
    auto sent = co_await turn_runner_impl::send_event(runner, std::move(fired));
    if (!sent) co_return fail(std::move(sent.error()));
    hook_verdicts::warn_on_hook_error(kEvent, result, output);
  }

  hook_verdicts::BlockingVerdict verdict = hook_verdicts::aggregate_blocking(results);
  switch (verdict.outcome) {
    case core::HookOutcome::error: {
      std::string message = "pre_model_turn hook error: " +
                            verdict.output.error_message.value_or("pre_model_turn hook returned Error");
      co_return co_await end_with_model_error(runner, transport_other(std::move(message)));
    }
    case core::HookOutcome::blocked: {
      // The iteration keeps its count: a hook blocking every iteration spends the budget.
      if (!verdict.output.injection_text) co_return restart();
      auto injected = co_await safe_points::inject_user_message_durably(runner, *verdict.output.injection_text,
                                                                        core::PromptId::new_v7());
      if (!injected) co_return co_await end_with_model_error(runner, transport_other(injected.error()));
      co_return restart();
    }
    case core::HookOutcome::suppressed:
      OW_LOG_WARN(kIterationPreambleTarget,
                  "pre_model_turn hook returned Suppress; treating as Allowed (Suppress has no defined semantics for "
                  "pre_model_turn)",
                  {"output", hook_verdicts::debug_form(verdict.output)});
      break;
    case core::HookOutcome::allowed: break;
  }

  for (const auto& result : results) {
    const hook_verdicts::HookOutput output = hook_verdicts::read_hook_output(result);
    if (!output.additional_context) continue;
    const bool fresh = frame->injected_hook_contexts.emplace(result.handler, base::fnv1a64(*output.additional_context)).second;
    if (!fresh) continue;
    core::Message reminder = system_reminders::build_hook_additional_context_message(
        result.handler, cut_hook_context(*output.additional_context));
    auto appended = co_await append_with_events(runner, frame, std::move(reminder), "hook reminder");
    if (!appended) co_return fail(std::move(appended.error()));
  }
  co_return std::nullopt;
}

// Step 2. Nothing: no prompt took over.
rt::Task<std::optional<PhaseResult>> pass_safe_point(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  auto drained = co_await safe_points::drain_pending_turn_input_at_safe_point(runner);
  if (!drained) co_return fail(std::move(drained.error()));
  if (!*drained) co_return std::nullopt;
  const core::PromptId next = **drained;

  auto recorded = co_await record_terminal_outcome(runner, runner->identity.prompt_id);
  if (!recorded) co_return fail(std::move(recorded.error()));
  turn_runner_impl::publish_stable_usage(*runner);
  auto usage = co_await turn_runner_impl::record_completed_turn_usage(runner);
  if (!usage) co_return fail(std::move(usage.error()));
  co_await safe_points::commit_authority_prompt_transition(runner, next);
  runner->identity.prompt_id = next;
  begin_prompt_scope(*runner);

  frame->empty_responses = 0;
  frame->reasoning_only_responses = 0;
  frame->retry.iteration = 0;
  frame->retry.reasoning_nudges = 0;
  frame->retry.subagent_interrupt_rounds = 0;
  frame->retry.reasoning_final_retry_spent = false;
  frame->retry.reset_flaky_model_containment();
  reset_reasoning_loop_checkpoint(*runner, *frame);
  runner->loop.no_progress = turn_runner::NoProgressTracker{};
  runner->loop.pending_pre_model_block.reset();

  core::DaemonEvent started(core::DaemonEvent::MessageStart{next, runner->identity.subagent_handle});
  auto sent = co_await turn_runner_impl::send_event(runner, std::move(started));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return restart();
}

constexpr std::string_view kCwdDeletedLatch = "builtin.reminders.cwd_deleted.fired";
constexpr std::string_view kPlanReentryLatch = "builtin.reminders.plan_reentry.fired";

// The current directory when it no longer exists and was not reported yet, with the number of
// earlier directories on the stack.
struct DeletedCwd {
  std::filesystem::path path;
  std::uint64_t depth = 0;
};
std::optional<DeletedCwd> unreported_deleted_cwd(const TurnRunner& runner) {
  std::shared_ptr<safe_points::SessionStateSlot> state = safe_points::session_state_of(runner);
  if (!state) return std::nullopt;
  struct Seen {
    DeletedCwd cwd;
    std::optional<std::filesystem::path> reported;
  };
  const Seen seen = state->with([](const core::DurableSessionState& s) {
    Seen out{DeletedCwd{s.cwd.current(), s.cwd.depth()}, std::nullopt};
    if (const rl::Json* fired = safe_points::reminder_latch(s, kCwdDeletedLatch); fired && fired->is_string())
      out.reported = std::filesystem::path(std::string(fired->as_string()));
    return out;
  });
  if (seen.cwd.path.empty()) return std::nullopt;
  std::error_code ec;
  (void)std::filesystem::status(seen.cwd.path, ec);
  if (!ec) return std::nullopt;
  // Compared component by component.
  if (seen.reported && *seen.reported == seen.cwd.path) return std::nullopt;
  return seen.cwd;
}

// Back in plan mode on the first iteration after the latest facet switch entered it from
// elsewhere, with open todos and no latch.
bool plan_reentry_due(const TurnRunner& runner, std::uint64_t n, bool plan_mode, bool keeps_todos) {
  if (n != 1 || !plan_mode || !keeps_todos) return false;
  const bool reentered = runner.emitter.conversation->with([](const auto& history_log) {
    const std::vector<core::Message>& history = history_log.messages();
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (const auto* s = std::get_if<core::Message::FacetSwitch>(&it->value)) return s->from_facet != "plan" && s->to_facet == "plan";
    }
    return false;
  });
  if (!reentered) return false;
  std::shared_ptr<safe_points::SessionStateSlot> state = safe_points::session_state_of(runner);
  if (!state) return false;
  return state->with([](const core::DurableSessionState& s) {
    if (safe_points::reminder_latch(s, kPlanReentryLatch)) return false;
    return std::ranges::any_of(s.todos, [](const auto& entry) {
      const core::Todo& t = entry.second;
      return t.status == core::TodoStatus::pending || t.status == core::TodoStatus::in_progress;
    });
  });
}

// A plan file is active in the session's plan epoch.
bool plan_file_active(const TurnRunner& runner) {
  if (!runner.session.app) return false;
  return runner.session.app->session.plan_epoch.with([](const core::PlanEpoch& epoch) {
    return epoch.phase != core::PlanEpoch::Phase::none && !epoch.path.empty();
  });
}

std::vector<core::TodoSnapshot> todo_list(const TurnRunner& runner) {
  std::shared_ptr<safe_points::SessionStateSlot> state = safe_points::session_state_of(runner);
  if (!state) return {};
  return state->with([](const core::DurableSessionState& s) { return s.todo_snapshots(); });
}

bool exposes(const TurnLoopFrame& frame, std::string_view tool) {
  return frame.exposed_tool_names && std::ranges::find(*frame.exposed_tool_names, tool) != frame.exposed_tool_names->end();
}

}  // namespace

std::string_view reminder_id(BuiltinReminder reminder) {
  switch (reminder) {
    case BuiltinReminder::task_tracking_nudge: return "task-tracking-nudge";
    case BuiltinReminder::conversation_update_nudge: return "conversation-update-nudge";
    case BuiltinReminder::plan_mode_reinforcement: return "plan-mode-reinforcement";
    case BuiltinReminder::plan_verification: return "plan-verification";
    case BuiltinReminder::todo_status_nudge: return "todo-status-nudge";
    case BuiltinReminder::working_directory_deleted: return "working-directory-deleted";
    case BuiltinReminder::plan_reentry_todo_cleanup: return "plan-reentry-todo-cleanup";
  }
  return "";
}

bool CatalogReminderBuilders::enabled(BuiltinReminder reminder) const {
  return system_reminders::reminder_kind_enabled(config_ ? *config_ : system_reminders::unconfigured(),
                                                 reminder_id(reminder));
}

std::optional<core::Message> CatalogReminderBuilders::build(BuiltinReminder reminder, const ReminderInputs& inputs) const {
  const std::string_view prefix = inputs.tool_name_prefix;
  switch (reminder) {
    case BuiltinReminder::task_tracking_nudge: return system_reminders::build_task_tracking_nudge_message(prefix);
    case BuiltinReminder::conversation_update_nudge:
      return system_reminders::build_conversation_update_nudge_message(prefix);
    case BuiltinReminder::plan_mode_reinforcement: return system_reminders::build_plan_mode_reinforcement_message(prefix);
    case BuiltinReminder::plan_verification: return system_reminders::build_plan_verification_message();
    case BuiltinReminder::todo_status_nudge: return system_reminders::build_todo_status_nudge_message(inputs.todos);
    case BuiltinReminder::working_directory_deleted:
      return system_reminders::build_working_directory_deleted_message(inputs.stack_depth, prefix);
    case BuiltinReminder::plan_reentry_todo_cleanup:
      return system_reminders::build_plan_reentry_todo_cleanup_message(prefix);
  }
  return std::nullopt;
}

std::string cut_hook_context(std::string_view text) {
  if (text.size() <= kHookContextLimit) return std::string(text);
  std::string out(text.substr(0, base::floor_char_boundary(text, kHookContextLimit)));
  out += "\n[hook additional_context truncated at ";
  out += std::to_string(kHookContextLimit);
  out += " bytes]";
  return out;
}

void reset_reasoning_loop_checkpoint(TurnRunner& runner, TurnLoopFrame& frame) {
  frame.history_rewind_checkpoint =
      runner.emitter.conversation->with([](const auto& messages) { return messages.size(); });
  frame.reasoning_checkpoint_usage = turn_runner_impl::last_usage_snapshot(runner);
}

rt::Task<std::expected<bool, TurnError>> append_builtin_reminders(std::shared_ptr<TurnRunner> runner,
                                                                  TurnLoopFrame* frame,
                                                                  const BuiltinReminderBuilders* builders) {
  const std::uint64_t n = frame->retry.iteration;
  const bool plan_mode = active_facet(*runner) == "plan";
  ReminderInputs inputs;
  inputs.tool_name_prefix = runner->tools.tool_name_prefix.value_or("");
  bool appended_any = false;
  auto offer = [&](BuiltinReminder which) -> std::optional<core::Message> { return builders->build(which, inputs); };
  // Each due reminder with the latch recorded once it is in history.
  struct Due {
    core::Message message;
    std::optional<core::StateDelta> latch;
  };
  std::vector<Due> due;

  if (builders->enabled(BuiltinReminder::task_tracking_nudge) && n > 0 && n % 8 == 0) {
    if (!runner->loop.task_tools_used && !plan_mode) {
      if (auto m = offer(BuiltinReminder::task_tracking_nudge)) due.push_back({std::move(*m), std::nullopt});
    }
    runner->loop.task_tools_used = false;
  }
  if (builders->enabled(BuiltinReminder::conversation_update_nudge) && n > 0 && n % 5 == 0 &&
      runner->is_main_session()) {
    if (exposes(*frame, "conversation_update") && !runner->loop.conversation_update_used) {
      if (auto m = offer(BuiltinReminder::conversation_update_nudge)) due.push_back({std::move(*m), std::nullopt});
    }
    runner->loop.conversation_update_used = false;
  }
  if (builders->enabled(BuiltinReminder::plan_mode_reinforcement) && n > 0 && n % 8 == 0 && plan_mode) {
    if (auto m = offer(BuiltinReminder::plan_mode_reinforcement)) due.push_back({std::move(*m), std::nullopt});
  }
  if (builders->enabled(BuiltinReminder::plan_verification)) {
    std::uint64_t& countdown = runner->loop.plan_verification_countdown;
    if (countdown > 0) --countdown;
    if (countdown == 0 && turn_runner_impl::last_assistant_has_git_diff_or_status(*runner)) {
      if (plan_file_active(*runner)) {
        if (auto m = offer(BuiltinReminder::plan_verification)) due.push_back({std::move(*m), std::nullopt});
      }
      countdown = 10;
    }
  }
  const bool keeps_todos = runner->session.app ? runner->session.app->services.todo_storage != nullptr
                                               : runner->session.local_todo_storage != nullptr;
  if (builders->enabled(BuiltinReminder::todo_status_nudge) && n > 0 && n % 40 == 0 && keeps_todos) {
    inputs.todos = todo_list(*runner);
    if (auto m = offer(BuiltinReminder::todo_status_nudge)) due.push_back({std::move(*m), std::nullopt});
  }
  if (builders->enabled(BuiltinReminder::working_directory_deleted)) {
    if (std::optional<DeletedCwd> deleted = unreported_deleted_cwd(*runner)) {
      inputs.stack_depth = deleted->depth;
      if (auto m = offer(BuiltinReminder::working_directory_deleted))
        due.push_back(
            {std::move(*m), safe_points::reminder_latch_delta(kCwdDeletedLatch, rl::Json(deleted->path.string()))});
    }
  }
  if (builders->enabled(BuiltinReminder::plan_reentry_todo_cleanup) && plan_reentry_due(*runner, n, plan_mode, keeps_todos)) {
    if (auto m = offer(BuiltinReminder::plan_reentry_todo_cleanup))
      due.push_back({std::move(*m), safe_points::reminder_latch_delta(kPlanReentryLatch, rl::Json(true))});
  }

  for (auto& reminder : due) {
    OW_CO_TRY(std::ignore, co_await append_with_events(runner, frame, std::move(reminder.message), "periodic reminder"));
    appended_any = true;
    if (!reminder.latch) continue;
    std::vector<core::StateDelta> deltas;
    deltas.push_back(std::move(*reminder.latch));
    OW_CO_TRY(auto applied, co_await safe_points::apply_tool_deltas(runner, std::move(deltas)));
    for (auto& extra : applied) {
      OW_CO_TRY(std::ignore, co_await append_with_events(runner, frame, std::move(extra), "periodic reminder"));
    }
  }
  co_return appended_any;
}

rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<TurnRunner> runner,
                                                                    TurnLoopFrame* frame) {
  frame->builtin_reminder_appended = false;
  if (std::optional<PhaseResult> hooked = co_await run_hooks(runner, frame)) co_return std::move(*hooked);
  if (std::optional<PhaseResult> taken = co_await pass_safe_point(runner, frame)) co_return std::move(*taken);
  const CatalogReminderBuilders builders(runner->session.config ? &runner->session.config->config : nullptr);
  auto reminded = co_await append_builtin_reminders(runner, frame, &builders);
  if (!reminded) co_return fail(std::move(reminded.error()));
  frame->builtin_reminder_appended = *reminded;
  co_return go_on();
}

}  // namespace ow::daemon::agent_loop::iteration_preamble
