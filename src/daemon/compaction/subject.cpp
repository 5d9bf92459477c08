#include "daemon/compaction/subject.hpp"

#include <algorithm>
#include <system_error>

#include "base/log/log.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/agents_context/agents_loader.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/provider_health/served_model.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/compaction_slots.hpp"
#include "daemon/state/non_interactive.hpp"
#include "daemon/tools/progress_update.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kSubjectTarget = "ostrawind_daemon::compaction::subject";
constexpr std::string_view kUsageResetTarget = "ostrawind_daemon::compaction::orchestrator";
constexpr std::string_view kMainPromptCacheContext = "main";
constexpr std::string_view kSubagentPromptCacheContext = "subagent";
constexpr std::string_view kLedgerReminderSlug = "subagent-progress-ledger";
constexpr std::string_view kLedgerReminderLead =
    "Durable progress ledger (resume from this; do not redo completed work):";
constexpr std::string_view kInventoryPrefix = "builtin.agents_md.inventory.";

using E = core::DaemonEvent;

}  // namespace

CompactionSubject::CompactionSubject(std::shared_ptr<state::AppState> app, TurnSlotRelease release)
    : app_(std::move(app)),
      release_(std::move(release)),
      session_id_(app_->session_id()),
      project_dir_(app_->identity.session_context.project_dir),
      sessions_root_(app_->identity.sessions_root),
      // Views into the application state that share its lifetime.
      session_state_(app_, &app_->session.session_state),
      history_(app_->session.session_history.messages),
      usage_(app_->session.session_history.usage),
      plan_epoch_(app_, &app_->session.plan_epoch),
      shell_env_(app_, &app_->session.shell_env) {}

CompactionSubject::CompactionSubject(std::shared_ptr<state::AppState> parent, const turn_runner::TurnRunner& runner,
                                     SubagentCompactionState state)
    : app_(std::move(parent)),
      sub_(std::move(state)),
      session_id_(runner.identity.session_id),
      project_dir_(runner.identity.project_dir),
      sessions_root_(runner.identity.sessions_root),
      session_state_(runner.session.session_state),
      history_(runner.emitter.conversation),
      usage_(runner.attempt.last_usage),
      shell_env_(runner.session.shell_env) {}

std::shared_ptr<CompactionSubject> CompactionSubject::main_session(std::shared_ptr<state::AppState> app,
                                                                   TurnSlotRelease release) {
  return std::make_shared<CompactionSubject>(std::move(app), std::move(release));
}

std::shared_ptr<CompactionSubject> CompactionSubject::subagent(const turn_runner::TurnRunner& runner) {
  if (!runner.emitter.subagent_log_path || !runner.identity.subagent_handle) return nullptr;
  const std::shared_ptr<turn_runner::SubagentRuntimeContext>& context = runner.session.subagent_context;
  if (!context || !context->app || !runner.session.session_state || !runner.session.config) return nullptr;
  SubagentCompactionState state;
  state.config = runner.session.config;
  state.prompt_cache_context = std::string(kSubagentPromptCacheContext);
  state.model = ModelSnapshot{runner.model_with_served_limits(), runner.model.reasoning_effort};
  state.log_path = *runner.emitter.subagent_log_path;
  state.handle = *runner.identity.subagent_handle;
  if (runner.attempt.root_conversation) state.root_conversation_id = runner.attempt.root_conversation->get();
  state.provider = runner.model.provider;
  state.turn_state = runner.entry.agent_compaction;
  state.progress_ledger =
      state.turn_state->with([](const turn_runner::AgentCompactionTurnState& s) { return s.progress_ledger; });
  state.non_interactive = state::session_non_interactive(*context->app);
  state.facet_name = context->caller_facet_name();
  state.write_lock = runner.emitter.subagent_write_lock;
  state.events = runner.emitter.event_sender;
  std::shared_ptr<state::AppState> parent = context->app;
  return std::shared_ptr<CompactionSubject>(new CompactionSubject(std::move(parent), runner, std::move(state)));
}

std::shared_ptr<const config::EffectiveConfig> CompactionSubject::config() const {
  if (sub_) return sub_->config;
  return app_->models.config.load();
}

bool CompactionSubject::suppressed() const {
  if (!sub_) return suppressed_until(*app_).has_value();
  const std::optional<rt::Instant> deadline =
      sub_->turn_state->with([](const turn_runner::AgentCompactionTurnState& s) { return s.suppressed_until; });
  return deadline && rt::current_clock().now() < *deadline;
}

void CompactionSubject::arm_suppression(std::uint64_t seconds) const {
  if (!sub_) {
    set_suppression(*app_, seconds);
    return;
  }
  const rt::Instant deadline = arm_suppression_deadline(seconds);
  sub_->turn_state->with([&](turn_runner::AgentCompactionTurnState& s) { s.suppressed_until = deadline; });
}

bool CompactionSubject::try_claim_active(const core::CompactionId& id) const {
  if (!sub_) return true;
  return sub_->turn_state->with([&](turn_runner::AgentCompactionTurnState& s) {
    if (s.active_compaction) return false;
    s.active_compaction = id;
    return true;
  });
}

void CompactionSubject::finish() const {
  if (finished_.exchange(true)) return;
  if (!sub_) {
    cleanup_compaction(app_, release_);
    return;
  }
  sub_->turn_state->with([](turn_runner::AgentCompactionTurnState& s) { s.active_compaction.reset(); });
}

std::optional<std::string> CompactionSubject::subagent_handle() const {
  if (sub_) return sub_->handle;
  return std::nullopt;
}

std::filesystem::path CompactionSubject::durable_log_path() const {
  if (sub_) return sub_->log_path;
  return history::log_path(history::resolve_session_dir(sessions_root_, session_id_));
}

std::shared_ptr<providers::Provider> CompactionSubject::resolve_provider(const config::ModelConfig& model) const {
  if (sub_) return sub_->provider;
  const std::shared_ptr<const state::ProviderMap> providers = app_->models.providers.load();
  auto it = providers->find(model.provider);
  if (it == providers->end()) return nullptr;
  return it->second;
}

ModelSnapshot CompactionSubject::model_snapshot() const {
  if (sub_) return sub_->model;
  const std::shared_ptr<const config::EffectiveConfig> current = config();
  turn_runner::MainSessionSelection selection = turn_runner::resolve_main_session_selection(*app_, *current);
  const provider_health::served_model::EffectiveLimits limits = provider_health::served_model::resolve(
      app_->provider_runtime.served_model, selection.model.name, selection.reasoning_effort,
      selection.model.context_window, selection.model.max_output_tokens_per_turn);
  ModelSnapshot snapshot{std::move(selection.model), selection.reasoning_effort};
  snapshot.model.context_window = limits.context_window;
  snapshot.model.max_output_tokens_per_turn = limits.output_reserve;
  return snapshot;
}

std::optional<std::string> CompactionSubject::compaction_hint() const {
  if (sub_) return std::nullopt;
  const std::string facet = app_->session.active_facet.get();
  std::optional<services::FacetDefinition> definition = app_->services.facet_registry.load()->get(facet);
  if (!definition) return std::nullopt;
  return definition->compaction_hint;
}

providers::ProviderTurnIdentity CompactionSubject::turn_identity(std::span<const core::Message> history) const {
  namespace ph = agent_loop::provider_history;
  providers::ProviderTurnIdentity identity;
  identity.session_id = std::string(session_id_.as_str());
  const std::optional<std::string> context = subagent_handle();
  identity.thread_id = ph::provider_thread_epoch(session_id_, context, history).thread_id;
  std::optional<std::string> root = sub_ ? sub_->root_conversation_id : app_->session.root_conversation_id->get();
  identity.conversation_id = root ? std::move(*root) : ph::root_conversation_id_for_history(session_id_, history);
  if (sub_) {
    identity.prompt_cache_context = sub_->prompt_cache_context;
    identity.subagent_chain.push_back(sub_->handle);
  } else {
    identity.prompt_cache_context = std::string(kMainPromptCacheContext);
  }
  return identity;
}

hooks::DispatchEnv CompactionSubject::dispatch_env() const {
  hooks::DispatchEnv env;
  env.session_id = std::string(session_id_.as_str());
  env.project_dir = project_dir_.string();
  env.project_path = env.project_dir;
  env.agent_cwd = session_state_->with([](const core::DurableSessionState& s) { return s.cwd.current().string(); });
  env.bash_path = shell_process::resolve_bash_path_from_process_env().string();
  env.facet_name = sub_ ? sub_->facet_name : app_->session.active_facet.get();
  env.model_name = model_snapshot().model.name;
  if (shell_env_) env.env = shell_env_->with([](const core::SessionShellEnv& shell) { return shell.env_vars; });
  env.non_interactive = sub_ ? sub_->non_interactive : state::session_non_interactive(*app_);
  env.goal_active = session_state_->with([](const core::DurableSessionState& s) { return s.is_goal_active(); });
  return env;
}

std::shared_ptr<hooks::HookDispatcher> CompactionSubject::hook_dispatcher() const {
  return app_->services.hook_dispatcher.get();
}

std::vector<core::TodoSnapshot> CompactionSubject::todos() const {
  return session_state_->with([](const core::DurableSessionState& s) { return s.todo_snapshots(); });
}

CarriedFilesInputs CompactionSubject::carried_files_inputs() const {
  CarriedFilesInputs inputs;
  std::optional<std::string> goal_file;
  session_state_->with([&](const core::DurableSessionState& s) {
    inputs.flags = s.flags;
    if (s.goal) goal_file = s.goal->file.path;
  });
  inputs.project_dir = project_dir();
  if (plan_epoch_) {
    plan_epoch_->with([&](const core::PlanEpoch& epoch) {
      if (epoch.phase != core::PlanEpoch::Phase::none && !epoch.path.empty())
        inputs.plan_path = std::filesystem::path(epoch.path);
    });
  }
  if (goal_file) inputs.goal_path = history::resolve_session_dir(sessions_root_, session_id_) / *goal_file;
  return inputs;
}

const std::filesystem::path& CompactionSubject::project_dir() const { return project_dir_; }

std::filesystem::path CompactionSubject::cwd_base_dir() const {
  return session_state_->with([](const core::DurableSessionState& s) { return s.cwd.floor(); });
}

agents_ledger::Ledger CompactionSubject::agents_md_ledger() const {
  std::optional<boost::json::value> value = session_state_->with([](const core::DurableSessionState& s) {
    auto it = s.session_scratch.find(std::string(agents_ledger::kLedgerKey));
    return it == s.session_scratch.end() ? std::optional<boost::json::value>() : std::optional<boost::json::value>(it->second);
  });
  return agents_ledger::parse_ledger(value);
}

std::optional<core::CurrentGoal> CompactionSubject::current_goal() const {
  return session_state_->with([](const core::DurableSessionState& s) { return s.goal; });
}

std::vector<std::string> CompactionSubject::activated_skills() const {
  return session_state_->with([](const core::DurableSessionState& s) {
    std::vector<std::string> names;
    for (const auto& [key, value] : s.session_scratch)
      if (std::optional<std::string> name = prompt::skill_name_from_scratch(key, value)) names.push_back(std::move(*name));
    return names;
  });
}

std::optional<core::Message> CompactionSubject::ledger_reminder(const core::CompactionId& id) const {
  if (!sub_) return std::nullopt;
  if (!sub_->progress_ledger) return std::nullopt;
  const tools::ProgressLedger copy = sub_->progress_ledger->get();
  std::optional<std::string> rendered = tools::render_progress_ledger_if_nonempty(copy);
  if (!rendered || rendered->empty()) return std::nullopt;
  core::SystemReminder reminder;
  reminder.slug = std::string(kLedgerReminderSlug);
  reminder.display_name = "Progress ledger";
  reminder.body = std::string(kLedgerReminderLead) + "\n" + *rendered;
  reminder.reason = core::KnownSystemReminderReason{core::KnownSystemReminderReason::PostCompaction{id}};
  reminder.emitted_at = base::now_utc();
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

std::vector<std::filesystem::path> CompactionSubject::subagent_inventory_paths() const {
  if (!sub_) return {};
  std::vector<std::filesystem::path> paths;
  const std::filesystem::path base = session_state_->with([&](const core::DurableSessionState& s) {
    for (auto it = s.session_scratch.lower_bound(std::string(kInventoryPrefix));
         it != s.session_scratch.end() && it->first.starts_with(kInventoryPrefix); ++it)
      if (it->second.is_string()) paths.emplace_back(std::string(it->second.get_string()));
    return s.cwd.floor();
  });
  if (!base.empty()) {
    const agents_context::AgentsLoader loader;
    if (std::optional<std::filesystem::path> found = loader.discover_in_directory(base)) paths.push_back(std::move(*found));
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

history::HistoryLogSnapshot CompactionSubject::history_snapshot() const {
  return history_->with([](const history::HistoryLog& log) { return log.snapshot(); });
}

void CompactionSubject::apply_to_session_state(std::span<const core::StateDelta> deltas) const {
  if (deltas.empty()) return;
  const rl::Timestamp now = base::now_utc();
  session_state_->with([&](core::DurableSessionState& s) {
    for (const core::StateDelta& delta : deltas) core::apply_delta_to_state(s, delta, now);
  });
}

void CompactionSubject::rotate_lineage() const {
  if (!sub_) app_->rotate_session_lineage();
}

void CompactionSubject::store_root_conversation_id() const {
  if (sub_) return;
  std::string root = history_->with([&](const history::HistoryLog& log) {
    return agent_loop::provider_history::root_conversation_id_for_history(session_id_, log.messages());
  });
  app_->session.root_conversation_id->set(std::move(root));
}

void CompactionSubject::reset_transient_usage() const {
  if (usage_) usage_->set(std::nullopt);
  if (sub_) return;
  app_->invalidate_cache_hit_state();
  app_->session.turn_usage_ring.with([](std::deque<usage::TurnUsageRecordV1>& ring) { ring.clear(); });
}

rt::Task<void> CompactionSubject::reset_usage_tracking(std::shared_ptr<const CompactionSubject> subject,
                                                       config::ModelVariant variant) {
  subject->reset_transient_usage();
  if (!subject->is_main_session()) co_return;
  std::shared_ptr<state::AppState> app = subject->app();
  const std::filesystem::path side =
      history::usage_sibling_path(history::resolve_session_dir(app->identity.sessions_root, app->session_id()));
  std::error_code ec;
  if (!std::filesystem::remove(side, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    OW_LOG_WARN(kUsageResetTarget,
                "compaction: failed to remove stale usage sibling; rescue-seed may load pre-compaction estimate on next "
                "restart",
                {"path", side.string()}, {"err", ec.message()});
  }
  history::HistoryLogSnapshot history = subject->history_snapshot();
  auto job = [history = std::move(history), variant] {
    return agent_loop::provider_history::estimate_stable_usage_for_history(history.messages(), variant);
  };
  auto handle = rt::spawn_blocking(std::move(job), "compaction-stable-usage");
  auto estimated = co_await handle.join();
  if (!estimated) {
    OW_LOG_ERROR(kUsageResetTarget, "compaction stable-usage estimation task failed", {"join_err", estimated.error().message});
    app->session.published_stable_usage.set(std::nullopt);
    co_return;
  }
  app->session.published_stable_usage.set(std::move(*estimated));
}

void CompactionSubject::post_compaction_state_resets(bool arm_exposure) const {
  if (sub_) {
    session_state_->with([](core::DurableSessionState& s) {
      s.revealed_tools.clear();
      s.context_scratch.clear();
    });
    return;
  }
  std::optional<std::string> locked = session_state_->with([](core::DurableSessionState& s) {
    std::optional<std::string> format = std::exchange(s.edit_format, std::nullopt);
    // Beside no lock, the source marks the next one as a re-acquisition after this compaction.
    s.edit_format_source = core::LockSource::post_compaction;
    s.revealed_tools.clear();
    s.retained_edit_formats.clear();
    s.context_scratch.clear();
    return format;
  });
  const std::string next = provider_setup::resolve_edit_format(model_snapshot().model.edit_format);
  const std::string previous = provider_setup::resolve_edit_format(locked);
  if (!arm_exposure) return;
  tool_registry::ExposureLedger& ledger = app_->session.exposure_ledger;
  ledger.arm_exposure_discontinuity(core::ExposurePlanDiscontinuityTrace{core::ExposurePlanDiscontinuityTrace::CompactionReset{}});
  if (previous != next) {
    ledger.arm_exposure_discontinuity(core::ExposurePlanDiscontinuityTrace{
        core::ExposurePlanDiscontinuityTrace::SessionEditFormatRelocked{previous, next}});
  }
}

rt::Task<history::Result<void>> CompactionSubject::append(std::shared_ptr<const CompactionSubject> subject,
                                                          std::vector<core::Message> messages) {
  if (subject->is_main_session()) {
    history::HistoryTx tx = history::HistoryTx::for_state(subject->app());
    co_return co_await tx.append(std::move(messages));
  }
  // The sub-agent's own log and its in-memory history, under its own write lock.
  history::SessionHistorySlots slots;
  slots.write_lock = subject->sub_->write_lock;
  history::HistoryTx tx(history::HistoryTarget{history::HistoryTarget::Path{subject->sub_->log_path}}, slots);
  tx.messages = subject->history_;
  tx.usage = subject->usage_;
  tx.estimate_cache = nullptr;
  tx.mutation_counter = nullptr;
  if (subject->app()) tx.screen = subject->app()->append_screen();
  co_return co_await tx.append(std::move(messages));
}

rt::Task<void> CompactionSubject::emit(std::shared_ptr<const CompactionSubject> subject, core::DaemonEvent event) {
  std::optional<core::SyncRecordKindV1> record;
  if (subject->is_main_session()) record = compaction_sync_record(event);
  const std::optional<dispatch::ScopedEventSender> sender =
      subject->sub_ ? subject->sub_->events : std::optional<dispatch::ScopedEventSender>(subject->app()->event_sender());
  bool sent = false;
  if (sender) sent = (co_await sender->send(std::move(event))).has_value();
  if (!sent) OW_LOG_WARN(kSubjectTarget, "compaction: dispatch mpsc closed; event dropped", {"err", "channel closed"});
  if (record) co_await state::AppState::publish_after_mutation(subject->app(), std::move(*record));
}

std::optional<core::SyncRecordKindV1> compaction_sync_record(const core::DaemonEvent& event) {
  using K = core::SyncRecordKindV1;
  if (const auto* e = event.get_if<E::CompactionStarted>()) {
    if (e->subagent_handle) return std::nullopt;
    return K{K::CompactionStarted{e->compaction_id.to_string()}};
  }
  if (const auto* e = event.get_if<E::CompactionComplete>()) {
    if (e->subagent_handle) return std::nullopt;
    return K{K::CompactionCompleted{e->compaction_id.to_string()}};
  }
  if (const auto* e = event.get_if<E::CompactionCancelled>()) {
    if (e->subagent_handle) return std::nullopt;
    return K{K::CompactionFailed{e->compaction_id.to_string(),
                                 "cancelled: " + std::string(core::cancellation_reason_name(e->reason))}};
  }
  if (const auto* e = event.get_if<E::CompactionFailed>()) {
    if (e->subagent_handle) return std::nullopt;
    return K{K::CompactionFailed{e->compaction_id.to_string(), policy::failure_reason_debug(e->reason)}};
  }
  return std::nullopt;
}

}  // namespace ow::daemon::compaction
