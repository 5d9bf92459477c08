#include "daemon/subagent_jobs/subagent_tool.hpp"

#include <mutex>

#include "base/log/log.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/jobs/job_reservations.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/session_finalizer/registry_adapters.hpp"
#include "daemon/session_finalizer/session_finalizer.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/subagent_jobs/subagent_hooks.hpp"
#include "daemon/subagent_jobs/subagent_run.hpp"
#include "daemon/subagent_jobs/subagent_tool_steps.hpp"
#include "daemon/subagent_launch/tools_projection.hpp"

namespace ow::daemon::subagent {

namespace {

std::mutex g_fault_mutex;
std::function<bool(std::uint32_t)> g_attach_fault;

bool attach_fault(std::uint32_t ordinal) {
  std::lock_guard lock(g_fault_mutex);
  return g_attach_fault && g_attach_fault(ordinal);
}

}  // namespace

namespace tool_detail {

LaunchSnapshot launch_snapshot(const AppState& app) {
  std::shared_ptr<const core::ToolMap> registry = app.services.tool_registry.load();
  core::ToolMap tools = registry ? *registry : core::ToolMap{};
  for (std::string_view name : kScratchTools) tools.erase(std::string(name));
  const std::shared_ptr<const core::PermissionEvaluator> permissions = permission_evaluator_snapshot(app);
  std::vector<std::string> eligible =
      registry ? eligible_scratch_tools(*registry, {}, {}, permissions.get()) : std::vector<std::string>{};
  for (const std::string& name : eligible)
    if (auto it = registry->find(name); it != registry->end()) tools.insert_or_assign(name, it->second);
  return {std::make_shared<const core::ToolMap>(std::move(tools)), std::move(eligible)};
}

// The completion step every member of the call hands to the job registry.
std::shared_ptr<jobs::SubagentFinalizer> make_finalizer(const SharedState& app) {
  session_finalizer::SubagentLaunchContext context;
  context.sessions_dir = app->identity.sessions_root;
  context.session_id = app->session_id();
  context.history = app->session.session_history;
  context.job_registry = std::make_shared<session_finalizer::RegistryJobView>(app->services.job_registry);
  context.notification_queue = app->resume.notification_queue;
  context.hooks->store(session_subagent_stop_hooks(app));
  if (app->events.sync_authority)
    context.sync = std::make_shared<session_finalizer::AuthoritySyncView>(app->events.sync_authority);
  return std::make_shared<session_finalizer::SubagentFinalizerImpl>(std::move(context));
}

namespace {

bool has_todo_tool(const std::set<std::string>& tools) {
  return std::any_of(tools.begin(), tools.end(), [](const std::string& n) { return listed(kTodoTools, n); });
}

}  // namespace

core::Message spawn_record(const AppState& app, const PreparedSubagentLaunch& prepared, const std::string& handle,
                           base::Timestamp at) {
  const core::ResolvedSelectionV1 active = app.models.active_model.get();
  const core::RequestOptionAssignmentMap assignments =
      app.models.model_request_options.with([](const state::ModelRequestOptionsState& o) { return o.assignments; });
  core::Message::SubagentSpawnV2 spawn;
  spawn.handle = handle;
  spawn.subagent_type = prepared.definition.name;
  spawn.model = prepared.selection.model.name;
  spawn.selection = core::ResolvedSelectionSnapshotV1::from_selection(std::nullopt, active, assignments, {}, false, 0);
  spawn.launch.ordinal = prepared.ordinal;
  spawn.launch.count = prepared.count;
  if (prepared.selection.initial_route) spawn.launch.initial_route = *prepared.selection.initial_route;
  spawn.launch.cwd = prepared.working_directory.string();
  spawn.launch.rendered_task = prepared.rendered_task;
  spawn.launch.rendered_definition = prepared.rendered_definition;
  spawn.emitted_at = at;
  return core::Message{std::move(spawn)};
}

// One member's launch; nothing here waits but the two publications.
rt::Task<std::expected<void, std::string>> launch_prepared_subagent_with_spawn_inner(
    PreparedSubagentLaunch prepared, std::string handle, std::optional<std::string> batch_id,
    jobs::JobReservation* reservation, SharedState app, std::shared_ptr<turn_runner::SubagentRuntimeContext> context,
    std::optional<std::string> parent_prompt_id, base::Timestamp started_at, tools::SharedProgressLedger progress,
    rt::watch::Receiver<bool> job_cancel, std::shared_ptr<rt::Locked<std::deque<std::string>>> inbox) {
  (void)batch_id;
  // 2 and 3. The start and the job list, best effort.
  if (const std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority) {
    // Named: a braced temporary inside a co_await is freed twice by gcc 12.
    core::SyncRecordKindV1 started{core::SyncRecordKindV1::SubagentChanged{handle, "started"}};
    auto changed = co_await authority->append(std::move(started));
    if (!changed)
      OW_LOG_WARN(kTarget, "subagent start committed but sync publication failed", {"error", changed.error().display()});
    const std::uint64_t jobs = app->services.job_registry->snapshots().size();
    core::SyncRecordKindV1 snapshot{core::SyncRecordKindV1::JobsChanged{jobs}};
    auto listed_jobs = co_await authority->append(std::move(snapshot));
    if (!listed_jobs)
      OW_LOG_WARN(kTarget, "job snapshot committed but sync publication failed", {"error", listed_jobs.error().display()});
  } else {
    OW_LOG_WARN(kTarget, "subagent start committed but sync publication failed", {"error", "sync authority stopped"});
    OW_LOG_WARN(kTarget, "job snapshot committed but sync publication failed", {"error", "sync authority stopped"});
  }
  // 4. Its own state, floored at its working directory.
  auto session_state = std::make_shared<rt::Locked<core::DurableSessionState>>(
      core::DurableSessionState::with_cwd_floor(prepared.working_directory));
  // 5. A todo store only when it may use the todo tools.
  std::shared_ptr<services::TodoStorage> todos;
  if (has_todo_tool(prepared.tools.effective_tools))
    todos = std::make_shared<services::TodoStorage>(
        jobs::subagent_todo_dir(app->identity.sessions_root, app->session_id(), handle));
  // 6. Denied names: the definition's.
  const std::set<std::string> denied(prepared.definition.tools_deny.begin(), prepared.definition.tools_deny.end());
  // 7. Its tools.
  std::shared_ptr<core::ToolMap> tools =
      build_subagent_tool_registry(prepared.tool_registry ? *prepared.tool_registry : core::ToolMap{}, prepared, denied,
                                   todos, progress, handle);
  // 8. The task.
  SubagentRunArgs args;
  args.context = context;
  args.session_id = app->session_id();
  args.handle = handle;
  args.subagent_type = prepared.definition.name;
  args.model = prepared.selection.model.model;
  args.reasoning_effort = prepared.selection.model.reasoning_effort;
  args.config = prepared.config ? prepared.config : app->models.config.load();
  args.parent_prompt_id = std::move(parent_prompt_id);
  args.prompt = prepared.rendered_task;
  args.raw_prompt = prepared.raw_task;
  args.template_context = prepared.template_context;
  args.skill_context = prepared.skill_context;
  args.skills = prepared.skills;
  args.skill_access = prepared.tools.skill_access;
  args.scratch_skip = prepared.definition.tools_deny;
  if (prepared.selection.initial_route) {
    auto route = model_routing::RouteStateV1::make(*prepared.selection.initial_route);
    if (route) args.route_state = std::move(*route);
    else
      OW_LOG_WARN(kTarget, "subagent route state could not be built; the sub-agent runs without failover",
                  {"subagent_handle", handle}, {"error", route.error().display()});
  }
  args.job_cancel = std::move(job_cancel);
  args.definition = prepared.definition;
  args.tools = tools;
  for (const auto& [name, tool] : *tools) args.facet_tools.push_back(name);
  args.undefer = prepared.tools.effective_undefer;
  args.template_tools = subagent_facet_tools(prepared.tools);
  if (prepared.seed) {
    args.seed_history = prepared.seed->messages;
  }
  args.chain_reminder = prepared.agents_md_injection;
  if (prepared.agents_loader) args.agents_loader = std::make_shared<const agents_context::AgentsLoader>(*prepared.agents_loader);
  args.started_at = started_at;
  args.session_state = std::move(session_state);
  args.todo_storage = std::move(todos);
  args.parent_inbox = std::move(inbox);
  args.progress_ledger = std::move(progress);
  rt::JoinHandle<core::ToolOutput> task = spawn_subagent_task(std::move(args));
  // 9. Bound to its reservation; a refusal aborts the task.
  if (attach_fault(prepared.ordinal)) {
    task.abort();
    co_return std::unexpected(std::string("failed to attach subagent job"));
  }
  if (!reservation->attach(std::move(task))) co_return std::unexpected(std::string("failed to attach subagent job"));
  co_return std::expected<void, std::string>{};
}

}  // namespace tool_detail

void set_attach_fault_for_testing(std::function<bool(std::uint32_t ordinal)> fault) {
  std::lock_guard lock(g_fault_mutex);
  g_attach_fault = std::move(fault);
}

}  // namespace ow::daemon::subagent
