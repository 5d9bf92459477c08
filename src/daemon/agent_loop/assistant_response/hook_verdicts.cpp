#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"

#include "base/log/log.hpp"

#include <boost/json/serialize.hpp>

#include "daemon/hooks/hook_output.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/non_interactive.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"

namespace ow::daemon::agent_loop::hook_verdicts {
namespace {

constexpr std::string_view kHookVerdictsTarget = "ostrawind_daemon::agent_loop::hooks";

}  // namespace

HookOutput read_hook_output(const hooks::TypedHookRun& result) {
  HookOutput output;
  if (result.output && result.output->is_object()) {
    const boost::json::object& object = result.output->get_object();
    const std::string_view event = result.event;
    output.outcome = hooks::hook_outcome(event, object);
    output.additional_context = hooks::additional_context(event, object);
    output.error_message = hooks::error_message(object);
    output.injection_text = hooks::injection_text(object);
    if (event == "pre_tool_use") output.block_reason = hooks::denial_reason(object);
    else if (event == "pre_user_prompt") output.block_reason = hooks::rejection_reason(object);
    else output.block_reason = hooks::suppression_reason(object);
  } else if (result.failed) {
    output.outcome = core::HookOutcome::error;
  }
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

BlockingVerdict aggregate_blocking(const std::vector<hooks::TypedHookRun>& results) {
  for (const auto& result : results) {
    HookOutput output = read_hook_output(result);
    if (output.outcome != core::HookOutcome::allowed) return {output.outcome, std::move(output)};
  }
  return {};
}

std::shared_ptr<hooks::HookDispatcher> hook_dispatcher(const turn_runner::TurnRunner& runner) {
  // The slot is read at every dispatch: an approval or a reload swaps it for the whole session.
  if (const std::shared_ptr<state::AppState> app = turn_runner::session_app_state(runner)) {
    if (auto dispatcher = app->services.hook_dispatcher.get()) return dispatcher;
  }
  return hooks::HookDispatcher::empty();
}

hooks::DispatchEnv subagent_dispatch_env(const state::AppState& app, std::string agent_cwd,
                                         std::optional<std::string> model_name) {
  hooks::DispatchEnv env;
  env.session_id = std::string(app.session_id().as_str());
  env.project_dir = app.identity.session_context.project_dir.string();
  env.project_path = env.project_dir;
  env.agent_cwd = agent_cwd.empty() ? env.project_dir : std::move(agent_cwd);
  env.bash_path = shell_process::resolve_bash_path_from_process_env().string();
  env.facet_name = app.session.active_facet.get();
  env.model_name = std::move(model_name);
  env.env = app.session.shell_env.with([](const core::SessionShellEnv& e) { return e.env_vars; });
  env.non_interactive = state::session_non_interactive(app);
  env.goal_active = app.session.session_state.with(
      [](const core::DurableSessionState& s) { return s.goal.has_value() && !s.goal->terminal_reason.has_value(); });
  return env;
}

namespace {

hooks::DispatchEnv main_session_dispatch_env(const turn_runner::TurnRunner& runner, const state::AppState& app) {
  hooks::DispatchEnv env;
  env.session_id = runner.identity.session_id.as_str();
  env.project_dir = runner.identity.project_dir.string();
  env.project_path = runner.identity.project_dir.string();
  env.agent_cwd = runner.identity.project_dir.string();
  env.bash_path = shell_process::resolve_bash_path_from_process_env().string();
  env.non_interactive = state::session_non_interactive(app);
  if (!runner.model.model.name.empty()) env.model_name = runner.model.model.name;
  const auto [cwd, goal_active] = app.session.session_state.with([](const core::DurableSessionState& s) {
    const bool active = s.goal && s.goal->lifecycle == core::GoalLifecycleKnown::active;
    return std::pair<std::optional<std::filesystem::path>, bool>(
        s.cwd.depth() > 0 ? std::optional(s.cwd.current()) : std::nullopt, active);
  });
  if (cwd) env.agent_cwd = cwd->string();
  env.goal_active = goal_active;
  env.facet_name = app.session.active_facet.get();
  if (env.model_name == std::nullopt) env.model_name = app.models.active_model.get().model;
  return env;
}

// A sub-agent's hooks see its own working directory (the top of its own stack, read under one
// short lock), its own model and its caller's facet; the rest is the parent session's.
hooks::DispatchEnv subagent_runner_dispatch_env(const turn_runner::TurnRunner& runner,
                                                const turn_runner::SubagentRuntimeContext& context) {
  std::string cwd;
  if (runner.session.session_state) {
    cwd = runner.session.session_state->with([](const core::DurableSessionState& s) { return s.cwd.current().string(); });
  }
  std::optional<std::string> model;
  if (!runner.model.model.name.empty()) model = runner.model.model.name;
  hooks::DispatchEnv env = subagent_dispatch_env(*context.app, std::move(cwd), std::move(model));
  env.facet_name = context.caller_facet_name();
  return env;
}

}  // namespace

hooks::DispatchEnv hook_dispatch_env(const turn_runner::TurnRunner& runner) {
  if (runner.session.app) return main_session_dispatch_env(runner, *runner.session.app);
  if (const auto& context = runner.session.subagent_context; context && context->app)
    return subagent_runner_dispatch_env(runner, *context);
  // A runner without any session state (tests): what the runner itself knows.
  hooks::DispatchEnv env;
  env.session_id = runner.identity.session_id.as_str();
  env.project_dir = runner.identity.project_dir.string();
  env.project_path = env.project_dir;
  env.agent_cwd = env.project_dir;
  env.bash_path = shell_process::resolve_bash_path_from_process_env().string();
  if (!runner.model.model.name.empty()) env.model_name = runner.model.model.name;
  return env;
}

boost::json::value hook_input(std::string_view event, const turn_runner::TurnRunner& runner) {
  (void)event;
  boost::json::object input;
  input["prompt_id"] = runner.identity.prompt_id.to_string();
  return input;
}

void warn_on_hook_error(std::string_view event, const hooks::TypedHookRun& result, const HookOutput& output) {
  if (output.outcome != core::HookOutcome::error) return;
  OW_LOG_WARN(kHookVerdictsTarget, "hook returned typed Error", {"event", std::string(event)}, {"hook", result.handler},
              {"message", output.error_message.value_or("<no message>")});
}

}  // namespace ow::daemon::agent_loop::hook_verdicts
