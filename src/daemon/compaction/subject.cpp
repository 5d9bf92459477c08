#include "daemon/compaction/subject.hpp"

#include <system_error>

#include "base/log/log.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/provider_health/served_model.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/compaction_slots.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kSubjectTarget = "ostrawind_daemon::compaction::subject";
constexpr std::string_view kUsageResetTarget = "ostrawind_daemon::compaction::orchestrator";
constexpr std::string_view kMainPromptCacheContext = "main";

using E = core::DaemonEvent;

}  // namespace

CompactionSubject::CompactionSubject(std::shared_ptr<state::AppState> app, TurnSlotRelease release)
    : app_(std::move(app)), release_(std::move(release)) {}

std::shared_ptr<CompactionSubject> CompactionSubject::main_session(std::shared_ptr<state::AppState> app,
                                                                   TurnSlotRelease release) {
  return std::make_shared<CompactionSubject>(std::move(app), std::move(release));
}

std::shared_ptr<const config::EffectiveConfig> CompactionSubject::config() const { return app_->models.config.load(); }

bool CompactionSubject::suppressed() const { return suppressed_until(*app_).has_value(); }

void CompactionSubject::arm_suppression(std::uint64_t seconds) const { set_suppression(*app_, seconds); }

void CompactionSubject::finish() const {
  if (finished_.exchange(true)) return;
  cleanup_compaction(app_, release_);
}

std::filesystem::path CompactionSubject::durable_log_path() const {
  return history::log_path(history::resolve_session_dir(app_->identity.sessions_root, app_->session_id()));
}

std::shared_ptr<providers::Provider> CompactionSubject::resolve_provider(const config::ModelConfig& model) const {
  const std::shared_ptr<const state::ProviderMap> providers = app_->models.providers.load();
  auto it = providers->find(model.provider);
  if (it == providers->end()) return nullptr;
  return it->second;
}

ModelSnapshot CompactionSubject::model_snapshot() const {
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
  const std::string facet = app_->session.active_facet.get();
  std::optional<services::FacetDefinition> definition = app_->services.facet_registry.load()->get(facet);
  if (!definition) return std::nullopt;
  return definition->compaction_hint;
}

providers::ProviderTurnIdentity CompactionSubject::turn_identity(std::span<const core::Message> history) const {
  const core::SessionId& session = app_->session_id();
  providers::ProviderTurnIdentity identity;
  identity.session_id = std::string(session.as_str());
  identity.thread_id = agent_loop::provider_history::provider_thread_epoch(session, std::nullopt, history).thread_id;
  std::optional<std::string> root = app_->session.root_conversation_id->get();
  identity.conversation_id = root ? std::move(*root) : agent_loop::provider_history::root_conversation_id_for_history(session, history);
  identity.prompt_cache_context = std::string(kMainPromptCacheContext);
  return identity;
}

hooks::DispatchEnv CompactionSubject::dispatch_env() const {
  hooks::DispatchEnv env;
  env.session_id = std::string(app_->session_id().as_str());
  env.project_dir = app_->identity.session_context.project_dir.string();
  env.project_path = env.project_dir;
  env.agent_cwd = app_->session.session_state.with([](const core::DurableSessionState& s) { return s.cwd.current().string(); });
  env.bash_path = shell_process::resolve_bash_path_from_process_env().string();
  env.facet_name = app_->session.active_facet.get();
  env.model_name = model_snapshot().model.name;
  env.env = app_->session.shell_env.with([](const core::SessionShellEnv& shell) { return shell.env_vars; });
  env.non_interactive = false;
  env.goal_active = app_->session.session_state.with([](const core::DurableSessionState& s) { return s.is_goal_active(); });
  return env;
}

std::shared_ptr<hooks::HookDispatcher> CompactionSubject::hook_dispatcher() const {
  return app_->services.hook_dispatcher.get();
}

std::vector<core::TodoSnapshot> CompactionSubject::todos() const {
  return app_->session.session_state.with([](const core::DurableSessionState& s) { return s.todo_snapshots(); });
}

CarriedFilesInputs CompactionSubject::carried_files_inputs() const {
  CarriedFilesInputs inputs;
  std::optional<std::string> goal_file;
  app_->session.session_state.with([&](const core::DurableSessionState& s) {
    inputs.flags = s.flags;
    if (s.goal) goal_file = s.goal->file.path;
  });
  inputs.project_dir = project_dir();
  app_->session.plan_epoch.with([&](const core::PlanEpoch& epoch) {
    if (epoch.phase != core::PlanEpoch::Phase::none && !epoch.path.empty()) inputs.plan_path = std::filesystem::path(epoch.path);
  });
  if (goal_file) {
    const std::filesystem::path session_dir = history::resolve_session_dir(app_->identity.sessions_root, app_->session_id());
    inputs.goal_path = session_dir / *goal_file;
  }
  return inputs;
}

const std::filesystem::path& CompactionSubject::project_dir() const { return app_->identity.session_context.project_dir; }

std::filesystem::path CompactionSubject::cwd_base_dir() const {
  return app_->session.session_state.with([](const core::DurableSessionState& s) { return s.cwd.floor(); });
}

agents_ledger::Ledger CompactionSubject::agents_md_ledger() const {
  std::optional<boost::json::value> value = app_->session.session_state.with([](const core::DurableSessionState& s) {
    auto it = s.session_scratch.find(std::string(agents_ledger::kLedgerKey));
    return it == s.session_scratch.end() ? std::optional<boost::json::value>() : std::optional<boost::json::value>(it->second);
  });
  return agents_ledger::parse_ledger(value);
}

std::optional<core::CurrentGoal> CompactionSubject::current_goal() const {
  return app_->session.session_state.with([](const core::DurableSessionState& s) { return s.goal; });
}

history::HistoryLogSnapshot CompactionSubject::history_snapshot() const {
  return app_->session.session_history.messages->with([](const history::HistoryLog& log) { return log.snapshot(); });
}

void CompactionSubject::rotate_lineage() const { app_->rotate_session_lineage(); }

void CompactionSubject::store_root_conversation_id() const {
  const core::SessionId& session = app_->session_id();
  std::string root = app_->session.session_history.messages->with([&](const history::HistoryLog& log) {
    return agent_loop::provider_history::root_conversation_id_for_history(session, log.messages());
  });
  app_->session.root_conversation_id->set(std::move(root));
}

void CompactionSubject::reset_transient_usage() const {
  app_->session.session_history.usage->set(std::nullopt);
  app_->invalidate_cache_hit_state();
  app_->session.turn_usage_ring.with([](std::deque<usage::TurnUsageRecordV1>& ring) { ring.clear(); });
}

rt::Task<void> CompactionSubject::reset_usage_tracking(std::shared_ptr<const CompactionSubject> subject,
                                                       config::ModelVariant variant) {
  subject->reset_transient_usage();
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
  std::optional<std::string> locked = app_->session.session_state.with([](core::DurableSessionState& s) {
    std::optional<std::string> format = std::exchange(s.edit_format, std::nullopt);
    s.edit_format_source.reset();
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
  history::HistoryTx tx = history::HistoryTx::for_state(subject->app());
  co_return co_await tx.append(std::move(messages));
}

rt::Task<void> CompactionSubject::emit(std::shared_ptr<const CompactionSubject> subject, core::DaemonEvent event) {
  std::optional<core::SyncRecordKindV1> record = compaction_sync_record(event);
  const dispatch::ScopedEventSender sender = subject->app()->event_sender();
  auto sent = co_await sender.send(std::move(event));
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
