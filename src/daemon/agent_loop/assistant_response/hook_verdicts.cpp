#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"

#include "base/log/log.hpp"
#include <boost/json/serialize.hpp>

#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::hook_verdicts {
namespace {

constexpr std::string_view kHookVerdictsTarget = "ostrawind_daemon::agent_loop::hooks";

std::optional<std::string> string_field(const boost::json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

}  // namespace

HookOutput read_hook_output(const hooks::HookResult& result) {
  HookOutput output;
  if (result.output && result.output->is_object()) {
    const auto& object = result.output->as_object();
    const std::optional<std::string> decision = string_field(object, "decision");
    if (decision == "block") output.outcome = core::HookOutcome::blocked;
    if (decision == "suppress") output.outcome = core::HookOutcome::suppressed;
    if (decision == "error") output.outcome = core::HookOutcome::error;
    output.injection_text = string_field(object, "injection_text");
    output.error_message = string_field(object, "message");
    output.additional_context = string_field(object, "additional_context");
    output.block_reason = string_field(object, "reason");
  }
  if (result.failed) output.outcome = core::HookOutcome::error;
  return output;
}

std::string debug_form(const HookOutput& output) {
  boost::json::object object;
  object["outcome"] = static_cast<int>(output.outcome);
  if (output.injection_text) object["injection_text"] = *output.injection_text;
  if (output.error_message) object["message"] = *output.error_message;
  if (output.additional_context) object["additional_context"] = *output.additional_context;
  return boost::json::serialize(object);
}

BlockingVerdict aggregate_blocking(const std::vector<hooks::HookResult>& results) {
  std::optional<HookOutput> block, suppress;
  for (const auto& result : results) {
    HookOutput output = read_hook_output(result);
    if (output.outcome == core::HookOutcome::error) return {core::HookOutcome::error, std::move(output)};
    if (output.outcome == core::HookOutcome::blocked && !block) block = std::move(output);
    else if (output.outcome == core::HookOutcome::suppressed && !suppress) suppress = std::move(output);
  }
  if (block) return {core::HookOutcome::blocked, std::move(*block)};
  if (suppress) return {core::HookOutcome::suppressed, std::move(*suppress)};
  return {};
}

std::shared_ptr<hooks::HookDispatcher> hook_dispatcher(const turn_runner::TurnRunner& runner) {
  if (runner.session.app) {
    if (auto dispatcher = runner.session.app->services.hook_dispatcher.get()) return dispatcher;
  }
  return hooks::HookDispatcher::empty();
}

hooks::DispatchEnv hook_dispatch_env(const turn_runner::TurnRunner& runner) {
  hooks::DispatchEnv env;
  env.session_id = runner.identity.session_id.as_str();
  env.project_dir = runner.identity.project_dir.string();
  env.project_path = runner.identity.project_dir.string();
  env.agent_cwd = runner.identity.project_dir.string();
  env.bash_path = "bash";
  if (!runner.model.model.name.empty()) env.model_name = runner.model.model.name;
  return env;
}

boost::json::value hook_input(std::string_view event, const turn_runner::TurnRunner& runner) {
  boost::json::object input;
  input["event"] = event;
  input["prompt_id"] = runner.identity.prompt_id.to_string();
  if (runner.identity.subagent_handle) input["subagent_handle"] = *runner.identity.subagent_handle;
  return input;
}

void warn_on_hook_error(std::string_view event, const hooks::HookResult& result, const HookOutput& output) {
  if (output.outcome != core::HookOutcome::error) return;
  OW_LOG_WARN(kHookVerdictsTarget, "hook returned an error", {"event", std::string(event)}, {"hook_name", result.handler},
              {"message", output.error_message.value_or("")});
}

}  // namespace ow::daemon::agent_loop::hook_verdicts
