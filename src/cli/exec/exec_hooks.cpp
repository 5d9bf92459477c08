// The hook events an exec run raises itself: `session_start` once the session exists and
// `pre_user_prompt` before the prompt is recorded. What the hooks add reaches the history as
// system reminders ahead of the prompt; a rejection ends the run.
#include <boost/json/object.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "cli/exec/run_detail.hpp"
#include "daemon/hooks/hook_output.hpp"
#include "daemon/serve/launch_helpers.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::cli::exec::run_detail {
namespace {

namespace hooks = daemon::hooks;

struct HookContext {
  std::string hook_name;
  std::string text;
};

// The non-blank contexts of the allowing outputs (`allow_tag`), joined by an empty line.
std::optional<HookContext> joined_context(const std::vector<hooks::TypedHookRun>& results, std::string_view allow_tag) {
  std::optional<HookContext> out;
  for (const hooks::TypedHookRun& r : results) {
    if (!r.output || !r.output->is_object()) continue;
    const boost::json::object& o = r.output->get_object();
    const boost::json::value* tag = o.if_contains("outcome");
    if (!tag || !tag->is_string() || tag->get_string() != allow_tag) continue;
    auto text = hooks::additional_context(r.event, o);
    if (!text) continue;
    if (!out) out = HookContext{r.handler, std::move(*text)};
    else out->text += "\n\n" + *text;
  }
  return out;
}

core::SystemReminderReason hook_reason(const std::string& name) {
  return core::SystemReminderReason(
      core::KnownSystemReminderReason{core::KnownSystemReminderReason::HookAdditionalContext{name}});
}

std::shared_ptr<hooks::HookDispatcher> dispatcher_of(const AppPtr& app) {
  if (auto d = app->services.hook_dispatcher.get()) return d;
  return hooks::HookDispatcher::empty();
}

}  // namespace

hooks::DispatchEnv exec_dispatch_env(const AppPtr& app) {
  hooks::DispatchEnv env;
  env.env = app->session.shell_env.with([](const core::SessionShellEnv& e) { return e.env_vars; });
  env.facet_name = app->session.active_facet.get();
  env.model_name = app->models.active_model.get().model;
  app->session.session_state.with([&](const core::DurableSessionState& s) {
    env.goal_active = s.goal && s.goal->lifecycle == core::GoalLifecycleKnown::active;
    if (s.cwd.depth() > 0) env.agent_cwd = s.cwd.current().string();
  });
  env.session_id = app->session_id().as_str();
  env.project_dir = app->identity.session_context.project_dir.string();
  env.project_path = env.project_dir;
  if (env.agent_cwd.empty()) env.agent_cwd = env.project_dir;
  env.bash_path = daemon::resolved_process_bash_path().string();
  env.non_interactive = true;
  return env;
}

rt::Task<std::expected<bool, ExecError>> run_exec_session_start_hooks(AppPtr app) {
  std::shared_ptr<hooks::HookDispatcher> dispatcher = dispatcher_of(app);
  boost::json::value input = boost::json::object{{"session_id", std::string(app->session_id().as_str())}};
  std::string event = "session_start";
  auto results = co_await dispatcher->dispatch(std::move(event), std::move(input), exec_dispatch_env(app));
  const bool ran = !results.empty();
  auto context = joined_context(results, "allow");
  if (!context) co_return ran;
  OW_CO_TRY(std::ignore, co_await append_exec_reminder(app, "session-start:" + context->hook_name, "Session-start hook context",
                                                context->text, hook_reason(context->hook_name)));
  co_return ran;
}

rt::Task<std::expected<std::optional<std::string>, ExecError>> run_exec_pre_user_prompt_hooks(AppPtr app,
                                                                                               core::PromptId prompt,
                                                                                               std::string text) {
  std::shared_ptr<hooks::HookDispatcher> dispatcher = dispatcher_of(app);
  boost::json::value input = boost::json::object{{"prompt_id", prompt.to_string()}, {"prompt", std::move(text)}};
  std::string event = "pre_user_prompt";
  auto results = co_await dispatcher->dispatch(std::move(event), std::move(input), exec_dispatch_env(app));
  for (const hooks::TypedHookRun& r : results) {
    if (!r.output || !r.output->is_object()) continue;
    const boost::json::object& o = r.output->get_object();
    if (hooks::hook_outcome(r.event, o) == core::HookOutcome::blocked)
      co_return std::optional<std::string>(hooks::rejection_reason(o).value_or("blocked"));
  }
  if (auto context = joined_context(results, "accept")) {
    OW_CO_TRY(std::ignore, co_await append_exec_reminder(app, "pre-user-prompt:" + context->hook_name + ":" + prompt.to_string(),
                                                  "Pre-user-prompt hook context", context->text,
                                                  hook_reason(context->hook_name)));
  }
  co_return std::optional<std::string>{};
}

}  // namespace ow::cli::exec::run_detail
