#include "daemon/agent_loop/tool_batch/tool_batch_steps.hpp"

#include "core/tool/tool_context.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/safe_points/safe_points.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/allowed_paths/session_file_access.hpp"
#include "daemon/facet_registry/plan_writer.hpp"
#include "daemon/jobs/job_registrar.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/session_hooks/session_hooks.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/non_interactive.hpp"
#include "daemon/tools/handoff_plan/coordinator.hpp"
#include "daemon/tools/question_coordinator.hpp"
#include "daemon/turn_runner/facet_switcher_factory.hpp"
#include "daemon/turn_runner/turn_cancel.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::tool_batch::driver_detail {
namespace {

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

}  // namespace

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

std::shared_ptr<core::ToolResultImagePersistence> image_persistence_of(const TurnRunner& runner) {
  if (runner.identity.sessions_root.empty()) return nullptr;
  return std::make_shared<helpers::SessionToolResultImagePersistence>(
      helpers::session_tool_results_dir(runner.identity.sessions_root, runner.identity.session_id));
}

// The session's plan file while a plan is drafted or sealed.
std::optional<std::filesystem::path> active_plan_path(const TurnRunner& runner) {
  if (!runner.session.app) return std::nullopt;
  const core::PlanEpoch epoch = runner.session.app->session.plan_epoch.get();
  if (epoch.phase == core::PlanEpoch::Phase::none || epoch.path.empty()) return std::nullopt;
  return std::filesystem::path(epoch.path);
}

void clear_active_backgroundable_tool(const TurnRunner& runner) {
  runner.session.app->session.active_backgroundable_tool.set(std::nullopt);
}

void invalidate_file_catalog(const TurnRunner& runner) { runner.session.app->services.file_catalog_cache->invalidate(); }

namespace {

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

}  // namespace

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
  context.image_persistence = parts.image_persistence;
  context.tool_use_id = call_id;
  context.prompt_id = prompt_text(runner);
  context.subagent_handle = runner.identity.subagent_handle;
  context.tool_name_prefix = runner.tools.tool_name_prefix.value_or("");
  context.is_subagent = !runner.is_main_session();
  context.in_active_turn = true;
  context.autonomous_continuation = autonomous_continuation_of(runner);
  if (app) context.human_presence = app->safety.human_presence;
  if (const std::shared_ptr<state::AppState> session = turn_runner::session_app_state(runner))
    context.non_interactive = state::session_non_interactive(*session);
  // One writer per call over the session's epoch, allowed paths and write lock. The epoch is
  // the main session's, so a sub-agent gets none.
  if (app && runner.is_main_session() && !runner.identity.sessions_root.empty()) {
    context.plan_writer = std::make_shared<facet_registry::PlanWriterImpl>(facet_registry::PlanWriterParts{
        runner.identity.sessions_root, runner.identity.session_id, std::nullopt,
        std::shared_ptr<rt::Locked<core::PlanEpoch>>(app, &app->session.plan_epoch), allowed_of(runner),
        app->session.plan_write_lock});
  }
  // The question tool is the one that fills the terminal-action slot (an operator's cancel).
  if (app && runner.emitter.event_sender && runner.signals.shutdown && runner.signals.turn_cancel) {
    tools::QuestionCoordinatorParts question{*runner.emitter.event_sender,
                                             runner.emitter.sync_authority,
                                             session_hooks::app_state_interrogative_hook_context(*app),
                                             app->permission_state.interrogatives,
                                             *runner.signals.shutdown,
                                             *runner.signals.turn_cancel,
                                             parts.terminal_action,
                                             runner.identity.prompt_id};
    context.ask_user_question = tools::question_coordinator_for_call(std::move(question));
  }
  // The hand-off runs on the main session's plan, like the writer above.
  if (app && runner.is_main_session() && runner.emitter.event_sender && runner.signals.shutdown) {
    std::optional<rt::watch::Receiver<std::uint64_t>> cancel;
    if (runner.signals.turn_cancel) cancel = *runner.signals.turn_cancel;
    context.plan_handoff = handoff_plan::plan_handoff_coordinator_for_call(handoff_plan::PlanHandoffParts{
        app, *runner.emitter.event_sender, *runner.signals.shutdown, std::move(cancel), parts.terminal_action,
        runner.identity.prompt_id, runner.tools.tool_name_prefix.value_or("")});
  }
  // A switch asked for by this call commits under a reservation of the turn's slot.
  if (app && runner.is_main_session())
    context.facet_switcher = turn_runner::build_facet_switcher(turn_runner::FacetSwitcherRequest{
        app, runner.identity.prompt_id, runner.signals.turn_cancel, turn_runner::FacetSwitcherCaller::tool_call,
        runner.entry.open_turn_span()});
  return context;
}

}  // namespace ow::daemon::agent_loop::tool_batch::driver_detail
