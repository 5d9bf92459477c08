#include "daemon/agent_loop/tool_batch/tool_hooks.hpp"

#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/try.hpp"
#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

// The shared tool-call record: "prompt_id", "tool_name", "call_id", then the event's own members.
boost::json::object base_input(const turn_runner::TurnRunner& runner, const std::string& tool_name,
                               const std::string& call_id) {
  boost::json::object input;
  input["prompt_id"] = runner.identity.prompt_id.to_string();
  input["tool_name"] = tool_name;
  input["call_id"] = call_id;
  return input;
}

}  // namespace

rt::Task<std::expected<std::optional<PreToolHookDenial>, TurnError>> run_pre_tool_hook(
    std::shared_ptr<turn_runner::TurnRunner> runner, std::string tool_name, std::string call_id,
    boost::json::value input) {
  constexpr std::string_view kEvent = "pre_tool_use";
  std::shared_ptr<hooks::HookDispatcher> dispatcher = hook_verdicts::hook_dispatcher(*runner);
  hooks::DispatchEnv env = hook_verdicts::hook_dispatch_env(*runner);
  boost::json::object hook_input = base_input(*runner, tool_name, call_id);
  hook_input["input"] = std::move(input);
  std::string event(kEvent);
  boost::json::value payload(std::move(hook_input));
  std::vector<hooks::TypedHookRun> results = co_await dispatcher->dispatch(std::move(event), std::move(payload), std::move(env));

  std::optional<std::string> named;
  std::optional<PreToolHookDenial> denial;
  for (const hooks::TypedHookRun& result : results) {
    hook_verdicts::HookOutput output = hook_verdicts::read_hook_output(result);
    core::DaemonEvent fired(core::DaemonEvent::HookFired{std::string(kEvent), result.handler, output.outcome,
                                                         output.additional_context, std::nullopt,
                                                         runner->identity.subagent_handle});
    OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(fired)));
    hook_verdicts::warn_on_hook_error(kEvent, result, output);
    if (!named && output.outcome != core::HookOutcome::allowed) named = result.handler;
    if (denial) continue;
    if (output.outcome == core::HookOutcome::blocked) {
      std::string reason = output.block_reason.value_or("");
      denial = PreToolHookDenial{reason.empty() ? std::string("tool blocked by hook") : std::move(reason), ""};
    } else if (output.outcome == core::HookOutcome::error) {
      denial = PreToolHookDenial{
          "pre_tool_use hook error: " + output.error_message.value_or("pre_tool_use hook returned Error"), ""};
    }
  }
  if (denial) denial->hook_name = named.value_or(std::string(kUnknownHookName));
  co_return denial;
}

void fire_post_tool_use(const turn_runner::TurnRunner& runner, const std::string& tool_name, const std::string& call_id,
                        const boost::json::value& input) {
  constexpr std::string_view kEvent = "post_tool_use";
  boost::json::object hook_input = base_input(runner, tool_name, call_id);
  hook_input["input"] = input;
  hook_verdicts::hook_dispatcher(runner)->dispatch_fire_and_forget(kEvent, boost::json::value(std::move(hook_input)),
                                                                   hook_verdicts::hook_dispatch_env(runner));
}

void fire_post_tool_use_failure(const turn_runner::TurnRunner& runner, const std::string& tool_name,
                                const std::string& call_id, const std::string& error,
                                const std::optional<std::string>& blocked_by_hook) {
  constexpr std::string_view kEvent = "post_tool_use_failure";
  boost::json::object hook_input = base_input(runner, tool_name, call_id);
  boost::json::object failure;
  if (blocked_by_hook) {
    failure["kind"] = "hook_denied";
    failure["reason"] = error;
    failure["blocked_by_hook"] = *blocked_by_hook;
  } else {
    failure["kind"] = "execution";
    failure["error_message"] = error;
  }
  hook_input["failure"] = std::move(failure);
  hook_verdicts::hook_dispatcher(runner)->dispatch_fire_and_forget(kEvent, boost::json::value(std::move(hook_input)),
                                                                   hook_verdicts::hook_dispatch_env(runner));
}

}  // namespace ow::daemon::agent_loop::tool_batch
