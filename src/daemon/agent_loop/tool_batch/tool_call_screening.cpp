#include "daemon/agent_loop/tool_batch/tool_batch_steps.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/assistant_response/tool_batch.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/permission_gate/tool_path_classification.hpp"
#include "daemon/agent_loop/tool_batch/batch_events.hpp"
#include "daemon/agent_loop/tool_batch/batch_guards.hpp"
#include "daemon/agent_loop/tool_batch/external_paths.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::tool_batch::driver_detail {
namespace {

constexpr std::string_view kNeitherPlannedText =
    "internal tool batch planning error: tool call was neither executable nor rejected before execution";

std::shared_ptr<core::Tool> find_tool(const core::ToolMap& registry, const std::string& name) {
  auto found = registry.find(name);
  return found == registry.end() ? nullptr : found->second;
}

// The path a refusal names: the first quoted part of its reason.
std::string blocked_path_of(const std::string& reason) {
  const std::size_t open = reason.find('\'');
  if (open == std::string::npos) return {};
  const std::size_t close = reason.find('\'', open + 1);
  return close == std::string::npos ? std::string() : reason.substr(open + 1, close - open - 1);
}

// Pushes an error result with `text` and announces it with `text` as its summary.
rt::Task<std::expected<void, TurnError>> refuse(std::shared_ptr<TurnRunner> runner, ToolBatchState* state,
                                                std::string call_id, std::string text) {
  state->results.push_back(
      core::ToolResult{call_id, core::ToolResultContent::text(text), true, std::nullopt, std::nullopt});
  core::DaemonEvent event = tool_result_event(*runner, std::move(call_id), std::move(text), std::nullopt, true, std::nullopt);
  co_return co_await turn_runner_impl::send_event(std::move(runner), std::move(event));
}

}  // namespace

rt::Task<CallStep> screen_call(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame, ToolBatchState* state,
                               const BatchScope* batch, BatchCall* call) {
  const ToolUses& tool_uses = batch->tool_uses;
  const ToolBatchPlan& plan = batch->plan;
  const std::optional<std::uint64_t>& raw_history_index = batch->raw_history_index;
  const std::shared_ptr<const core::ToolMap>& registry = batch->registry;
  const std::string& prefix = batch->prefix;
  const std::string& session_id = batch->session_id;
  const std::string& handle = batch->handle;
  const std::filesystem::path& project_root = batch->project_root;
  const core::ContentBlock::ToolUse& use = tool_uses[call->index];
  const std::string& call_id = call->call_id;
  const std::string& tool_name = call->tool_name;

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
    co_return CallStep::Next::next_call;
  }
  if (!plan.executable_ids.contains(call_id)) {
    OW_LOG_ERROR(kTarget, "tool batch plan neither executed nor synthesized a result for tool call",
                 {"session_id", session_id}, {"prompt_id", prompt_text(*runner)}, {"subagent_handle", handle},
                 {"call_id", call_id}, {"tool_name", tool_name});
    std::string text(kNeitherPlannedText);
    if (auto sent = co_await refuse(runner, state, call_id, std::move(text)); !sent)
      co_return failed(std::move(sent.error()));
    co_return CallStep::Next::next_call;
  }

  runner->bump_last_activity();
  runner->note_tool_phase();
  {
    core::DaemonEvent announced(core::DaemonEvent::ToolCall{runner->identity.prompt_id, call_id, tool_name,
                                                            use.input, raw_history_index,
                                                            runner->identity.subagent_handle});
    if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(announced)); !sent)
      co_return failed(std::move(sent.error()));
  }

  call->effective = permission_gate::effective_input_for_tool(tool_name, use.input);
  call->tool = find_tool(*registry, tool_name);
  const boost::json::value& effective = call->effective;
  const std::shared_ptr<core::Tool>& tool = call->tool;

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
      co_return CallStep::Next::next_call;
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
      co_return CallStep::Next::next_call;
    }
  }

  call->working_dir = current_dir_of(*runner);
  const std::filesystem::path& working_dir = call->working_dir;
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
      co_return CallStep::Next::next_call;
    }
  }
  co_return CallStep::Next::this_call;
}

}  // namespace ow::daemon::agent_loop::tool_batch::driver_detail
