#include "daemon/agent_loop/tool_batch/tool_batch_driver.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/assistant_response/tool_batch.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/permission_gate/permission_gate.hpp"
#include "daemon/agent_loop/permission_gate/tool_path_classification.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/agent_loop/safe_points/safe_points.hpp"
#include "daemon/agent_loop/safe_points/tool_deltas.hpp"
#include "daemon/agent_loop/tool_batch/batch_events.hpp"
#include "daemon/agent_loop/tool_batch/batch_guards.hpp"
#include "daemon/agent_loop/tool_batch/external_paths.hpp"
#include "daemon/agent_loop/tool_batch/terminal_actions.hpp"
#include "daemon/agent_loop/tool_batch/tool_hooks.hpp"
#include "daemon/agent_loop/tool_result_bounds.hpp"
#include "daemon/agent_loop/tool_run/tool_execution.hpp"
#include "daemon/agent_loop/tool_run/tool_settlement.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/allowed_paths/session_file_access.hpp"
#include "daemon/jobs/job_registrar.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/shell_env/startup_capture.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/tool_metadata.hpp"
#include "daemon/tools/grep.hpp"
#include "daemon/tools/question_coordinator.hpp"
#include "daemon/turn_runner/turn_cancel.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

using turn_runner::TurnRunner;
using ToolUses = std::vector<core::ContentBlock::ToolUse>;
using LiveDisplay = rl::Box<core::ToolLiveDisplayContent>;

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::tool_execution";
constexpr std::string_view kNeitherPlannedText =
    "internal tool batch planning error: tool call was neither executable nor rejected before execution";
constexpr std::string_view kResumeTaskSuffix = "\n\nResume your existing task.";

ToolBatchOutcome failed(TurnError error) { return ToolBatchOutcome{ToolBatchOutcome::Failed{std::move(error)}}; }
ToolBatchOutcome ended(TurnResult result) { return ToolBatchOutcome{ToolBatchOutcome::TurnEnded{std::move(result)}}; }

bool changed(const std::optional<rt::watch::Receiver<std::uint64_t>>& watch) {
  return watch && probe_watch(*watch) == WatchState::changed;
}
// A shutdown sender that is gone counts as a shutdown.
bool shutting_down(const std::optional<rt::watch::Receiver<bool>>& watch) {
  return watch && probe_watch(*watch) != WatchState::unchanged;
}

std::string prompt_text(const TurnRunner& runner) { return runner.identity.prompt_id.to_string(); }

// The deltas a raced completion carries, applied as every call's are.
class SafePointDeltaApplier final : public tool_run::ToolDeltaApplier {
 public:
  rt::Task<std::expected<std::vector<core::Message>, TurnError>> apply_tool_deltas(
      std::shared_ptr<TurnRunner> runner, std::vector<core::StateDelta> deltas) override {
    return safe_points::apply_tool_deltas(std::move(runner), std::move(deltas));
  }
};

tool_run::ToolRunServices* services_of(TurnLoopFrame* frame) {
  if (!frame->tool_run_services) {
    frame->tool_run_services = std::make_shared<tool_run::ToolRunServices>();
    frame->tool_run_services->deltas = std::make_shared<SafePointDeltaApplier>();
  }
  return frame->tool_run_services.get();
}

std::shared_ptr<const core::ToolMap> registry_of(const TurnRunner& runner) { return turn_runner::runner_tool_map(runner); }

std::shared_ptr<core::Tool> find_tool(const core::ToolMap& registry, const std::string& name) {
  auto found = registry.find(name);
  return found == registry.end() ? nullptr : found->second;
}

// The registry one call runs against: a grep call gets the gate's protection filter bound to its
// tool, so secret files and lines never reach the model.
std::shared_ptr<const core::ToolMap> with_grep_filter(std::shared_ptr<const core::ToolMap> registry,
                                                      const std::string& tool_name,
                                                      std::optional<protections::GrepFilter> filter) {
  if (!filter) return registry;
  auto found = registry->find(tool_name);
  if (found == registry->end()) return registry;
  const auto* grep = dynamic_cast<const tools::GrepTool*>(found->second.get());
  if (grep == nullptr) return registry;
  auto bound = std::make_shared<core::ToolMap>(*registry);
  bound->insert_or_assign(tool_name, grep->bound_to(std::make_shared<const protections::GrepFilter>(std::move(*filter))));
  return bound;
}

core::DurableSessionState session_state_of(const TurnRunner& runner) {
  if (runner.session.session_state) return runner.session.session_state->get();
  if (runner.session.app) return runner.session.app->session.session_state.get();
  return {};
}

core::SessionShellEnv shell_env_of(const TurnRunner& runner) {
  if (runner.session.shell_env) return runner.session.shell_env->get();
  if (runner.session.app) return runner.session.app->session.shell_env.get();
  return {};
}

std::filesystem::path project_root_of(const TurnRunner& runner) {
  if (!runner.identity.project_dir.empty()) return runner.identity.project_dir;
  if (runner.session.app) return runner.session.app->identity.session_context.project_dir;
  return {};
}

std::filesystem::path current_dir_of(const TurnRunner& runner) {
  const core::DurableSessionState state = session_state_of(runner);
  const std::filesystem::path& current = state.cwd.current();
  return current.empty() ? project_root_of(runner) : current;
}

allowed_paths::SharedAllowedPaths allowed_of(const TurnRunner& runner) {
  if (runner.session.app && runner.session.app->safety.allowed_paths) return runner.session.app->safety.allowed_paths;
  return allowed_paths::make_shared_allowed_paths(project_root_of(runner));
}

std::shared_ptr<protections::LazyAgentBlockChecker> agent_block_checker_of(const TurnRunner& runner) {
  if (runner.session.app) return runner.session.app->guards.agent_block_checker.get();
  return protections::LazyAgentBlockChecker::empty();
}

// The path a refusal names: the first quoted part of its reason.
std::string blocked_path_of(const std::string& reason) {
  const std::size_t open = reason.find('\'');
  if (open == std::string::npos) return {};
  const std::size_t close = reason.find('\'', open + 1);
  return close == std::string::npos ? std::string() : reason.substr(open + 1, close - open - 1);
}

// The existence, length and modification time of a project file, without following a link.
core::FileObservation observe_project_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::FileObservation{};
  core::FileObservation seen;
  seen.exists = true;
  seen.len = static_cast<std::uint64_t>(st.st_size);
  seen.modified_unix_nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return seen;
}

// The session's plan file while a plan is drafted or sealed.
std::optional<std::filesystem::path> active_plan_path(const TurnRunner& runner) {
  if (!runner.session.app) return std::nullopt;
  const core::PlanEpoch epoch = runner.session.app->session.plan_epoch.get();
  if (epoch.phase == core::PlanEpoch::Phase::none || epoch.path.empty()) return std::nullopt;
  return std::filesystem::path(epoch.path);
}

void defer_message(ToolBatchState* state, core::Message message) {
  std::optional<core::DaemonEvent> event = safe_points::message_to_event(message);
  state->deferred.push_back(DeferredBatchItem{{}, std::move(message), std::move(event)});
}

// Cancelled results for every call still without one, announced and flushed; then the
// cancelled turn.
rt::Task<ToolBatchOutcome> end_cancelled(std::shared_ptr<TurnRunner> runner, ToolBatchState* state,
                                         const ToolUses& tool_uses) {
  const std::size_t before = state->results.size();
  append_cancelled_tool_results(state->results, tool_uses);
  std::vector<core::ToolResult> appended(state->results.begin() + static_cast<std::ptrdiff_t>(before),
                                         state->results.end());
  if (auto sent = co_await emit_results(runner, std::move(appended)); !sent) co_return failed(std::move(sent.error()));
  std::vector<core::ToolResult> pending = std::exchange(state->results, {});
  co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
  TurnResult result = co_await user_cancel_result(runner);
  co_return ended(std::move(result));
}

rt::Task<ToolBatchOutcome> end_shutdown(std::shared_ptr<TurnRunner> runner, ToolBatchState* state,
                                        const ToolUses* tool_uses) {
  TurnResult result = co_await tool_run::settle_turn_shutdown(std::move(runner), tool_uses, &state->results);
  state->results.clear();
  co_return ended(std::move(result));
}

// Pushes an error result with `text` and announces it with `text` as its summary.
rt::Task<std::expected<void, TurnError>> refuse(std::shared_ptr<TurnRunner> runner, ToolBatchState* state,
                                                std::string call_id, std::string text) {
  state->results.push_back(
      core::ToolResult{call_id, core::ToolResultContent::text(text), true, std::nullopt, std::nullopt});
  core::DaemonEvent event = tool_result_event(*runner, std::move(call_id), std::move(text), std::nullopt, true, std::nullopt);
  co_return co_await turn_runner_impl::send_event(std::move(runner), std::move(event));
}

struct CallContextParts {
  std::filesystem::path project_root;
  std::filesystem::path working_dir;
  std::optional<allowed_paths::FilesystemAccessDecision> path_decision;
  std::shared_ptr<core::ToolTerminalActionSlot> terminal_action;
  std::shared_ptr<core::WriteTargetSink> write_target;
  std::shared_ptr<core::ReadProvenanceSink> read_provenance;
};

// The session goal keeps the main session going on its own while its next continuation would
// still be sent (an active goal with fuel left): a question then waits for nobody.
bool autonomous_continuation_of(const TurnRunner& runner) {
  const std::shared_ptr<state::AppState>& app = runner.session.app;
  if (!runner.is_main_session() || !app) return false;
  const std::optional<core::CurrentGoal> goal =
      app->session.session_state.with([](const core::DurableSessionState& s) { return s.goal; });
  std::uint64_t limit = safe_points::kDefaultMaxContinuationsPerGoal;
  if (runner.session.config && runner.session.config->config.daemon)
    limit = runner.session.config->config.daemon->goal_driver.max_continuations_per_goal;
  return goal && !turn_runner_impl::text_policy::decline_reason(goal, limit, false);
}

core::ToolContext build_tool_context(const TurnRunner& runner, const std::string& call_id,
                                     const CallContextParts& parts) {
  const std::shared_ptr<state::AppState>& app = runner.session.app;
  std::shared_ptr<core::JobManager> job_manager = app ? app->services.job_manager : nullptr;
  const std::string agent_id = runner.identity.subagent_handle.value_or("main");
  core::ToolContext context(parts.project_root, shell_env_of(runner), std::move(job_manager),
                            std::string(runner.identity.session_id.as_str()), agent_id);
  context.working_dir = parts.working_dir;
  allowed_paths::GrantMode mode = allowed_paths::NoCallGrants{};
  if (parts.path_decision && parts.path_decision->grants)
    mode = allowed_paths::CallGrants{*parts.path_decision->grants};
  context.file_access = std::make_shared<allowed_paths::SessionFileAccess>(
      parts.project_root, parts.working_dir, std::move(mode), allowed_of(runner), nullptr);
  if (runner.signals.turn_cancel)
    context.cancel_signal = std::make_shared<turn_runner::WatchTurnCancelSignal>(*runner.signals.turn_cancel);
  context.agentblock = agent_block_checker_of(runner);
  if (app) {
    context.no_go_dirs = app->safety.no_go_dirs;
    context.denied_access = app->guards.denied_access_cache;
    // `background: true` calls register their job here, owned by this turn's sub-agent if any.
    if (app->services.job_registry)
      context.background_jobs = std::make_shared<jobs::JobRegistryRegistrar>(
          app->services.job_registry, runner.identity.subagent_handle, app->events.event_sender,
          app->events.sync_authority);
  }
  context.write_target = parts.write_target;
  context.read_provenance = parts.read_provenance;
  context.tool_use_id = call_id;
  context.prompt_id = prompt_text(runner);
  context.subagent_handle = runner.identity.subagent_handle;
  context.tool_name_prefix = runner.tools.tool_name_prefix.value_or("");
  context.is_subagent = !runner.is_main_session();
  context.in_active_turn = true;
  context.autonomous_continuation = autonomous_continuation_of(runner);
  if (app) context.human_presence = app->safety.human_presence;
  // The question tool is the one that fills the terminal-action slot (an operator's cancel).
  if (app && runner.emitter.event_sender && runner.signals.shutdown && runner.signals.turn_cancel) {
    tools::QuestionCoordinatorParts question{*runner.emitter.event_sender,
                                             runner.emitter.sync_authority,
                                             std::nullopt,
                                             app->permission_state.interrogatives,
                                             *runner.signals.shutdown,
                                             *runner.signals.turn_cancel,
                                             parts.terminal_action,
                                             runner.identity.prompt_id};
    context.ask_user_question = tools::question_coordinator_for_call(std::move(question));
  }
  return context;
}

}  // namespace

rt::Task<ToolBatchOutcome> execute_tool_batch_sequentially(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                           ToolBatchInput input, ToolBatchState* state) {
  const ToolUses tool_uses = std::move(input.tool_uses);
  const ToolBatchPlan plan = std::move(input.plan);
  const std::shared_ptr<const PostToolReminders> reminders =
      input.reminders ? input.reminders : declining_post_tool_reminders();
  const std::shared_ptr<PostToolContextDiscovery> discovery =
      input.context_discovery ? input.context_discovery : project_context_discovery();
  const std::shared_ptr<const core::ToolMap> registry = registry_of(*runner);
  tool_run::ToolRunServices* services = services_of(frame);
  const std::string prefix = runner->tools.tool_name_prefix.value_or("");
  const std::string session_id(runner->identity.session_id.as_str());
  const std::string handle = runner->identity.subagent_handle.value_or("");
  const std::filesystem::path project_root = project_root_of(*runner);
  std::vector<permission_gate::PermissionNotice> notices;
  // A name is counted once per batch however many of its calls were refused.
  frame->exclusion_refused_tools.clear();

  for (std::size_t index = 0; index < tool_uses.size(); ++index) {
    const core::ContentBlock::ToolUse& use = tool_uses[index];
    const std::string call_id = use.id;
    const std::string tool_name = use.name;

    if (changed(runner->signals.turn_cancel)) co_return co_await end_cancelled(runner, state, tool_uses);
    if (shutting_down(runner->signals.shutdown)) co_return co_await end_shutdown(runner, state, &tool_uses);

    if (auto refused = plan.rejections.find(call_id); refused != plan.rejections.end()) {
      const std::shared_ptr<core::Tool> tool = find_tool(*registry, tool_name);
      if (tool && tool->requires_exclusive_batch()) {
        std::string display = core::tool_display_name(prefix, tool_name);
        core::ToolResult refusal = refused->second;
        auto stop = co_await record_batch_exclusion(runner, frame, state, tool_name, std::move(display),
                                                    std::move(refusal));
        if (stop) co_return std::move(*stop);
      }
      core::ToolResult result = refused->second;
      std::optional<std::string> summary = result_summary(result.content);
      if (!summary || summary->empty()) summary = std::string("tool call rejected before execution");
      core::DaemonEvent event = tool_result_event(*runner, call_id, std::move(summary), result.live_display,
                                                  result.is_error.value_or(false), result.write_target);
      state->results.push_back(std::move(result));
      if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(event)); !sent)
        co_return failed(std::move(sent.error()));
      continue;
    }
    if (!plan.executable_ids.contains(call_id)) {
      OW_LOG_ERROR(kTarget, "tool batch plan neither executed nor synthesized a result for tool call",
                   {"session_id", session_id}, {"prompt_id", prompt_text(*runner)}, {"subagent_handle", handle},
                   {"call_id", call_id}, {"tool_name", tool_name});
      std::string text(kNeitherPlannedText);
      if (auto sent = co_await refuse(runner, state, call_id, std::move(text)); !sent)
        co_return failed(std::move(sent.error()));
      continue;
    }

    runner->bump_last_activity();
    runner->note_tool_phase();
    {
      core::DaemonEvent announced(core::DaemonEvent::ToolCall{runner->identity.prompt_id, call_id, tool_name,
                                                              use.input, input.raw_history_index,
                                                              runner->identity.subagent_handle});
      if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(announced)); !sent)
        co_return failed(std::move(sent.error()));
    }

    const boost::json::value effective = permission_gate::effective_input_for_tool(tool_name, use.input);
    const std::shared_ptr<core::Tool> tool = find_tool(*registry, tool_name);

    if (tool) {
      std::optional<core::ToolOutput> refusal = co_await tool->preflight(effective, prefix);
      if (refusal) {
        std::optional<std::string> summary = result_summary(refusal->content);
        if (!summary || summary->empty()) summary = std::string("tool preflight rejected the call");
        core::ToolResultContent content = co_await helpers::cap_durable_tool_result_content(
            tool_name, call_id, std::move(refusal->content), runner->identity.sessions_root, runner->identity.session_id);
        state->results.push_back(core::ToolResult{call_id, std::move(content), true, std::nullopt, std::nullopt});
        core::DaemonEvent event = tool_result_event(*runner, call_id, std::move(summary), std::nullopt, true, std::nullopt);
        if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(event)); !sent)
          co_return failed(std::move(sent.error()));
        continue;
      }
    }

    // External paths: canonicalisation touches the disk.
    {
      allowed_paths::AllowedPaths grants = allowed_paths::snapshot_allowed_paths(allowed_of(*runner));
      auto job = [tool_name, effective, project_root, grants = std::move(grants)] {
        return external_path_refusal(tool_name, effective, project_root, grants);
      };
      auto task = rt::spawn_blocking(std::move(job));
      auto joined = co_await task.join();
      std::optional<permission_gate::UnsupportedExternalPath> outside = joined ? std::move(*joined) : std::nullopt;
      if (outside) {
        std::string text = permission_gate::unsupported_external_path_error_text(prefix, tool_name, *outside);
        if (auto sent = co_await refuse(runner, state, call_id, std::move(text)); !sent)
          co_return failed(std::move(sent.error()));
        continue;
      }
    }

    const std::filesystem::path working_dir = current_dir_of(*runner);
    if (tool_name != "file_delete") {
      std::shared_ptr<protections::LazyAgentBlockChecker> checker = agent_block_checker_of(*runner);
      const std::filesystem::path base = tool_name == "patch_edit" ? working_dir : project_root;
      auto job = [tool_name, effective, base, checker] {
        return protections::check_agentblock(tool_name, effective, base, *checker);
      };
      auto task = rt::spawn_blocking(std::move(job));
      auto joined = co_await task.join();
      std::optional<std::string> reason;
      if (!joined) {
        const std::string error = joined.error().message.empty() ? "task was cancelled" : joined.error().message;
        OW_LOG_ERROR(kTarget, "agentblock gate spawn_blocking failed; denying tool call", {"tool_name", tool_name},
                     {"error", error});
        reason = "agentblock check unavailable (blocking task failed): " + error;
      } else {
        reason = std::move(*joined);
      }
      if (reason) {
        const bool unavailable = reason->starts_with("agentblock check unavailable");
        std::string text = unavailable ? fmt::format("tool '{}' unavailable: {}", tool_name, *reason)
                                       : fmt::format("tool '{}' blocked by .agentblock: {}. This file is permanently "
                                                     "blocked from agent access.",
                                                     tool_name, *reason);
        if (auto sent = co_await refuse(runner, state, call_id, std::move(text)); !sent)
          co_return failed(std::move(sent.error()));
        core::DaemonEvent violation(core::DaemonEvent::AgentBlockViolation{
            runner->identity.prompt_id, blocked_path_of(*reason), tool_name, runner->identity.subagent_handle});
        if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(violation)); !sent)
          co_return failed(std::move(sent.error()));
        continue;
      }
    }

    permission_gate::PermissionGateCall gate_call{call_id, tool_name, effective};
    permission_gate::PermissionGateOutcome gate = co_await permission_gate::resolve_permission_and_classifier(
        runner, std::move(gate_call), tool_uses, &state->results, &notices);
    std::optional<allowed_paths::AllowedPathGrantSet> approved;
    std::optional<allowed_paths::FilesystemAccessDecision> path_decision;
    std::optional<protections::GrepFilter> grep_filter;
    if (auto* proceed = std::get_if<permission_gate::PermissionGateOutcome::Proceed>(&gate.v)) {
      approved = std::move(proceed->approved_grants);
      path_decision = std::move(proceed->path_decision);
      grep_filter = std::move(proceed->grep_filter);
    } else if (std::holds_alternative<permission_gate::PermissionGateOutcome::Handled>(gate.v)) {
      continue;
    } else if (auto* end = std::get_if<permission_gate::PermissionGateOutcome::TurnEnded>(&gate.v)) {
      state->results.clear();
      // Without a result the permission wait already finished the turn on shutdown.
      if (end->end.result) co_return ended(std::move(*end->end.result));
      co_return ended(runner->is_main_session() ? turn_succeeded(false) : TurnResult(std::unexpect, TurnError::shutdown()));
    } else {
      co_return failed(std::move(std::get<permission_gate::PermissionGateOutcome::EventError>(gate.v).error));
    }

    auto hook = co_await run_pre_tool_hook(runner, tool_name, call_id, effective);
    if (!hook) co_return failed(std::move(hook.error()));
    if (*hook) {
      const PreToolHookDenial denial = std::move(**hook);
      OW_LOG_WARN(kTarget, "tool call denied by hook", {"event", "tool_call.denied"}, {"session_id", session_id},
                  {"prompt_id", prompt_text(*runner)}, {"subagent_handle", handle}, {"tool_name", tool_name},
                  {"call_id", call_id}, {"blocked_by_hook", denial.hook_name});
      std::string text = "tool blocked by hook: " + denial.reason;
      core::DaemonEvent event = tool_result_event(*runner, call_id, text, std::nullopt, true, std::nullopt);
      if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(event)); !sent)
        co_return failed(std::move(sent.error()));
      fire_post_tool_use_failure(*runner, tool_name, call_id, denial.reason, denial.hook_name);
      state->results.push_back(
          core::ToolResult{call_id, core::ToolResultContent::text(std::move(text)), true, std::nullopt, std::nullopt});
      continue;
    }

    CallContextParts parts{project_root,
                           working_dir,
                           path_decision,
                           core::new_terminal_action_slot(),
                           std::make_shared<core::WriteTargetSink>(),
                           std::make_shared<core::ReadProvenanceSink>()};
    co_await ::ow::daemon::shell_env::await_startup_shell_capture();
    core::ToolContext context = build_tool_context(*runner, call_id, parts);
    tool_run::ToolRunOutcome run = co_await tool_run::run_tool_with_settlement(
        runner, tool_name, call_id, std::move(context), effective,
        with_grep_filter(registry, tool_name, std::move(grep_filter)), &tool_uses, &state->results, services,
        std::move(approved), frame->retry.iteration);
    if (auto* settled = std::get_if<tool_run::ToolRunTurnSettled>(&run.value)) {
      state->results.clear();
      if (!settled->result) co_return failed(std::move(settled->result.error()));
      co_return ended(std::move(settled->result));
    }
    tool_run::ToolRunCompleted done = std::move(std::get<tool_run::ToolRunCompleted>(run.value));
    core::ToolOutput output = std::move(done.output);

    // Bookkeeping.
    const std::optional<core::ReadRecord> read = parts.read_provenance->take();
    std::optional<std::string> write_target;
    if (auto target = parts.write_target->take()) {
      std::string text = target->string();
      if (base::is_valid_utf8(text)) write_target = std::move(text);
    }
    if (runner->is_main_session() && runner->session.app)
      runner->session.app->session.active_backgroundable_tool.set(std::nullopt);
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
      runner->session.app->services.file_catalog_cache->invalidate();
    if (!call_failed && runner->is_main_session()) {
      std::optional<std::filesystem::path> touched =
          tool_registry::successful_touched_file_for_tool(tool_name, effective, project_root, false);
      if (touched) {
        const std::filesystem::path absolute = project_root / *touched;
        auto job = [absolute] { return observe_project_file(absolute); };
        auto task = rt::spawn_blocking(std::move(job));
        auto seen = co_await task.join();
        if (seen)
          deltas.push_back(core::StateDelta{core::StateDelta::FileTouched{touched->generic_string(), std::move(*seen)}});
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
      for (DeferredBatchItem& hint : reminders->lsp_hints(read->path, working_dir, state->lsp_hints))
        state->deferred.push_back(std::move(hint));
    }

    if (tool_name == "progress_update" && (frame->force_progress || frame->progress_reminder_delivered)) {
      if (auto* text = std::get_if<core::ToolResultContent::kText>(&output.content.value)) text->append(kResumeTaskSuffix);
    }
    {
      core::ToolResultContent content = co_await helpers::cap_durable_tool_result_content(
          tool_name, call_id, output.content, runner->identity.sessions_root, runner->identity.session_id);
      state->results.push_back(core::ToolResult{call_id, std::move(content), call_failed, live_display, write_target});
    }
    if (!call_failed && plan_tool) {
      if (auto review = reminders->plan_review_required(prefix, registry->contains("subagent")))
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
        co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
        turn_runner_impl::publish_stable_usage(*runner);
        core::DaemonEvent cancelled(core::DaemonEvent::TurnCancelled{
            runner->identity.prompt_id, core::CancellationReason::user_cancelled, runner->identity.subagent_handle});
        if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(cancelled)); !sent)
          co_return failed(std::move(sent.error()));
        co_return ToolBatchOutcome{ToolBatchOutcome::Stop{true}};
      }
      state->continue_loop = false;
      state->results.clear();
      core::ToolTerminalAction::ContextClearingHandoff handoff =
          std::move(std::get<core::ToolTerminalAction::ContextClearingHandoff>(action->v));
      auto applied = co_await apply_tool_terminal_action(runner, std::move(handoff));
      if (!applied) co_return failed(std::move(applied.error()));
      turn_runner_impl::publish_usage_from_history(*runner, runner->emitter.conversation->get());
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
  }
  state->permission_notices = std::move(notices);
  co_return ToolBatchOutcome{ToolBatchOutcome::Continue{}};
}

}  // namespace ow::daemon::agent_loop::tool_batch
