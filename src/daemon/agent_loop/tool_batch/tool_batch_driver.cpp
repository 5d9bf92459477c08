#include "daemon/agent_loop/tool_batch/agent_compaction_coordinator.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_driver.hpp"

#include "base/log/log.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/permission_gate/permission_gate.hpp"
#include "daemon/agent_loop/safe_points/tool_deltas.hpp"
#include "daemon/agent_loop/tool_batch/batch_events.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_steps.hpp"
#include "daemon/agent_loop/tool_batch/tool_hooks.hpp"
#include "daemon/agent_loop/tool_run/tool_execution.hpp"
#include "daemon/agent_loop/tool_run/tool_settlement.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/shell_env/startup_capture.hpp"
#include "daemon/tools/grep.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::tool_batch {

namespace driver_detail {

CallStep::CallStep(Next next) : v(next) {}
CallStep::CallStep(ToolBatchOutcome outcome) : v(std::move(outcome)) {}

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
  (void)co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
  TurnResult result = co_await user_cancel_result(runner);
  co_return ended(std::move(result));
}

rt::Task<ToolBatchOutcome> end_shutdown(std::shared_ptr<TurnRunner> runner, ToolBatchState* state,
                                        const ToolUses* tool_uses) {
  TurnResult result = co_await tool_run::settle_turn_shutdown(std::move(runner), tool_uses, &state->results);
  state->results.clear();
  co_return ended(std::move(result));
}

}  // namespace driver_detail

using namespace driver_detail;

namespace {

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

}  // namespace

rt::Task<ToolBatchOutcome> execute_tool_batch_sequentially(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                           ToolBatchInput input, ToolBatchState* state) {
  BatchScope batch;
  batch.tool_uses = std::move(input.tool_uses);
  batch.plan = std::move(input.plan);
  batch.raw_history_index = input.raw_history_index;
  batch.reminders = input.reminders ? input.reminders : daemon_post_tool_reminders();
  batch.discovery = input.context_discovery ? input.context_discovery : project_context_discovery();
  batch.registry = registry_of(*runner);
  batch.services = services_of(frame);
  batch.prefix = runner->tools.tool_name_prefix.value_or("");
  batch.session_id = std::string(runner->identity.session_id.as_str());
  batch.handle = runner->identity.subagent_handle.value_or("");
  batch.project_root = project_root_of(*runner);
  batch.image_persistence = image_persistence_of(*runner);
  const ToolUses& tool_uses = batch.tool_uses;
  const std::shared_ptr<const core::ToolMap>& registry = batch.registry;
  tool_run::ToolRunServices* services = batch.services;
  const std::string& session_id = batch.session_id;
  const std::string& handle = batch.handle;
  const std::filesystem::path& project_root = batch.project_root;
  std::vector<permission_gate::PermissionNotice> notices;
  // A name is counted once per batch however many of its calls were refused.
  frame->exclusion_refused_tools.clear();

  for (std::size_t index = 0; index < tool_uses.size(); ++index) {
    BatchCall call;
    call.index = index;
    call.call_id = tool_uses[index].id;
    call.tool_name = tool_uses[index].name;
    CallStep screened = co_await screen_call(runner, frame, state, &batch, &call);
    if (auto* end = std::get_if<ToolBatchOutcome>(&screened.v)) co_return std::move(*end);
    if (std::get<CallStep::Next>(screened.v) == CallStep::Next::next_call) continue;
    const std::string& call_id = call.call_id;
    const std::string& tool_name = call.tool_name;
    const boost::json::value& effective = call.effective;
    const std::filesystem::path& working_dir = call.working_dir;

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
                           std::make_shared<core::ReadProvenanceSink>(),
                           batch.image_persistence};
    co_await ::ow::daemon::shell_env::await_startup_shell_capture();
    core::ToolContext context = build_tool_context(*runner, call_id, parts);
    context.agent_compaction = agent_compaction_coordinator(runner);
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
    CallStep completed =
        co_await complete_call(runner, frame, state, &batch, &call, std::move(done), std::move(parts), &notices);
    if (auto* end = std::get_if<ToolBatchOutcome>(&completed.v)) co_return std::move(*end);
  }
  state->permission_notices = std::move(notices);
  co_return ToolBatchOutcome{ToolBatchOutcome::Continue{}};
}

}  // namespace ow::daemon::agent_loop::tool_batch
