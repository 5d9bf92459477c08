// AppState: the daemon's one shared state per session. It is held through a shared pointer;
// every copy of that pointer sees every change. Slots are grouped by the subsystem that owns
// them; each is a value fixed at construction, a lock-guarded value (callback access only, so
// no lock is held across an await and none is taken inside another), a replaceable snapshot,
// an atomic, a channel end or a shared service.
//
// Client-visible changes follow one order everywhere: persist (a history transaction), then
// apply here, then publish through the sync authority. A durable change that could neither
// complete nor be undone sets the durable-state latch, and every later durable change refuses
// until the daemon restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/effective_config.hpp"
#include "core/state/durable_state.hpp"
#include "core/state/secret_scrub.hpp"
#include "core/tool/no_go_dirs.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/dispatch/dispatch_metrics.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/pending_turn_input/pending_turn_input.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/state/facet_switcher_factory.hpp"
#include "daemon/protections/autonomous_instruction_cache.hpp"
#include "daemon/protections/denied_access_cache.hpp"
#include "daemon/protections/scratch_space.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/model_routing_catalog.hpp"
#include "daemon/services/project_files.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "daemon/session_resume/restore_state.hpp"
#include "daemon/state/agents_md_slots.hpp"
#include "daemon/state/history_pages.hpp"
#include "daemon/state/human_presence.hpp"
#include "daemon/state/lifecycle_slots.hpp"
#include "daemon/state/pending_daemon_messages.hpp"
#include "daemon/state/compaction_failures.hpp"
#include "daemon/state/provider_runtime.hpp"
#include "daemon/state/request_overhead.hpp"
#include "daemon/state/resume_slots.hpp"
#include "daemon/state/selection_sequence.hpp"
#include "daemon/state/session_services.hpp"
#include "daemon/state/source_control_slot.hpp"
#include "daemon/state/state_records.hpp"
#include "daemon/state/web_clients.hpp"
#include "daemon/sync/sync_authority.hpp"
#include "daemon/tool_registry/ledger/exposure_ledger.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"
#include "daemon/usage/usage.hpp"
#include "daemon/usage/usage_accounting.hpp"
#include "daemon/write_authorization/permission_publication.hpp"
#include "rt/mutex.hpp"
#include "rt/snapshot.hpp"
#include "rt/watch.hpp"

namespace ow::providers {
class Provider;
}

// Held only behind shared pointers, so that the state's many includers do not pay for their
// headers; the files that use them include those.
namespace ow::daemon::cache_warming {
class WarmingSlots;
}
namespace ow::daemon::jobs {
class JobRegistry;
}
namespace ow::daemon::lsp_trace {
class LspProtocolTraceFactory;
}
namespace ow::daemon::public_history {
class PublicHistoryService;
}
namespace ow::daemon::feedback_artifact_service {
struct FeedbackArtifacts;
}
namespace ow::daemon::services {
class TodoStorage;
}
namespace ow::daemon::write_authorization {
class WriteAuthorizationCoordinator;
}
namespace ow::daemon::agent_loop::turn_runner_impl {
class TitleInferenceBreaker;
}

namespace ow::mcp {
class McpServerHandle;
}

namespace ow::daemon::plugin_http_streams {
struct PluginHttpState;
std::shared_ptr<PluginHttpState> make_plugin_http_state();
}  // namespace ow::daemon::plugin_http_streams
namespace ow::daemon::history_callers {
class McpSwitchLedger;
}

namespace ow::extensions {
class HostOps;
}
namespace ow::daemon::extension_host_ops {
class PluginCardAdmission;
}

namespace ow::daemon::state {

// The session's MCP server handles by server name; the map is replaced whole.
using McpHandleMap = std::map<std::string, std::shared_ptr<mcp::McpServerHandle>, std::less<>>;

using extensions::HostOps;
class PluginLifecycleHandle;

struct TurnSlotArbitration;
std::shared_ptr<TurnSlotArbitration> make_turn_slot_arbitration();
struct ConfigSource;
struct CompactionSlots;
std::shared_ptr<CompactionSlots> make_compaction_slots();
std::shared_ptr<history_callers::McpSwitchLedger> make_mcp_switch_ledger();
struct MonitorSwitchSlots;
std::shared_ptr<MonitorSwitchSlots> make_monitor_switch_slots();
std::shared_ptr<feedback_artifact_service::FeedbackArtifacts> make_feedback_artifacts();

// The starting values of the services group: the built-in hook events, the empty hook
// dispatcher, an empty tool registry and the production file catalog cache.
rt::Snapshot<hooks::EventRegistry> builtin_hook_event_registry();
rt::Locked<std::shared_ptr<hooks::HookDispatcher>> empty_hook_dispatcher();
rt::Snapshot<core::ToolMap> empty_tool_registry();
std::shared_ptr<services::FileCatalogCache> production_file_catalog_cache();

using ProviderMap = std::map<std::string, std::shared_ptr<providers::Provider>>;
using ShutdownSender = std::shared_ptr<rt::watch::Sender<bool>>;

inline constexpr std::size_t kTurnUsageRingCapacity = usage::kTurnUsageRingLimit;
inline constexpr std::string_view kStateTarget = "ostrawind_daemon::state";

// What the constructors are given.
struct AppStateArgs {
  SessionContext context;
  config::EffectiveConfig config;
  ProviderMap providers;
  core::ResolvedSelectionV1 selection;      // the active model selection
  std::filesystem::path sessions_root;       // empty: the run has no session directory
  std::shared_ptr<const std::string> credential;
  std::shared_ptr<const services::ModelRoutingCatalog> routing_catalog;   // null: an empty catalog
};

// The effects construction reaches for; the defaults are the production ones.
struct AppStateEffects {
  sync::SyncAuthorityStarter start_sync_authority;                          // default: the actor
  std::function<std::optional<std::string>(const char* name)> environment;  // default: the process's
  std::shared_ptr<rt::Clock> clock;   // provider cooldowns and their waits; default: the system clock
};

class AppState;

struct ConstructedAppState {
  std::shared_ptr<AppState> state;
  rt::mpsc::Receiver<core::DaemonEvent> event_receiver;   // for the dispatch actor
};

// The groups' shared slots are made by their constructors (app_state.cpp), or by the functions
// below for the groups built by aggregate initialisation: as default member initialisers, their
// make_shared would be instantiated in every file that includes this.
class AppState final : public session_resume::RestoreState, public std::enable_shared_from_this<AppState> {
 public:
  // Session identity, fixed at construction.
  struct Identity {
    SessionContext session_context;
    std::string default_title;
    std::filesystem::path sessions_root;
    std::shared_ptr<const std::string> daemon_credential;
    std::shared_ptr<std::atomic<std::int64_t>> start_time_ns;
  };
  // Configuration, providers and the active model.
  struct Models {
    explicit Models(const AppStateArgs& args);
    rt::Snapshot<config::EffectiveConfig> config;
    rt::Snapshot<services::ModelRoutingCatalog> routing_catalog;
    rt::Snapshot<ProviderMap> providers;
    rt::Locked<core::ResolvedSelectionV1> active_model;
    rt::Locked<std::optional<core::ReasoningEffort>> reasoning_effort;
    rt::Locked<ModelRequestOptionsState> model_request_options;
    // Shared by the model switch and the request-option change; from 0.
    std::shared_ptr<SelectionSequence> selection_sequence;
    // Where the configuration is read again from (daemon/state/config_source.hpp); set at
    // start-up before the routes serve. Null: the default places, with discovery.
    std::shared_ptr<const ConfigSource> config_source;
  };
  // The channel ends construction makes before the record exists.
  struct EventChannels {
    dispatch::EventSender event_sender;
    dispatch::EnvelopeSender event_broadcast;
    rt::watch::Sender<bool> events_drained;
    rt::mpsc::UnboundedSender<dispatch::DrainReply> drain_requests;
    rt::mpsc::Receiver<dispatch::DrainReply> drain_request_receiver;
    rt::mpsc::CloseHandle<core::DaemonEvent> event_input_close;
    std::shared_ptr<sync::SyncAuthority> sync_authority;
    ShutdownSender shutdown_sender;
    rt::watch::Receiver<bool> shutdown_receiver;
  };
  // The event path and the sync authority.
  struct Events {
    explicit Events(EventChannels channels);
    dispatch::EventSender event_sender;
    dispatch::EnvelopeSender event_broadcast;
    std::shared_ptr<dispatch::DispatchMetrics> dispatch_metrics = dispatch::DispatchMetrics::shared();
    std::shared_ptr<std::atomic<std::uint64_t>> seq;           // from 0
    std::shared_ptr<std::atomic<std::uint64_t>> subscribers;   // from 0
    std::shared_ptr<rt::watch::Sender<bool>> events_drained;
    rt::mpsc::UnboundedSender<dispatch::DrainReply> drain_requests;
    // Taken once by the main routine for the dispatch actor.
    rt::Locked<std::optional<rt::mpsc::Receiver<dispatch::DrainReply>>> drain_request_receiver;
    // Ends the dispatch actor at teardown while senders (this state's among them) still live.
    rt::mpsc::CloseHandle<core::DaemonEvent> event_input_close;
    std::shared_ptr<sync::SyncAuthority> sync_authority;
    rt::Locked<core::SyncLineageId> sync_lineage;   // a random lineage at first
    ShutdownSender shutdown_sender;
    rt::watch::Receiver<bool> shutdown_receiver;
    std::shared_mutex runtime_publication_lock;
  };
  // The session's content and per-session flags.
  struct Session {
    Session();

    history::SessionHistorySlots session_history;
    // Consecutive terminal failures of threshold and capacity-recovery compactions.
    std::shared_ptr<rt::Locked<ConsecutiveCompactionFailureState>> compaction_failures;
    // The running main-session compaction and the suppression window (daemon/state/compaction_slots.hpp).
    std::shared_ptr<CompactionSlots> compaction = make_compaction_slots();
    rt::Locked<core::DurableSessionState> session_state;
    rt::Locked<core::PlanEpoch> plan_epoch;
    // Held by a plan write from listing the directory to the new epoch, and by a plan edit
    // from reading the file to writing it back, so overlapping writes and edits never race.
    rt::Mutex<std::monostate> plan_write_lock;
    rt::Locked<SessionTitleState> session_title;
    // Held by every title change from the title state to its sync record, so that changes
    // apply one at a time and are persisted and announced in the order they took it.
    rt::Mutex<std::monostate> title_apply_lock;
    // What the main session's turns ask whether to name the session; null: nothing to do.
    rt::Locked<std::shared_ptr<agent_loop::turn_runner_impl::TitleInferenceBreaker>> title_inference;
    rt::Locked<ClientContextState> client_context;
    rt::Locked<std::string> active_facet;   // "execute" at first
    // Serialises the commits that publish new runtime state (facet switches, reloads) and may
    // await while they hold it; `runtime_publication_lock` is only taken around the parts that
    // do not wait.
    rt::Mutex<std::monostate> extension_publication_lock;
    rt::Locked<std::optional<std::string>> startup_facet_seed;
    rt::Locked<std::deque<usage::TurnUsageRecordV1>> turn_usage_ring;
    // The usage clients see as the context occupancy, published by turns after their appends.
    rt::Locked<std::optional<usage::UsageSnapshot>> published_stable_usage;
    // The last prompt whose completion was delivered; outlives the turn runner.
    rt::Locked<std::optional<core::PromptId>> terminal_confirmation;
    rt::Locked<bool> turn_slot{false};
    // The arbiter's lock and cells (daemon/state/turn_slot_arbitration.hpp).
    std::shared_ptr<TurnSlotArbitration> arbitration = make_turn_slot_arbitration();
    // Held by a prompt while it decides between starting a turn and queueing, until the turn
    // task is spawned, so two prompts never both find the slot free.
    rt::Mutex<std::monostate> turn_admission_lock;
    // The turn-cancel counter of the session (from 0): every main-session turn subscribes to
    // it, and a cancel raises it.
    std::shared_ptr<rt::watch::Sender<std::uint64_t>> turn_cancel;
    // The executing tool call a client may move to the background, and the counter such a
    // request raises (from 0); running turns subscribe to it.
    rt::Locked<std::optional<std::string>> active_backgroundable_tool;
    std::shared_ptr<rt::watch::Sender<std::uint64_t>> background_request;
    rt::Snapshot<bool> notification_autodrain;   // true at first
    rt::Snapshot<bool> adventurous_handoff;      // false at first
    rt::Snapshot<std::vector<std::pair<std::string, std::string>>> project_vars;
    rt::Locked<LoadWarnings> load_warnings;
    // What the next shell command starts with, the start-up variables the flow-back's floor
    // puts back, and the whole start-up shell a shell reset restores; all filled at start-up
    // from one capture.
    rt::Locked<core::SessionShellEnv> shell_env;
    rt::Snapshot<std::map<std::string, std::string>> initial_shell_env_vars;
    rt::Snapshot<core::SessionShellEnv> initial_shell_env;
    rt::Mutex<std::monostate> catalog_publication_lock;
    rt::Mutex<std::monostate> delta_write_lock;   // serialises state-delta writes
    // Held for every read-change-write of session.json (session_metadata::SessionMetadataLock).
    rt::Mutex<std::monostate> session_metadata_lock;
    rt::Locked<bool> reload_queued{false};
    // Input typed while a turn runs and the one goal control queued from outside it; the
    // running turn takes both at its safe points.
    rt::Locked<pending_turn_input::PendingTurnInputQueue> pending_turn_input;
    rt::Locked<std::optional<PendingGoalControl>> pending_goal_control;
    // Daemon-written messages waiting until no tool call lacks its result.
    PendingDaemonMessageQueue pending_daemon_messages;
    // Whether a goal continuation waits while live jobs that end with the turn exist.
    rt::Snapshot<bool> goal_continuation_defers_to_live_jobs;   // false at first
    // Exposure changes waiting for a committed request, and the MCP reconnect reminders.
    tool_registry::ExposureLedger exposure_ledger;
    tool_registry::McpReminderBook mcp_reminders;
    // The MCP enable/disable choices: the daemon-wide choice counter with each server's latest
    // committed choice, and the lock that checks a server's latest choice and takes its
    // manual-action number as one step.
    std::shared_ptr<history_callers::McpSwitchLedger> mcp_choices = make_mcp_switch_ledger();
    std::mutex mcp_choice_admission;
    // The last committed request's overhead, and the main session's root conversation identity.
    std::shared_ptr<RequestOverheadSlot> request_overhead;
    std::shared_ptr<RootConversationSlot> root_conversation_id;
    // The working directory's source-control identity, kept current by the refresh.
    std::shared_ptr<SourceControlSlot> source_control;
    std::atomic<bool> durable_state_inconsistent{false};
    // The failure that set the latch, written once before the latch is.
    rt::Locked<std::string> durable_state_cause;
    // GET /history's shared answers (copies share the lock and the pages).
    HistoryPages history_pages;
    // The operator's star, mirroring session.json's `starred` after each successful toggle.
    std::atomic<bool> session_starred{false};
    std::atomic<bool> prompt_usage_evidence{false};
    std::atomic<bool> session_usage_evidence{false};
  };
  // Registries and long-lived services.
  struct Services {
    rt::Snapshot<services::FacetRegistry> facet_registry;
    rt::Snapshot<services::SkillRegistry> skill_registry;
    rt::Snapshot<services::SubagentRegistry> subagent_registry;
    std::shared_ptr<jobs::JobRegistry> job_registry;
    std::shared_ptr<core::JobManager> job_manager;   // the same registry
    std::size_t plugin_hook_queue_capacity = 100;
    std::shared_ptr<const WebClients> web;
    std::shared_ptr<ServiceManager> service_manager = inert_service_manager();
    std::shared_ptr<LspPool> lsp_pool;
    // The warming supervisor's handle and the published warming settings.
    std::shared_ptr<cache_warming::WarmingSlots> cache_warming;
    std::shared_ptr<public_history::PublicHistoryService> public_history_service;
    // Empty until hook files load; every verdict allows.
    rt::Snapshot<hooks::EventRegistry> hook_event_registry = builtin_hook_event_registry();
    rt::Locked<std::shared_ptr<hooks::HookDispatcher>> hook_dispatcher = empty_hook_dispatcher();
    // The placeholder lifecycle and its no-op host operations until the plugin runtime binds.
    rt::Locked<std::shared_ptr<HostOps>> host_ops;
    rt::Locked<std::shared_ptr<PluginLifecycleHandle>> plugin_lifecycle;
    // Every durable plugin card passes it; shutdown closes it and waits for those in flight.
    std::shared_ptr<extension_host_ops::PluginCardAdmission> plugin_card_admission;
    // The plugin HTTP admission flag, the stream registry cell (empty until the first plugin
    // HTTP request passes its approval check) and the plugin HTTP locks.
    std::shared_ptr<plugin_http_streams::PluginHttpState> plugin_http = plugin_http_streams::make_plugin_http_state();
    // For the language-server pool; null when tracing is off or the run has no session directory.
    std::shared_ptr<lsp_trace::LspProtocolTraceFactory> lsp_protocol_trace{};
    // What the service manager's shell services run with; fixed at construction.
    shell_process::ShellBehavior service_shell_behavior;
    // The finished tool registry, swapped whole on every rebuild.
    rt::Snapshot<core::ToolMap> tool_registry = empty_tool_registry();
    // Every configured MCP server's handle, and the registry's view of them as last published
    // (their adapters and statuses), which registry rebuilds and the catalog read.
    rt::Snapshot<McpHandleMap> mcp_handles{McpHandleMap{}};
    rt::Snapshot<tool_registry::McpServerMap> mcp_servers{tool_registry::McpServerMap{}};
    std::shared_ptr<services::TodoStorage> todo_storage;   // null until start-up opens the store
    // The project file catalogs of `GET /files` and `@` references; a file-mutating tool call
    // and a committed reload invalidate it.
    std::shared_ptr<services::FileCatalogCache> file_catalog_cache = production_file_catalog_cache();
    // Filled by the daemon's wiring before the first turn, never changed after.
    FacetSwitcherFactory facet_switcher_factory;
  };
  // Paths, secrets and presence.
  struct Safety {
    Safety();

    allowed_paths::SharedAllowedPaths allowed_paths;
    std::shared_ptr<const core::NoGoDirSet> no_go_dirs;
    rt::Snapshot<core::CredentialInventory> credential_inventory;   // empty at first
    std::shared_ptr<HumanPresence> human_presence;
  };

  // The published permission state, the open questions and write authorization.
  struct Permissions {
    Permissions();

    write_authorization::PermissionSlots slots = write_authorization::PermissionSlots::initial();
    std::shared_ptr<write_authorization::PermissionStore> permission_store =
        write_authorization::empty_permission_store();
    std::shared_ptr<write_authorization::MonitorSlot> permission_monitor;   // the default monitor at first
    // 0 at construction.
    std::shared_ptr<write_authorization::RevisionSender> permission_monitor_revision;
    // The switch lock and the main session's classifier denials
    // (daemon/state/monitor_switch_slots.hpp).
    std::shared_ptr<MonitorSwitchSlots> monitor_switch = make_monitor_switch_slots();
    interrogatives::InterrogativeRegistry interrogatives;
    // The directories whose rule files an approval kept beyond the session is written to, the
    // ones the permission load read; set at start-up before the routes serve.
    std::optional<std::filesystem::path> global_config_dir;
    std::optional<std::filesystem::path> project_config_dir;
    // Set at the end of construction.
    rt::Locked<std::shared_ptr<write_authorization::WriteAuthorizationCoordinator>> write_authorization;
  };
  // Discovery and file-safety services.
  struct Guards {
    Guards();

    std::shared_ptr<protections::DeniedAccessCache> denied_access_cache;
    // Empty until start-up installs the project's checker.
    rt::Locked<std::shared_ptr<protections::LazyAgentBlockChecker>> agent_block_checker;
    std::shared_ptr<protections::AutonomousInstructionCache> autonomous_instruction_cache;
    rt::Locked<std::shared_ptr<protections::ScratchSpace>> scratch_space;
  };

  // Built only by the constructors below.
  AppState(Identity identity, const AppStateArgs& args, EventChannels channels, std::shared_ptr<rt::Clock> clock = nullptr);

  Identity identity;
  Models models;
  Events events;
  Session session;
  Services services;
  Safety safety;
  ProviderRuntime provider_runtime;
  ResumeSlots resume;
  Permissions permission_state;
  Guards guards;
  LifecycleSlots lifecycle;
  AgentsMdSlots agents_md;
  // The daemon log path and the feedback artifact catalog; the path is set at start-up.
  std::shared_ptr<feedback_artifact_service::FeedbackArtifacts> feedback = make_feedback_artifacts();

  const core::SessionId& session_id() const override { return identity.session_context.session_id; }
  const std::filesystem::path& sessions_dir() const override { return identity.sessions_root; }
  const history::SessionHistorySlots& history_slots() const override { return session.session_history; }
  // Secret text leaves what the session's appends record (secret_screen.cpp).
  std::shared_ptr<const history::AppendScreen> append_screen() const override;

  // Publishes a permission state through this state's slots.
  void publish_permission_state(daemon::permissions::PublishedPermissionState state) const;
  // Adds the scratch directory to the allowed paths, then keeps it (replacing any earlier one).
  void install_scratch_space(std::shared_ptr<protections::ScratchSpace> scratch);
  std::shared_ptr<write_authorization::WriteAuthorizationCoordinator> write_authorization() const;

  // The unscoped sender of the main session.
  dispatch::ScopedEventSender event_sender() const;

  // Facet, model, lineage (three locks in turn, each released before the next) and inventory.
  history::SessionCapture session_capture() const override;
  bool reload_is_queued() const { return session.reload_queued.get(); }
  void replace_provider(const std::string& name, std::shared_ptr<providers::Provider> provider);
  void set_session_lineage(core::SyncLineageId lineage) override;
  void rotate_session_lineage();
  std::pair<std::string, std::vector<std::string>> client_context_snapshot() const;
  SessionTitleProjection session_title_projection() const;
  std::string effective_session_title() const;
  // The start-up facet seed when the facet registry knows it; warns once otherwise.
  std::optional<std::string> registered_initial_facet() const;
  void set_credential_inventory(core::CredentialInventory inventory);
  std::vector<usage::TurnUsageRecordV1> snapshot_turn_usage_ring() const override;
  // Tells the cache-warming supervisor that cached prompts are stale, then forgets the recent
  // cache hits (raising the generation, so attempts already running neither alert nor record).
  void invalidate_cache_hit_state() const;
  // Appends to the ring, dropping the oldest record beyond its capacity.
  void record_turn_usage(usage::TurnUsageRecordV1 record);
  std::vector<usage::TurnUsageRecordV1> push_turn_usage_record(usage::TurnUsageRecordV1 record) override;

  // What a session resume installs (app_state_resume.cpp).
  void install_restored_history(history::HistoryLog messages) override;
  std::uint64_t history_generation() const override { return resume.history_generation.load(); }
  void seed_next_pasted_image_label_from_history() override;
  core::DurableSessionState session_state() const override;
  void replace_session_state(core::DurableSessionState state) override;
  void mark_session_used() override { session.session_usage_evidence.store(true); }
  bool session_used() const override { return session.session_usage_evidence.load(); }
  session_resume::NotificationQueue& notification_queue() override { return *resume.notification_queue; }
  void install_usage_window(std::vector<usage::TurnUsageRecordV1> window) override;
  void clear_usage_window() override;

  std::expected<void, history::DurableStateError> ensure_session_state_consistent() const override;
  void latch_durable_state_inconsistent(std::string cause = {}) override;
  // What a route answers once the latch is set: its cause and how to recover.
  std::string durable_state_refusal() const;

  // The authority's committed record, or its error unchanged.
  rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> publish_sync_record(core::SyncRecordKindV1 record);
  // On failure logs "sync authority unavailable after committed producer mutation" once and
  // fails; never rolls anything back.
  rt::Task<std::expected<void, history::SyncPublishError>> publish_sync_record_best_effort(
      core::SyncRecordKindV1 record) override;
  // As publish_sync_record_best_effort (the same warning), keeping the committed record.
  rt::Task<std::expected<core::SyncRecordV1, history::SyncPublishError>> publish_sync_record_logged(
      core::SyncRecordKindV1 record);
  // The authority's cursor, or nothing (silently) when it cannot answer.
  rt::Task<std::optional<std::string>> committed_sync_cursor();
  // Best-effort publication for detached callers that never look at the result.
  static rt::Task<void> publish_after_mutation(std::shared_ptr<AppState> state, core::SyncRecordKindV1 record);
};

// A guard a durable multi-step operation holds while it runs: unless marked complete before
// it goes (the operation was cancelled or threw), it sets the session's latch.
class DurableStepGuard {
 public:
  explicit DurableStepGuard(std::shared_ptr<history::HistoryState> state) : state_(std::move(state)) {}
  DurableStepGuard(const DurableStepGuard&) = delete;
  DurableStepGuard& operator=(const DurableStepGuard&) = delete;
  ~DurableStepGuard() {
    if (!complete_ && state_) state_->latch_durable_state_inconsistent();
  }
  void mark_complete() { complete_ = true; }

 private:
  std::shared_ptr<history::HistoryState> state_;
  bool complete_ = false;
};

// Returns the state and the receiving end of its event channel. Never waits; failures met on
// the way are logged and handled in place.
ConstructedAppState new_with_shutdown_and_routes(AppStateArgs args, ShutdownSender shutdown_sender,
                                                 AppStateEffects effects = {});
// With a fresh shutdown channel whose receiver is dropped.
ConstructedAppState new_with_context_and_routes(AppStateArgs args, AppStateEffects effects = {});

// The hook queue capacity: 100 without a daemon block, else the setting with 0 counting as 1.
std::size_t hook_queue_capacity(const config::Config& config);
// The sub-agent limit: the daemon block's non-zero setting, else none.
std::optional<std::size_t> subagent_limit(const config::Config& config);

}  // namespace ow::daemon::state
