#include "daemon/subagent_jobs/subagent_tool.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/tool_search.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/jobs/job_reservations.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/session_finalizer/registry_adapters.hpp"
#include "daemon/session_finalizer/session_finalizer.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/subagent_exit/exit_tool.hpp"
#include "daemon/subagent_jobs/subagent_hooks.hpp"
#include "daemon/subagent_jobs/subagent_results.hpp"
#include "daemon/subagent_jobs/subagent_run.hpp"
#include "daemon/subagent_launch/launch_preparation.hpp"
#include "daemon/subagent_launch/subagent_input.hpp"
#include "daemon/subagent_launch/tools_projection.hpp"
#include "daemon/tool_registry/subagent_tool_factory.hpp"
#include "daemon/tools/progress_update.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"
#include "daemon/tools/todo_tools.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::subagent {

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::tools::subagent";
constexpr std::string_view kRegistryTarget = "ostrawind_daemon::server::subagent_tool_registry";

constexpr std::array<std::string_view, 6> kScratchTools = {
    "scratch_file_read",          "scratch_file_write",         "scratch_file_edit_search_replace",
    "scratch_file_read_hashline", "scratch_file_edit_hashline", "scratch_patch_edit"};
constexpr std::array<std::string_view, 4> kNeverInherited = {"switch_facet", "tool_search", "subagent",
                                                             "message_subagent"};
constexpr std::array<std::string_view, 5> kTodoTools = {"todo_create", "todo_update", "todo_complete", "todo_delete",
                                                        "todo_list"};
constexpr std::array<std::string_view, 5> kJobTools = {"job_status", "job_result", "job_cancel", "job_block",
                                                       "list_jobs"};

template <class Range>
bool listed(const Range& range, std::string_view name) {
  return std::find(std::begin(range), std::end(range), name) != std::end(range);
}

std::mutex g_fault_mutex;
std::function<bool(std::uint32_t)> g_attach_fault;

bool attach_fault(std::uint32_t ordinal) {
  std::lock_guard lock(g_fault_mutex);
  return g_attach_fault && g_attach_fault(ordinal);
}

using state::AppState;
using SharedState = std::shared_ptr<AppState>;

// The call's launch snapshot: the session's tools with the scratch tools the caller may hand on.
struct LaunchSnapshot {
  std::shared_ptr<const core::ToolMap> tools;
  std::vector<std::string> eligible_scratch;
};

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

}  // namespace

std::shared_ptr<core::ToolMap> build_subagent_tool_registry(const core::ToolMap& parent,
                                                            const PreparedSubagentLaunch& prepared,
                                                            const std::set<std::string>& denied,
                                                            const std::shared_ptr<services::TodoStorage>& todos,
                                                            const tools::SharedProgressLedger& progress,
                                                            const std::string& handle) {
  const std::set<std::string>& allowed = prepared.tools.effective_tools;
  auto map = std::make_shared<core::ToolMap>();
  for (const std::string& name : allowed) {
    if (listed(kNeverInherited, name) || denied.contains(name)) continue;
    if (listed(kTodoTools, name)) {
      if (!todos) continue;
      const todo_store::TodoStorage store(todos->dir());
      std::shared_ptr<core::Tool> tool;
      if (name == "todo_create") tool = std::make_shared<tools::TodoCreateTool>(store);
      else if (name == "todo_update") tool = std::make_shared<tools::TodoUpdateTool>(store);
      else if (name == "todo_complete") tool = std::make_shared<tools::TodoCompleteTool>(store);
      else if (name == "todo_delete") tool = std::make_shared<tools::TodoDeleteTool>(store);
      else tool = std::make_shared<tools::TodoListTool>(store);
      map->insert_or_assign(name, std::move(tool));
      continue;
    }
    auto it = parent.find(name);
    if (it == parent.end() || !it->second || it->second->excluded_from_subagents()) continue;
    map->insert_or_assign(name, it->second);
  }
  for (std::string_view name : kJobTools) {
    const std::string n(name);
    if (!allowed.contains(n) || denied.contains(n)) continue;
    if (auto it = parent.find(n); it != parent.end() && it->second) map->insert_or_assign(n, it->second);
  }
  // The nested `subagent` tool is made by the run, over the sub-agent's own facet.
  if (prepared.definition.allow_subagent_spawn && allowed.contains(std::string(kSubagentToolName)))
    map->insert_or_assign(std::string(kSubagentToolName), nullptr);
  if (prepared.definition.exit_tool_schema && allowed.contains(std::string(kExitToolName)))
    map->insert_or_assign(std::string(kExitToolName), std::make_shared<ExitTool>(*prepared.definition.exit_tool_schema));
  if (allowed.contains("progress_update"))
    map->insert_or_assign("progress_update", std::make_shared<tools::ProgressUpdateTool>(progress, false));
  map->erase("switch_facet");
  // A search over the sub-agent's own tools, for a model that loads tools on demand.
  if (prepared.config && allowed.contains("tool_search") &&
      subagent_supports_tool_search(*prepared.config, prepared.selection.model.model)) {
    const std::vector<std::string> undefer = subagent_facet_undefer(prepared.tools);
    rebuild_subagent_tool_search(*map, subagent_facet_tools(prepared.tools),
                                 std::set<std::string>(undefer.begin(), undefer.end()));
  }
  std::vector<std::string> names;
  for (const auto& [name, tool] : *map) names.push_back(name);
  OW_LOG_INFO(kRegistryTarget, "subagent runtime tool registry built", {"subagent_handle", handle},
              {"subagent_type", prepared.definition.name}, {"tools", fmt::format("{}", fmt::join(names, ","))});
  return map;
}

void rebuild_subagent_tool_search(core::ToolMap& registry, std::vector<std::string> facet_tools,
                                  const std::set<std::string>& undefer) {
  registry.erase("tool_search");
  core::SubagentSearchSource source;
  source.names = std::move(facet_tools);
  std::sort(source.names.begin(), source.names.end());
  source.excluded.assign(undefer.begin(), undefer.end());
  source.registry = registry;   // a slot still waiting for its tool is skipped by the search
  registry.insert_or_assign("tool_search", std::make_shared<core::ToolSearchTool>(std::move(source)));
}

bool reconcile_subagent_scratch_tools(core::ToolMap& tools, std::vector<std::string>& facet_tools,
                                      std::set<std::string>& undefer, const core::ToolMap& session_registry,
                                      const std::vector<std::string>& eligible) {
  if (tools::scratch::registered_scratch_tool_names(tools) == eligible) return false;
  for (std::string_view name : kScratchTools) {
    const std::string n(name);
    tools.erase(n);
    undefer.erase(n);
    std::erase(facet_tools, n);
  }
  for (const std::string& name : eligible) {
    auto it = session_registry.find(name);
    if (it == session_registry.end() || !it->second) continue;
    tools.insert_or_assign(name, it->second);
    facet_tools.push_back(name);
  }
  return true;
}

namespace {

bool has_todo_tool(const std::set<std::string>& tools) {
  return std::any_of(tools.begin(), tools.end(), [](const std::string& n) { return listed(kTodoTools, n); });
}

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
    rt::watch::Receiver<bool> job_cancel) {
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
  rt::JoinHandle<core::ToolOutput> task = spawn_subagent_task(std::move(args));
  // 9. Bound to its reservation; a refusal aborts the task.
  if (attach_fault(prepared.ordinal)) {
    task.abort();
    co_return std::unexpected(std::string("failed to attach subagent job"));
  }
  if (!reservation->attach(std::move(task))) co_return std::unexpected(std::string("failed to attach subagent job"));
  co_return std::expected<void, std::string>{};
}

constexpr std::string_view kCooldownCancelled = "subagent spawn cancelled while waiting for the provider cooldown";
constexpr auto kCooldownSlice = std::chrono::seconds(20);

std::uint64_t whole_millis(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

rt::Task<void> cancelled_of(std::shared_ptr<core::TurnCancelSignal> signal) { co_await signal->wait_cancelled(); }

// Waits out the cooldown in slices of at most 20 s, as long as the cooldowns report time
// left; false when the turn was cancelled meanwhile.
rt::Task<bool> wait_out_cooldown(const core::ToolContext& ctx, SharedState app, std::string provider,
                                 rt::Duration remaining, std::optional<std::string> own_handle) {
  const std::shared_ptr<provider_health::ProviderCooldowns> cooldowns = app->provider_runtime.provider_cooldowns;
  const std::shared_ptr<rt::Clock> clock = cooldowns->clock();
  rt::Instant deadline = rt::saturating_deadline(clock->now(), remaining);
  rt::JoinHandle<void> cancelled = rt::spawn(cancelled_of(ctx.cancel_signal), "subagent cooldown cancel");
  struct AbortOnExit {
    rt::JoinHandle<void>& handle;
    ~AbortOnExit() { handle.abort(); }
  } abort_on_exit{cancelled};
  const dispatch::ScopedEventSender events =
      own_handle ? app->event_sender().rebind_scope(*own_handle) : app->event_sender();
  std::optional<core::PromptId> prompt;
  if (ctx.prompt_id)
    if (auto parsed = core::PromptId::parse(*ctx.prompt_id)) prompt = *parsed;
  for (;;) {
    if (prompt) {
      core::DaemonEvent wait(core::DaemonEvent::ProviderCooldownWait{*prompt, provider, whole_millis(deadline - clock->now()),
                                                                     own_handle});
      (void)co_await events.send(std::move(wait));
    }
    const rt::Instant slice = std::min(deadline, rt::saturating_deadline(clock->now(), kCooldownSlice));
    rt::Deadline timer = rt::on_deadline(*clock, slice);
    auto won = co_await rt::select_biased(cancelled.on_join(), timer);
    if (won.index() == 0) co_return false;
    if (clock->now() < deadline) continue;
    const std::optional<rt::Duration> left = cooldowns->remaining(provider);
    if (!left || *left <= rt::Duration::zero()) break;
    deadline = rt::saturating_deadline(clock->now(), *left);
  }
  co_return true;
}

rt::Task<core::ToolOutput> launch_failed_task(std::string message) {
  co_return subagent_signal_output(core::SubagentResultKind::failure, std::move(message));
}

}  // namespace

rt::Task<core::ToolDefinition> SubagentTool::definition() const { co_return subagent_tool_definition(); }

rt::Task<core::ToolOutput> SubagentTool::execute(boost::json::value input, const core::ToolContext& ctx) const {
  const std::string& prefix = ctx.tool_name_prefix;
  // 1 and 2. The input.
  auto parsed = parse_subagent_input(input);
  if (!parsed) co_return subagent_invalid_input_result(prefix, parsed.error());
  auto name = validate_subagent_name(parsed->input.name);
  if (!name) co_return subagent_invalid_input_result(prefix, name.error());
  parsed->input.name = *name;
  const std::uint8_t count = parsed->count;
  const SharedState app = context_->app;

  // 3 and 4. The snapshot, then every member prepared before anything is reserved.
  const LaunchSnapshot snapshot = launch_snapshot(*app);
  std::vector<PreparedSubagentLaunch> prepared;
  prepared.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    auto member = co_await prepare_subagent_launch_at_ordinal_in_batch(parsed->input, index, count, snapshot.tools,
                                                                       snapshot.eligible_scratch, app);
    if (!member) {
      if (member.error().execution_failure) co_return subagent_failure_result(member.error().message);
      co_return subagent_invalid_input_result(prefix, member.error().message);
    }
    prepared.push_back(std::move(*member));
  }

  // Members whose every group candidate is cooling wait for the earliest expiry, then are
  // prepared again so that the model choice sees the cooldowns as they are now.
  for (std::size_t index = 0; index < prepared.size(); ++index) {
    const std::optional<core::SelectionRoutingSnapshotV1>& route = prepared[index].selection.initial_route;
    if (!route) continue;
    const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
    auto earliest =
        model_routing::all_route_candidates_cooling(*app->provider_runtime.provider_cooldowns, config->config, route->route);
    if (!earliest) continue;
    const rt::Duration remaining =
        std::chrono::seconds(earliest->second.seconds) + std::chrono::nanoseconds(earliest->second.nanoseconds);
    OW_LOG_INFO(kTarget, "every group candidate is cooling; spawn waits for the earliest expiry",
                {"event", "provider.cooldown.spawn_wait"}, {"provider", earliest->first},
                {"remaining_ms", whole_millis(remaining)});
    if (ctx.cancel_signal) {
      const bool waited = co_await wait_out_cooldown(ctx, app, earliest->first, remaining, parent_);
      if (!waited) co_return core::ToolOutput::error(std::string(kCooldownCancelled));
    }
    auto again = co_await prepare_subagent_launch_at_ordinal_in_batch(parsed->input, index, count, snapshot.tools,
                                                                      snapshot.eligible_scratch, app);
    if (!again) {
      if (again.error().execution_failure) co_return subagent_failure_result(again.error().message);
      co_return subagent_invalid_input_result(prefix, again.error().message);
    }
    prepared[index] = std::move(*again);
  }

  // Admission. The reservation requests, one shared completion step.
  const std::shared_ptr<jobs::JobRegistry> registry = app->services.job_registry;
  const std::shared_ptr<jobs::SubagentFinalizer> finalizer = make_finalizer(app);
  std::vector<jobs::SubagentJobRequest> requests;
  // Each member's progress ledger: its progress tool writes it, its job entry reads it.
  std::vector<tools::SharedProgressLedger> ledgers;
  // Each member's cancellation: its job entry holds the sender, its run the receiver.
  std::vector<rt::watch::Receiver<bool>> cancels;
  for (const PreparedSubagentLaunch& member : prepared) {
    ledgers.push_back(tools::shared_progress_ledger());
    auto [cancel_tx, cancel_rx] = rt::watch::channel<bool>(false);
    cancels.push_back(std::move(cancel_rx));
    jobs::SubagentJobRequest request;
    request.handle_prefix = member.definition.name;
    request.requested_name = parsed->input.name;
    request.subagent.subagent_type = member.definition.name;
    request.subagent.model = member.selection.model.name;
    if (member.selection.model.reasoning_effort)
      request.subagent.reasoning_effort = std::string(member.selection.model.reasoning_effort->as_str());
    request.subagent.finalizer = finalizer;
    request.parent = parent_;
    request.progress_ledger = tools::progress_ledger_reader(ledgers.back());
    request.cancel_signal = std::make_shared<rt::watch::Sender<bool>>(std::move(cancel_tx));
    requests.push_back(std::move(request));
  }
  auto reserved = registry->try_reserve_subagent_batch(std::move(requests));
  if (!reserved) co_return subagent_failure_result(reserved.error().display());
  const std::vector<std::string> handles = reserved->handles();

  // Persisted in one append, in ordinal order, before anything is published.
  const base::Timestamp started_at = base::now_utc();
  std::vector<core::Message> records;
  for (std::size_t i = 0; i < prepared.size(); ++i) records.push_back(spawn_record(*app, prepared[i], handles[i], started_at));
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto appended = co_await tx.append(std::move(records));
  if (!appended)
    co_return subagent_failure_result("failed to persist subagent admission: " + appended.error().display());

  auto published = std::move(*reserved).publish();
  if (!published) co_return subagent_failure_result(published.error().display());
  std::vector<jobs::JobReservation>& reservations = *published;
  if (std::vector<jobs::AdmissionRecord> queued = registry->take_pending_admission_records(); !queued.empty()) {
    const std::optional<std::size_t> limit = registry->subagent_concurrency_limit();
    OW_LOG_INFO(kTarget, "subagent batch queued behind the concurrency limit", {"event", "subagent.admission.queued"},
                {"queued", static_cast<std::uint64_t>(queued.size())},
                {"queue_depth", static_cast<std::uint64_t>(queued.back().queue_depth_after)},
                {"limit", limit ? std::to_string(*limit) : std::string("none")});
    jobs::send_admission_pokes(registry->events_tx_clone(), std::move(queued));
  }

  // Launched in order; a failure ends every member not yet running as failed.
  std::vector<std::string> queued_handles;
  for (const jobs::JobReservation& r : reservations)
    if (r.is_queued()) queued_handles.push_back(r.handle());
  const std::optional<std::string> batch_id = ctx.prompt_id ? ctx.prompt_id : core::PromptId::new_v7().to_string();
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    auto launched = co_await launch_prepared_subagent_with_spawn_inner(std::move(prepared[i]), handles[i], batch_id,
                                                                       &reservations[i], app, context_, ctx.prompt_id,
                                                                       started_at, ledgers[i], std::move(cancels[i]));
    if (launched) continue;
    const std::string error = launched.error();
    // Every member not running ends as failed through the completion step: its job holds a
    // task that answers with the launch failure at once.
    for (std::size_t j = i; j < prepared.size(); ++j) {
      auto failed = rt::spawn(launch_failed_task("launch failed: " + error), "subagent launch failed");
      if (!reservations[j].attach(std::move(failed)))
        OW_LOG_WARN(kTarget, "failed to record the launch failure of a subagent", {"subagent_handle", handles[j]});
    }
    std::string text = fmt::format("failed to launch subagent {}: {}", i + 1, error);
    if (i > 0) {
      std::vector<std::string> running(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(i));
      text += fmt::format("; already running: {}", fmt::join(running, ", "));
    }
    co_return subagent_failure_result(text);
  }
  co_return subagent_success_result(count, handles, queued_handles);
}

std::shared_ptr<core::Tool> make_subagent_tool(const std::shared_ptr<state::AppState>& state) {
  if (!state || !state->services.job_registry) return nullptr;
  return std::make_shared<SubagentTool>(turn_runner::SubagentRuntimeContext::from_app_state(state));
}

void install_subagent_tool() { tool_registry::set_subagent_tool_factory(&make_subagent_tool); }

void set_attach_fault_for_testing(std::function<bool(std::uint32_t ordinal)> fault) {
  std::lock_guard lock(g_fault_mutex);
  g_attach_fault = std::move(fault);
}

}  // namespace ow::daemon::subagent
