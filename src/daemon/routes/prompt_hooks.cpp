#include "daemon/routes/prompt_hooks.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kPromptHooksTarget = "ostrawind_daemon::routes::prompt";
using agent_loop::hook_verdicts::HookOutput;

bool blank(const std::string& text) { return core::trim_unicode_whitespace(text).empty(); }

}  // namespace

hooks::DispatchEnv session_hook_dispatch_env(const state::AppState& app) {
  hooks::DispatchEnv env;
  env.session_id = app.session_id().as_str();
  env.project_dir = app.identity.session_context.project_dir.string();
  env.project_path = env.project_dir;
  const auto [cwd, goal_active] = app.session.session_state.with([](const core::DurableSessionState& s) {
    const bool active = s.goal && s.goal->lifecycle == core::GoalLifecycleKnown::active;
    return std::pair<std::optional<std::filesystem::path>, bool>(
        s.cwd.depth() > 0 ? std::optional(s.cwd.current()) : std::nullopt, active);
  });
  env.agent_cwd = cwd ? cwd->string() : env.project_dir;
  env.bash_path = shell_process::resolve_bash_path_from_process_env().string();
  env.facet_name = app.session.active_facet.get();
  env.model_name = app.models.active_model.get().model;
  env.goal_active = goal_active;
  return env;
}

rt::Task<std::vector<hooks::TypedHookRun>> dispatch_notification_hooks(std::shared_ptr<state::AppState> app,
                                                                     core::PromptId prompt_id,
                                                                     std::vector<core::NotificationId> ids) {
  std::shared_ptr<hooks::HookDispatcher> dispatcher = app->services.hook_dispatcher.get();
  if (!dispatcher) dispatcher = hooks::HookDispatcher::empty();
  hooks::DispatchEnv env = session_hook_dispatch_env(*app);
  boost::json::object input;
  input["session_id"] = app->session_id().as_str();
  input["prompt_id"] = prompt_id.to_string();
  input["count"] = ids.size();
  boost::json::array listed;
  for (const core::NotificationId& id : ids) listed.emplace_back(id.to_string());
  input["notification_ids"] = std::move(listed);
  boost::json::value value(std::move(input));
  std::string event = "notification";
  co_return co_await dispatcher->dispatch(std::move(event), std::move(value), std::move(env));
}

std::vector<HookRun> hook_runs(const std::vector<hooks::TypedHookRun>& results) {
  std::vector<HookRun> runs;
  runs.reserve(results.size());
  for (const hooks::TypedHookRun& result : results)
    runs.push_back(HookRun{result.handler, agent_loop::hook_verdicts::read_hook_output(result)});
  return runs;
}

std::optional<std::string> run_context(const HookRun& run) {
  const HookOutput& output = run.output;
  if (output.outcome == core::HookOutcome::allowed && output.additional_context && !blank(*output.additional_context))
    return output.additional_context;
  if (output.outcome == core::HookOutcome::blocked && output.block_reason && !blank(*output.block_reason))
    return output.block_reason;
  return std::nullopt;
}

std::optional<std::string> try_send_event(const dispatch::EventSender& sender, core::DaemonEvent event) {
  auto sent = sender.try_send(std::move(event));
  if (sent) return std::nullopt;
  return std::string(sent.error().is_full() ? "no available capacity" : "channel closed");
}

void emit_hook_fired_events(const dispatch::EventSender& sender, std::string_view event, const std::vector<HookRun>& runs) {
  for (const HookRun& run : runs) {
    core::DaemonEvent fired(core::DaemonEvent::HookFired{std::string(event), run.name, run.output.outcome,
                                                         run_context(run), std::nullopt, std::nullopt});
    if (auto err = try_send_event(sender, std::move(fired)))
      OW_LOG_WARN(kPromptHooksTarget, "dropped HookFired event (mpsc full or closed)", {"err", *err}, {"hook", run.name},
                  {"event_type", std::string(event)});
  }
}

std::optional<AdditionalContext> aggregate_additional_context(const std::vector<HookRun>& runs) {
  std::optional<AdditionalContext> out;
  for (const HookRun& run : runs) {
    const HookOutput& output = run.output;
    if (output.outcome != core::HookOutcome::allowed || !output.additional_context || blank(*output.additional_context))
      continue;
    if (!out) {
      out = AdditionalContext{run.name, *output.additional_context};
    } else {
      out->text += "\n\n" + *output.additional_context;
    }
  }
  return out;
}

std::string rejection_reason(const HookOutput& output) {
  if (output.outcome == core::HookOutcome::blocked && output.block_reason && !blank(*output.block_reason))
    return *output.block_reason;
  return "pre_user_prompt hook blocked prompt";
}

namespace {

// The aggregate, except that a failure does not hide a later `wanted` outcome.
agent_loop::hook_verdicts::BlockingVerdict verdict_past_failures(const std::vector<hooks::TypedHookRun>& results,
                                                                 core::HookOutcome wanted) {
  agent_loop::hook_verdicts::BlockingVerdict verdict = agent_loop::hook_verdicts::aggregate_blocking(results);
  if (verdict.outcome != core::HookOutcome::error) return verdict;
  for (const hooks::TypedHookRun& result : results) {
    HookOutput output = agent_loop::hook_verdicts::read_hook_output(result);
    if (output.outcome == wanted) return {wanted, std::move(output)};
  }
  return verdict;
}

}  // namespace

agent_loop::hook_verdicts::BlockingVerdict pre_user_prompt_verdict(const std::vector<hooks::TypedHookRun>& results) {
  return verdict_past_failures(results, core::HookOutcome::blocked);
}

agent_loop::hook_verdicts::BlockingVerdict notification_verdict(const std::vector<hooks::TypedHookRun>& results) {
  return verdict_past_failures(results, core::HookOutcome::suppressed);
}

}  // namespace ow::daemon::routes
