#include "daemon/agent_loop/tool_batch/tool_batch_steps.hpp"

#include <utility>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/agent_loop/assistant_response/tool_batch.hpp"
#include "daemon/agent_loop/permission_gate/classifier_context.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/agent_loop/safe_points/safe_points.hpp"
#include "daemon/agent_loop/safe_points/tool_deltas.hpp"
#include "daemon/agent_loop/tool_batch/batch_events.hpp"
#include "daemon/agent_loop/tool_batch/batch_guards.hpp"
#include "daemon/agent_loop/tool_batch/terminal_actions.hpp"
#include "daemon/agent_loop/tool_batch/tool_hooks.hpp"
#include "daemon/agent_loop/tool_result_bounds.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/protections/secret_redaction.hpp"
#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/touched_files.hpp"
#include "daemon/tool_registry/tool_metadata.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::tool_batch::driver_detail {
namespace {

using LiveDisplay = rl::Box<core::ToolLiveDisplayContent>;

constexpr std::string_view kResumeTaskSuffix = "\n\nResume your existing task.";

// The plan review reminder follows the session's reminder switches; a runner without the
// session's state asks for none.
bool plan_review_enabled(const TurnRunner& runner) {
  return runner.session.app &&
         system_reminders::plan_review_required_enabled(runner.session.app->models.config.load()->config);
}

// A review can be asked for when a sub-agent definition named "plan-reviewer" exists.
bool plan_reviewer_defined(const TurnRunner& runner) {
  if (!runner.session.app) return false;
  const auto subagents = runner.session.app->services.subagent_registry.load();
  return subagents && subagents->get("plan-reviewer").has_value();
}

std::shared_ptr<core::DeniedAccessCache> denied_access_cache(const TurnRunner& runner) {
  return runner.session.app ? runner.session.app->guards.denied_access_cache : nullptr;
}

// The touched files as they are now, so that what the agent itself changed (a shell command
// editing a file it read) is not reported as a change from outside before the next turn.
rt::Task<std::expected<std::vector<core::Message>, TurnError>> resnapshot_touched_files(
    std::shared_ptr<TurnRunner> runner, std::filesystem::path project_root) {
  using Result = std::expected<std::vector<core::Message>, TurnError>;
  std::shared_ptr<safe_points::SessionStateSlot> state = safe_points::session_state_of(*runner);
  if (!state) co_return Result{};
  std::map<std::string, core::FileObservation> touched =
      state->with([](const core::DurableSessionState& s) { return s.touched_files; });
  if (touched.empty()) co_return Result{};
  auto job = [root = std::move(project_root), touched = std::move(touched), denied = denied_access_cache(*runner)]() mutable {
    return system_reminders::resnapshot_touched_files(root, std::move(touched), denied.get());
  };
  auto handle = rt::spawn_blocking(std::move(job), "touched-file-resnapshot");
  auto joined = co_await handle.join();
  if (!joined) {
    OW_LOG_WARN(kTarget, "touched-file resnapshot spawn_blocking failed; continuing without deltas",
                {"error", joined.error().message});
    co_return Result{};
  }
  if (joined->empty()) co_return Result{};
  co_return co_await safe_points::apply_tool_deltas(runner, std::move(*joined));
}

// The backstop: whatever the call gave back loses the text of the session's secret and fenced
// files and its secret values before anything records it or sends it on. Secret files and
// words are guarded in the modes that guard them; fences in every mode.
rt::Task<core::ToolOutput> withhold_secrets(const TurnRunner& runner, std::filesystem::path project_root,
                                            core::ToolOutput output) {
  protections::RedactionRequest request;
  request.project_dir = base::utf8_lossy(project_root.native());
  if (runner.session.app) {
    request.settings = runner.session.app->models.config.load()->config.permissions;
  } else if (runner.session.config) {
    request.settings = runner.session.config->config.permissions;
  }
  const core::PermissionMonitor monitor = permission_gate::active_permission_monitor(runner);
  request.protect_secrets = protections::monitor_protects_secrets(monitor);
  request.fence = agent_block_checker_of(runner);
  if (!request.protect_secrets && !request.fence) co_return output;
  auto shared = std::make_shared<core::ToolOutput>(std::move(output));
  auto job = [request = std::move(request), shared] {
    if (auto redactor = protections::session_secret_redactor(request)) {
      if (const std::size_t withheld = protections::redact_tool_output(*shared, *redactor); withheld > 0)
        OW_LOG_INFO(kTarget, "secret text withheld from a tool result", {"spans", withheld});
    }
  };
  auto joined = co_await rt::spawn_blocking(std::move(job), "secret-redaction").join();
  if (!joined) {
    // Nothing unscanned goes on: the result is replaced rather than passed through.
    OW_LOG_WARN(kTarget, "secret redaction task failed; withholding the whole tool result");
    co_return core::ToolOutput::error(std::string(protections::kSecretWithheld));
  }
  co_return std::move(*shared);
}

void defer_message(ToolBatchState* state, core::Message message) {
  std::optional<core::DaemonEvent> event = safe_points::message_to_event(message);
  state->deferred.push_back(DeferredBatchItem{{}, std::move(message), std::move(event)});
}

}  // namespace

rt::Task<CallStep> complete_call(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame, ToolBatchState* state,
                                 const BatchScope* batch, const BatchCall* call, tool_run::ToolRunCompleted done,
                                 CallContextParts parts, std::vector<permission_gate::PermissionNotice>* notices_out) {
  const ToolUses& tool_uses = batch->tool_uses;
  const std::shared_ptr<const PostToolReminders>& reminders = batch->reminders;
  const std::shared_ptr<PostToolContextDiscovery>& discovery = batch->discovery;
  const std::shared_ptr<const core::ToolMap>& registry = batch->registry;
  const std::string& prefix = batch->prefix;
  const std::string& session_id = batch->session_id;
  const std::string& handle = batch->handle;
  const std::filesystem::path& project_root = batch->project_root;
  const std::size_t index = call->index;
  const std::string& call_id = call->call_id;
  const std::string& tool_name = call->tool_name;
  const boost::json::value& effective = call->effective;
  const std::shared_ptr<core::Tool>& tool = call->tool;
  const std::filesystem::path& working_dir = call->working_dir;
  std::vector<permission_gate::PermissionNotice>& notices = *notices_out;

  core::ToolOutput output = co_await withhold_secrets(*runner, project_root, std::move(done.output));

  // Bookkeeping.
  const std::optional<core::ReadRecord> read = parts.read_provenance->take();
  std::optional<std::string> write_target;
  if (auto target = parts.write_target->take()) {
    std::string text = target->string();
    if (base::is_valid_utf8(text)) write_target = std::move(text);
  }
  if (runner->is_main_session() && runner->session.app) clear_active_backgroundable_tool(*runner);
  const bool call_failed = output.is_error;
  const bool mutating_failure =
      call_failed && done.tool_started && !done.input_rejected && !(tool && tool->is_read_only());
  turn_runner::ToolBatchOutcome& summary_flags = state->batch_summary[tool_name];
  (call_failed ? summary_flags.failed : summary_flags.succeeded) = true;

  std::optional<LiveDisplay> live_display = resolve_bounded_live_display(output.live_display, output.content);
  std::optional<std::string> summary = result_summary(output.content);

  ExecutedCall executed{call_id, tool_name, effective, output, done.input_rejected, call_failed, tool, summary,
                        live_display};
  if (auto stop = co_await account_no_progress(runner, frame, state, executed)) co_return std::move(*stop);

  {
    core::DaemonEvent event =
        tool_result_event(*runner, call_id, summary, live_display, call_failed, write_target);
    if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(event)); !sent)
      co_return failed(std::move(sent.error()));
  }
  if (call_failed) {
    fire_post_tool_use_failure(*runner, tool_name, call_id, tool_error_message(output), std::nullopt);
  } else {
    fire_post_tool_use(*runner, tool_name, call_id, effective);
  }

  std::vector<core::StateDelta> deltas = std::move(output.deltas);
  if (!call_failed && runner->is_main_session() && runner->session.app && is_file_mutating_tool(tool_name))
    invalidate_file_catalog(*runner);
  if (!call_failed && runner->is_main_session()) {
    std::optional<std::filesystem::path> touched =
        tool_registry::successful_touched_file_for_tool(tool_name, effective, project_root, false);
    if (touched) {
      auto job = [project_root, relative = *touched, denied = denied_access_cache(*runner)] {
        return system_reminders::observe_project_file(project_root, relative, denied.get());
      };
      auto task = rt::spawn_blocking(std::move(job), "touched-file-observation");
      auto seen = co_await task.join();
      if (seen)
        deltas.push_back(core::StateDelta{
            core::StateDelta::FileTouched{system_reminders::pathbuf_to_project_string(*touched), std::move(*seen)}});
    }
  }
  std::vector<core::Message> delta_reminders;
  if (!deltas.empty()) {
    auto applied = co_await safe_points::apply_tool_deltas(runner, std::move(deltas));
    if (!applied) co_return failed(std::move(applied.error()));
    delta_reminders = std::move(*applied);
  }
  const bool plan_tool = tool_name == "write_plan" || tool_name == "edit_plan";
  if (!call_failed && plan_tool) {
    if (std::optional<std::filesystem::path> plan = active_plan_path(*runner)) {
      std::optional<core::Message> carrier;
      const auto* args = effective.if_object();
      auto text_arg = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto* v = args ? args->if_contains(key) : nullptr;
        return v && v->is_string() ? std::optional<std::string_view>(v->as_string()) : std::nullopt;
      };
      if (tool_name == "write_plan") {
        if (auto content = text_arg("content")) carrier = reminders->active_plan_updated(*plan, *content);
      } else if (auto old_text = text_arg("old_string"), new_text = text_arg("new_string"); old_text && new_text) {
        carrier = reminders->active_plan_replacement(*plan, *old_text, *new_text);
      }
      if (carrier) defer_message(state, std::move(*carrier));
    }
  }
  for (core::Message& reminder : delta_reminders) defer_message(state, std::move(reminder));
  if (!call_failed && runner->is_main_session() && read &&
      (tool_name == "file_read" || tool_name == "file_read_hashline")) {
    for (DeferredBatchItem& hint : reminders->lsp_hints(*runner, read->path, working_dir, state->lsp_hints))
      state->deferred.push_back(std::move(hint));
  }
  if (runner->is_main_session()) {
    auto refreshed = co_await resnapshot_touched_files(runner, project_root);
    if (!refreshed) co_return failed(std::move(refreshed.error()));
    for (core::Message& reminder : *refreshed) defer_message(state, std::move(reminder));
  }

  if (tool_name == "progress_update" && (frame->force_progress || frame->progress_reminder_delivered)) {
    if (auto* text = std::get_if<core::ToolResultContent::kText>(&output.content.value)) text->append(kResumeTaskSuffix);
  }
  {
    core::ToolResultContent content = co_await helpers::cap_durable_tool_result_content(
        tool_name, call_id, output.content, runner->identity.sessions_root, runner->identity.session_id);
    state->results.push_back(core::ToolResult{call_id, std::move(content), call_failed, live_display, write_target});
  }
  if (!call_failed && plan_tool && plan_review_enabled(*runner)) {
    if (auto review = reminders->plan_review_required(prefix, registry->contains("subagent") && plan_reviewer_defined(*runner)))
      defer_message(state, std::move(*review));
  }

  std::optional<core::ToolTerminalAction> action = parts.terminal_action->with(
      [](std::optional<core::ToolTerminalAction>& slot) { return std::exchange(slot, std::nullopt); });
  if (action) {
    if (std::holds_alternative<core::ToolTerminalAction::Cancel>(action->v)) {
      const std::size_t before = state->results.size();
      append_cancelled_tool_results(state->results, tool_uses);
      std::vector<core::ToolResult> appended(state->results.begin() + static_cast<std::ptrdiff_t>(before),
                                             state->results.end());
      if (auto sent = co_await emit_results(runner, std::move(appended)); !sent)
        co_return failed(std::move(sent.error()));
      std::vector<core::ToolResult> pending = std::exchange(state->results, {});
      (void)co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
      turn_runner_impl::publish_stable_usage(*runner);
      core::DaemonEvent cancelled(core::DaemonEvent::TurnCancelled{
          runner->identity.prompt_id, core::CancellationReason::user_cancelled, runner->identity.subagent_handle});
      if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(cancelled)); !sent)
        co_return failed(std::move(sent.error()));
      co_return ToolBatchOutcome{ToolBatchOutcome::Stop{true}};
    }
    state->continue_loop = false;
    core::ToolTerminalAction::ContextClearingHandoff handoff =
        std::move(std::get<core::ToolTerminalAction::ContextClearingHandoff>(action->v));
    auto applied = co_await apply_tool_terminal_action(runner, std::move(handoff), std::exchange(state->results, {}));
    if (!applied) co_return failed(std::move(applied.error()));
    turn_runner_impl::publish_usage_from_history(*runner, runner->emitter.conversation->get().messages());
    frame->retry.iteration = 0;
    runner->loop.no_progress = turn_runner::NoProgressTracker{};
    frame->exclusion_refused_tools.clear();
    state->permission_notices = std::move(notices);
    co_return ToolBatchOutcome{ToolBatchOutcome::Continue{}};
  }

  if (tool_name == "progress_update") {
    frame->force_progress = false;
    frame->progress_reminder_delivered = false;
    frame->last_progress_report = frame->retry.iteration;
    OW_LOG_DEBUG(kTarget, "progress_update attempt observed", {"event", "progress_update.observed"},
                 {"session_id", session_id}, {"prompt_id", prompt_text(*runner)}, {"subagent_handle", handle},
                 {"audience", runner->is_main_session() ? "exec" : "subagent"}, {"iteration", frame->retry.iteration},
                 {"is_error", call_failed});
  }
  if (tool_name.starts_with("todo_")) runner->loop.task_tools_used = true;
  if (tool_name == "conversation_update") runner->loop.conversation_update_used = true;

  if (frame->exit_tool_name && tool_name == *frame->exit_tool_name) {
    state->permission_notices = std::move(notices);
    co_return co_await run_exit_tool_procedure(runner, frame, state, executed);
  }
  if (mutating_failure) {
    if (changed(runner->signals.turn_cancel)) co_return co_await end_cancelled(runner, state, tool_uses);
    if (shutting_down(runner->signals.shutdown)) co_return co_await end_shutdown(runner, state, &tool_uses);
    std::vector<core::ToolResult> appended = append_not_executed_tool_results(state->results, tool_uses);
    if (auto sent = co_await emit_results(runner, std::move(appended)); !sent)
      co_return failed(std::move(sent.error()));
    state->permission_notices = std::move(notices);
    co_return ToolBatchOutcome{ToolBatchOutcome::Continue{}};
  }
  if (auto cut = co_await check_context_budget(runner, frame, state, index, tool_uses)) {
    state->permission_notices = std::move(notices);
    co_return std::move(*cut);
  }
  if (auto found = co_await discovery->discover_post_tool_context(runner, tool_name, effective, call_failed, read,
                                                                  registry, &state->deferred);
      !found) {
    state->permission_notices = std::move(notices);
    co_return failed(std::move(found.error()));
  }
  co_return CallStep::Next::next_call;
}

}  // namespace ow::daemon::agent_loop::tool_batch::driver_detail
