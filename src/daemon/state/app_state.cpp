#include "daemon/state/app_state.hpp"

#include "daemon/service_manager/service_manager.hpp"
#include "daemon/state/session_lsp_pool.hpp"

#include <cstdlib>
#include <limits>

#include "base/log/log.hpp"
#include "config/inference.hpp"
#include "daemon/cache_warming/warm_command.hpp"
#include "daemon/dispatch/broadcast_capacity.hpp"
#include "daemon/extension_host_ops/plugin_card_admission.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/lsp_trace/trace_files.hpp"
#include "daemon/public_history/public_history_service.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "daemon/usage/usage_accounting.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "daemon/write_authorization/coordinator.hpp"

namespace ow::daemon::state {
namespace {

constexpr std::uint64_t kDefaultSubagentStallSecs = 660;

std::shared_ptr<const services::ModelRoutingCatalog> or_empty(std::shared_ptr<const services::ModelRoutingCatalog> c) {
  if (c) return c;
  return std::make_shared<const services::InMemoryModelRoutingCatalog>();
}

std::optional<core::ReasoningEffort> resolve_active_effort(const config::Config& config,
                                                           const core::ResolvedSelectionV1& selection) {
  const std::optional<core::ReasoningEffort> tier = config::tier_effort_for_model(config, selection.model);
  auto model = config.models.find(selection.model);
  if (model == config.models.end()) return selection.reasoning_effort ? selection.reasoning_effort : tier;
  auto resolved = config::resolve_reasoning_effort_for_model(model->second,
                                                             selection.reasoning_effort ? selection.reasoning_effort : tier);
  if (!resolved) return std::nullopt;
  return *resolved;
}

// The session's shell and tool-results directories become allowed roots; failures are ignored.
allowed_paths::SharedAllowedPaths session_allowed_paths(const std::filesystem::path& project_dir,
                                                        const std::filesystem::path& sessions_root,
                                                        const core::SessionId& session_id) {
  allowed_paths::SharedAllowedPaths shared = allowed_paths::make_shared_allowed_paths(project_dir);
  if (sessions_root.empty()) return shared;
  const std::filesystem::path session_dir = history::resolve_session_dir(sessions_root, session_id);
  for (const char* name : {"shell", "tool-results"}) {
    std::error_code ec;
    const std::filesystem::path dir = session_dir / name;
    std::filesystem::create_directories(dir, ec);
    if (ec) continue;
    const std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
    if (ec) continue;
    shared->with([&](allowed_paths::AllowedPaths& paths) {
      paths.add(allowed_paths::AllowedPathEntry{allowed_paths::AllowedPathKind::Directory,
                                                allowed_paths::AllowedPathAccess::ReadWrite, canonical});
    });
  }
  return shared;
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

rt::Snapshot<hooks::EventRegistry> builtin_hook_event_registry() {
  return rt::Snapshot<hooks::EventRegistry>{hooks::EventRegistry::builtin()};
}

rt::Locked<std::shared_ptr<hooks::HookDispatcher>> empty_hook_dispatcher() {
  return rt::Locked<std::shared_ptr<hooks::HookDispatcher>>{hooks::HookDispatcher::empty()};
}

rt::Snapshot<core::ToolMap> empty_tool_registry() { return rt::Snapshot<core::ToolMap>{core::ToolMap{}}; }

std::shared_ptr<services::FileCatalogCache> production_file_catalog_cache() {
  return std::make_shared<services::ProductionFileCatalogCache>();
}

std::optional<std::size_t> subagent_limit(const config::Config& config) {
  if (!config.daemon || !config.daemon->max_concurrent_subagents || *config.daemon->max_concurrent_subagents == 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*config.daemon->max_concurrent_subagents);
}

AppState::Models::Models(const AppStateArgs& args)
    : config(args.config),
      routing_catalog(or_empty(args.routing_catalog)),
      providers(args.providers),
      active_model(args.selection),
      reasoning_effort(resolve_active_effort(args.config.config, args.selection)),
      selection_sequence(std::make_shared<SelectionSequence>()) {}

AppState::Events::Events(EventChannels c)
    : event_sender(std::move(c.event_sender)),
      event_broadcast(std::move(c.event_broadcast)),
      seq(std::make_shared<std::atomic<std::uint64_t>>(0)),
      subscribers(std::make_shared<std::atomic<std::uint64_t>>(0)),
      events_drained(std::make_shared<rt::watch::Sender<bool>>(std::move(c.events_drained))),
      drain_requests(std::move(c.drain_requests)),
      drain_request_receiver(std::optional<rt::mpsc::Receiver<dispatch::DrainReply>>(std::move(c.drain_request_receiver))),
      event_input_close(std::move(c.event_input_close)),
      sync_authority(std::move(c.sync_authority)),
      sync_lineage(core::SyncLineageId::random()),
      shutdown_sender(std::move(c.shutdown_sender)),
      shutdown_receiver(std::move(c.shutdown_receiver)) {}

AppState::Session::Session()
    : compaction_failures(std::make_shared<rt::Locked<ConsecutiveCompactionFailureState>>()),
      active_facet(std::string("execute")),
      turn_admission_lock(std::monostate{}),
      turn_cancel(std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first)),
      background_request(
          std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first)),
      notification_autodrain(true),
      adventurous_handoff(false),
      project_vars(std::vector<std::pair<std::string, std::string>>{}),
      shell_env(core::SessionShellEnv{}),
      initial_shell_env_vars(std::map<std::string, std::string>{}),
      initial_shell_env(core::SessionShellEnv{}),
      catalog_publication_lock(std::monostate{}),
      delta_write_lock(std::monostate{}),
      session_metadata_lock(std::monostate{}),
      goal_continuation_defers_to_live_jobs(false),
      request_overhead(std::make_shared<RequestOverheadSlot>()),
      root_conversation_id(std::make_shared<RootConversationSlot>()),
      source_control(std::make_shared<SourceControlSlot>()) {}

AppState::Safety::Safety() : credential_inventory(core::CredentialInventory()) {}

AppState::Permissions::Permissions()
    : permission_monitor(std::make_shared<write_authorization::MonitorSlot>(core::PermissionMonitor{})),
      permission_monitor_revision(
          std::make_shared<write_authorization::RevisionSender>(rt::watch::channel<std::uint64_t>(0).first)) {}

AppState::Guards::Guards()
    : denied_access_cache(std::make_shared<protections::DeniedAccessCache>()),
      agent_block_checker(protections::LazyAgentBlockChecker::empty()),
      autonomous_instruction_cache(std::make_shared<protections::AutonomousInstructionCache>()) {}

AppState::AppState(Identity id, const AppStateArgs& args, EventChannels channels, std::shared_ptr<rt::Clock> clock)
    : identity(std::move(id)),
      models(args),
      events(std::move(channels)),
      session(),
      services{rt::Snapshot<services::FacetRegistry>(std::make_shared<const services::InMemoryFacetRegistry>()),
               rt::Snapshot<services::SkillRegistry>(std::make_shared<const services::InMemorySkillRegistry>()),
               rt::Snapshot<services::SubagentRegistry>(std::make_shared<const services::InMemorySubagentRegistry>()),
               nullptr,
               nullptr,
               100,
               nullptr,
               inert_service_manager(),
               session_lsp_pool(nullptr, std::nullopt, nullptr),
               std::make_shared<cache_warming::WarmingSlots>(),
               std::make_shared<public_history::PublicHistoryService>(
                   public_history::private_spool_root(identity.sessions_root))},
      safety(),
      provider_runtime(*model_routing::ModelRoutingCatalog::of(models.routing_catalog.load()), args.config.config,
                       args.selection, std::move(clock)) {}

void AppState::publish_permission_state(daemon::permissions::PublishedPermissionState state) const {
  write_authorization::PermissionPublicationHandles(permission_state.slots).publish(std::move(state));
}

std::shared_ptr<write_authorization::WriteAuthorizationCoordinator> AppState::write_authorization() const {
  return permission_state.write_authorization.get();
}

dispatch::ScopedEventSender AppState::event_sender() const { return dispatch::ScopedEventSender(events.event_sender); }

void AppState::set_session_lineage(core::SyncLineageId lineage) { events.sync_lineage.set(lineage); }

void AppState::rotate_session_lineage() { events.sync_lineage.set(core::SyncLineageId::random()); }

std::string AppState::effective_session_title() const { return session_title_projection().title; }

void AppState::invalidate_cache_hit_state() const {
  using cache_warming::WarmCommand;
  services.cache_warming->handle().send(WarmCommand{WarmCommand::Forget{cache_warming::WarmScope::main()}});
  provider_runtime.cache_hit_state->with([](cache_tracking::CacheHitState& state) { state.hard_invalidate(); });
}

history::SessionCapture AppState::session_capture() const {
  history::SessionCapture capture;
  capture.facet = session.active_facet.get();
  capture.model = models.active_model.with([](const core::ResolvedSelectionV1& s) { return s.model; });
  capture.lineage = events.sync_lineage.get();
  capture.credential_inventory = safety.credential_inventory.load();
  return capture;
}

void AppState::replace_provider(const std::string& name, std::shared_ptr<providers::Provider> provider) {
  auto current = models.providers.load();
  ProviderMap next = *current;
  next[name] = std::move(provider);
  models.providers.store(std::move(next));
}

std::pair<std::string, std::vector<std::string>> AppState::client_context_snapshot() const {
  return session.client_context.with([](const ClientContextState& c) {
    return std::pair{c.template_harness_type(), c.template_orchestrators()};
  });
}

SessionTitleProjection AppState::session_title_projection() const {
  return session.session_title.with([&](const SessionTitleState& t) {
    return SessionTitleProjection{t.effective().value_or(identity.default_title), t.applied().has_value()};
  });
}

std::optional<std::string> AppState::registered_initial_facet() const {
  const std::optional<std::string> seed = session.startup_facet_seed.get();
  if (!seed) return std::nullopt;
  if (services.facet_registry.load()->get(*seed)) return seed;
  OW_LOG_WARN(kStateTarget, "startup facet seed is not in the facet registry; falling back to default", {"seed", *seed});
  return std::nullopt;
}

void AppState::set_credential_inventory(core::CredentialInventory inventory) {
  safety.credential_inventory.store(std::move(inventory));
}

std::vector<usage::TurnUsageRecordV1> AppState::snapshot_turn_usage_ring() const {
  return session.turn_usage_ring.with([](const std::deque<usage::TurnUsageRecordV1>& ring) {
    return std::vector<usage::TurnUsageRecordV1>(ring.begin(), ring.end());
  });
}

std::vector<usage::TurnUsageRecordV1> AppState::push_turn_usage_record(usage::TurnUsageRecordV1 record) {
  return session.turn_usage_ring.with([&](std::deque<usage::TurnUsageRecordV1>& ring) {
    usage::push_turn_usage_record(ring, std::move(record));
    return std::vector<usage::TurnUsageRecordV1>(ring.begin(), ring.end());
  });
}

void AppState::record_turn_usage(usage::TurnUsageRecordV1 record) {
  session.turn_usage_ring.with(
      [&](std::deque<usage::TurnUsageRecordV1>& ring) { usage::push_turn_usage_record(ring, std::move(record)); });
}

std::expected<void, history::DurableStateError> AppState::ensure_session_state_consistent() const {
  if (!session.durable_state_inconsistent.load(std::memory_order_acquire)) return {};
  return std::unexpected(history::DurableStateError{session.durable_state_cause.get()});
}

void AppState::latch_durable_state_inconsistent(std::string cause) {
  // Under the cause's lock, so the first latch's cause is the one every refusal names.
  session.durable_state_cause.with([&](std::string& kept) {
    if (!session.durable_state_inconsistent.exchange(true, std::memory_order_acq_rel)) kept = std::move(cause);
  });
}

std::string AppState::durable_state_refusal() const {
  auto consistent = ensure_session_state_consistent();
  const history::DurableStateError error = consistent ? history::DurableStateError{} : consistent.error();
  return error.refusal(session_id());
}

rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> AppState::publish_sync_record(
    core::SyncRecordKindV1 record) {
  std::shared_ptr<sync::SyncAuthority> authority = events.sync_authority;
  co_return co_await authority->append(std::move(record));
}

rt::Task<std::expected<void, history::SyncPublishError>> AppState::publish_sync_record_best_effort(
    core::SyncRecordKindV1 record) {
  auto appended = co_await publish_sync_record_logged(std::move(record));
  if (appended) co_return std::expected<void, history::SyncPublishError>();
  co_return std::unexpected(std::move(appended.error()));
}

rt::Task<std::expected<core::SyncRecordV1, history::SyncPublishError>> AppState::publish_sync_record_logged(
    core::SyncRecordKindV1 record) {
  std::shared_ptr<sync::SyncAuthority> authority = events.sync_authority;
  auto appended = co_await authority->append(std::move(record));
  if (appended) co_return std::move(*appended);
  OW_LOG_WARN(kStateTarget, "sync authority unavailable after committed producer mutation",
              {"error", appended.error().display()});
  co_return std::unexpected(history::SyncPublishError{appended.error().display()});
}

rt::Task<std::optional<std::string>> AppState::committed_sync_cursor() {
  std::shared_ptr<sync::SyncAuthority> authority = events.sync_authority;
  auto snapshot = co_await authority->snapshot();
  if (!snapshot) co_return std::nullopt;
  co_return snapshot->cursor.as_str();
}

rt::Task<void> AppState::publish_after_mutation(std::shared_ptr<AppState> state, core::SyncRecordKindV1 record) {
  (void)co_await state->publish_sync_record_best_effort(std::move(record));
}

ConstructedAppState new_with_shutdown_and_routes(AppStateArgs args, ShutdownSender shutdown_sender,
                                                 AppStateEffects effects) {
  if (!effects.start_sync_authority) effects.start_sync_authority = sync::ProductionSyncAuthority::start_for;
  if (!effects.environment) effects.environment = process_environment;
  const config::Config& cfg = args.config.config;

  // Stage 1.
  auto [event_sender, event_receiver] = rt::mpsc::channel<core::DaemonEvent>(dispatch::kEventChannelCapacity);
  const std::optional<std::string> capacity_text = effects.environment(dispatch::kBroadcastCapacityVariable.data());
  auto [broadcast, first_subscriber] = rt::broadcast::channel<dispatch::SharedEnvelope>(
      dispatch::parse_broadcast_capacity(capacity_text ? std::optional<std::string_view>(*capacity_text) : std::nullopt));
  auto [events_drained, drained_receiver] = rt::watch::channel(false);
  auto [drain_requests, drain_receiver] = rt::mpsc::unbounded_channel<dispatch::DrainReply>();
  rt::watch::Receiver<bool> shutdown_receiver = shutdown_sender->subscribe();

  AppState::Identity identity;
  identity.session_context = args.context;
  identity.default_title = args.context.default_title;
  identity.sessions_root = args.sessions_root;
  identity.daemon_credential = args.credential;
  identity.start_time_ns = std::make_shared<std::atomic<std::int64_t>>(start_time_ns(args.context.start_time));

  const core::SessionId session_id = args.context.session_id;
  const std::uint64_t stall_secs = cfg.daemon && cfg.daemon->subagent_stall_threshold_secs
                                       ? *cfg.daemon->subagent_stall_threshold_secs
                                       : kDefaultSubagentStallSecs;
  const auto stall = std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(stall_secs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  // One queue for the session: the registry queues completions, the prompt route drains them.
  auto notification_queue = std::make_shared<session_resume::NotificationQueue>();
  auto job_registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
      {event_sender, notification_queue, args.sessions_root, session_id, stall, subagent_limit(cfg), std::nullopt});

  // Step 13: the shell behaviour the service manager runs its services with; a bad shell block
  // falls back to the default with a warning.
  shell_process::ShellBehavior service_shell = tool_registry::shell_behavior_from_config(cfg);

  auto web = std::make_shared<const WebClients>(build_web_clients(cfg));
  const std::filesystem::path home = effects.environment("HOME").value_or("/");
  auto denied_access_cache = std::make_shared<protections::DeniedAccessCache>();
  auto no_go_dirs = std::make_shared<const core::NoGoDirSet>(home, denied_access_cache);
  auto allowed = session_allowed_paths(args.context.project_dir, args.sessions_root, session_id);

  // Stage 3 step 0, evaluated before the record: the placeholder plugin lifecycle.
  auto placeholder_lifecycle = PluginLifecycleHandle::placeholder(args.config, event_sender, plugin_hook_queue_capacity(cfg));

  // Stage 2. The sync authority starts while the record is built.
  std::shared_ptr<sync::SyncAuthority> authority = effects.start_sync_authority(session_id, event_sender);
  rt::mpsc::CloseHandle<core::DaemonEvent> close = event_receiver.close_handle();
  auto state = std::make_shared<AppState>(
      std::move(identity), args,
      AppState::EventChannels{event_sender, std::move(broadcast), std::move(events_drained), std::move(drain_requests),
                              std::move(drain_receiver), std::move(close), std::move(authority),
                              std::move(shutdown_sender), std::move(shutdown_receiver)},
      effects.clock);
  state->resume.notification_queue = std::move(notification_queue);
  state->services.job_registry = job_registry;
  state->services.job_manager = job_registry;
  state->services.web = std::move(web);
  state->services.service_shell_behavior = std::move(service_shell);
  state->services.service_manager = service_manager::make_service_manager(
      args.sessions_root, session_id, job_registry, event_sender, state->services.service_shell_behavior);
  state->safety.allowed_paths = std::move(allowed);
  state->safety.no_go_dirs = std::move(no_go_dirs);
  state->guards.denied_access_cache = std::move(denied_access_cache);
  {
    std::optional<config::LspConfig> lsp;
    if (cfg.daemon) lsp = cfg.daemon->lsp;
    state->services.lsp_protocol_trace = lsp_trace::protocol_trace_factory(lsp, args.sessions_root, session_id);
    std::optional<std::filesystem::path> log_dir;
    if (!args.sessions_root.empty()) log_dir = history::resolve_session_dir(args.sessions_root, session_id);
    state->services.lsp_pool =
        session_lsp_pool(lsp ? &*lsp : nullptr, std::move(log_dir), state->services.lsp_protocol_trace);
  }
  state->safety.human_presence = HumanPresence::production();
  state->services.host_ops.set(placeholder_lifecycle->host_ops());
  state->services.plugin_card_admission = std::make_shared<extension_host_ops::PluginCardAdmission>();
  state->services.plugin_lifecycle.set(std::move(placeholder_lifecycle));

  // Stage 3.
  state->services.plugin_hook_queue_capacity = plugin_hook_queue_capacity(cfg);
  std::weak_ptr<AppState> weak = state;
  history::set_session_capture_provider([weak]() -> std::optional<history::SessionCapture> {
    if (auto s = weak.lock()) return s->session_capture();
    return std::nullopt;
  });
  // Stage 3 step 1: the write-authorization coordinator over the state's own handles; start-up
  // installs the session's classifier once it can be built.
  state->permission_state.write_authorization.set(std::make_shared<write_authorization::WriteAuthorizationCoordinator>(
      write_authorization::CoordinatorParts{
          args.context.project_dir.string(), std::nullopt, state->permission_state.slots,
          state->permission_state.permission_store, state->permission_state.permission_monitor,
          state->permission_state.interrogatives, state->permission_state.permission_monitor_revision,
          state->session.session_history.messages, nullptr}));
  return ConstructedAppState{std::move(state), std::move(event_receiver)};
}

void AppState::install_scratch_space(std::shared_ptr<protections::ScratchSpace> scratch) {
  if (!scratch) return;
  safety.allowed_paths->with([&](allowed_paths::AllowedPaths& paths) {
    paths.add(allowed_paths::AllowedPathEntry{allowed_paths::AllowedPathKind::Directory,
                                              allowed_paths::AllowedPathAccess::ReadWrite, scratch->path()});
  });
  guards.scratch_space.set(std::move(scratch));
}

ConstructedAppState new_with_context_and_routes(AppStateArgs args, AppStateEffects effects) {
  auto [shutdown, dropped] = rt::watch::channel(false);
  return new_with_shutdown_and_routes(std::move(args), std::make_shared<rt::watch::Sender<bool>>(std::move(shutdown)),
                                      std::move(effects));
}

}  // namespace ow::daemon::state
