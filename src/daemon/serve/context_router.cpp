#include "daemon/serve/context_router.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "core/catalog/catalog.hpp"
#include "core/ids/directories.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/agents_ledger/agents_ledger.hpp"
#include "daemon/history/history_log.hpp"
#include "daemon/history/public_spool.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/model_options/provider_types.hpp"
#include "daemon/state/public_history_calls.hpp"
#include "daemon/tool_registry/catalog_projection.hpp"
#include "daemon/usage/usage_accounting.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::serve {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContextRouterTarget = "ostrawind_daemon";
using E = DaemonStartupError;

std::uint64_t since(rt::Instant started) { return elapsed_ms(rt::current_clock().now() - started); }

std::optional<std::string> last_compaction_summary(const std::vector<core::Message>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (const auto* f = std::get_if<core::Message::CompactionFencepost>(&it->value)) return f->summary;
  }
  return std::nullopt;
}

std::optional<core::ContextUsageSnapshot> context_usage(const state::AppState& state, const core::ResolvedSelectionV1& active) {
  const std::optional<usage::UsageSnapshot> recorded = state.session.published_stable_usage.get();
  if (!recorded) return std::nullopt;
  const auto config = state.models.config.load();
  const auto model = config->config.models.find(active.model);
  if (model == config->config.models.end() || model->second.context_window.value_or(0) == 0) return std::nullopt;
  const bool includes_cache = model_options::accounting_family_for_model(config->config, model->second) ==
                              model_options::AccountingFamily::InputIncludesCache;
  core::ContextUsageSnapshot usage;
  usage.used_tokens = usage::used_context_tokens(*recorded, includes_cache);
  usage.limit_tokens = *model->second.context_window;
  usage.source = recorded->source;
  usage.usage_includes_fixed_overhead = recorded->source == core::UsageSource::provider;
  return usage;
}

}  // namespace

core::SessionSyncSnapshotV1 startup_projection_seed(const state::AppState& state, core::SessionSyncSnapshotV1 snapshot) {
  const core::ResolvedSelectionV1 active = state.models.active_model.get();
  const std::optional<core::ReasoningEffort> effort = state.models.reasoning_effort.get();
  const state::ModelRequestOptionsState options = state.models.model_request_options.get();
  snapshot.selections.facet = state.session.active_facet.get();
  snapshot.selections.model = active.model;
  snapshot.selections.effort = effort ? std::optional<std::string>(std::string(effort->as_str())) : std::nullopt;
  {
    const auto config = state.models.config.load();
    const auto model = config->config.models.find(active.model);
    if (model != config->config.models.end()) {
      auto resolved =
          model_options::resolve_model_request_options_from_config(config->config, model->second, options.assignments);
      resolved.last_observed = options.last_observed;
      snapshot.selections.request_options = std::move(resolved);
    }
  }
  const core::DurableSessionState session = state.session.session_state.get();
  snapshot.todos = session.todo_snapshots();
  snapshot.goal = session.goal ? std::optional<core::GoalStatusResponse>(core::GoalStatusResponse{session.goal})
                               : std::nullopt;
  snapshot.context.usage = context_usage(state, active);
  // Fenceposts are among the messages a load keeps decoded: reading only those spares a resumed
  // log the decoding of every record before the first client is served.
  snapshot.context.last_compaction_summary = state.session.session_history.messages->with(
      [](const history::HistoryLog& h) { return last_compaction_summary(h.decoded_messages()); });
  const state::SessionTitleProjection title = state.session_title_projection();
  snapshot.title = title.title;
  snapshot.title_applied = title.applied;
  snapshot.active_blocks.clear();
  snapshot.queue.items.clear();
  snapshot.interrogatives.clear();
  snapshot.jobs.clear();
  snapshot.turn.reset();
  snapshot.operation_window.reset();
  snapshot.notification_count = 0;
  return snapshot;
}

rt::Task<void> load_startup_agents_context(StartupContext* ctx) {
  std::shared_ptr<state::AppState> app = ctx->app_state;
  app->agents_md.config_dir_override.set(ctx->args().global_config);
  const agents_context::AgentsLoader loader = agents_context::shared_loader(*app);
  const templating::TemplateContext context =
      agents_context::agents_md_template_context_from_state(*app, agents_context::active_model_descriptor(*app));
  const bool follow = agents_context::follow_symlinks_for_configs(*app);
  const fs::path project = ctx->early.project_root;
  std::vector<agents_context::AgentsContextFile> loaded;
  std::vector<services::SymlinkSkipNotice> skipped;
  const auto keep = [&](agents_context::ContextLoad load) {
    const std::size_t count = load.files.size();
    loaded.insert(loaded.end(), std::make_move_iterator(load.files.begin()), std::make_move_iterator(load.files.end()));
    skipped.insert(skipped.end(), std::make_move_iterator(load.skipped_symlinks.begin()),
                   std::make_move_iterator(load.skipped_symlinks.end()));
    return count;
  };

  // Phase 26: the global configuration directory.
  rt::Instant started = rt::current_clock().now();
  // Named first: a temporary argument of a co_await is freed twice (docs/HACKING.md).
  std::optional<fs::path> global_dir = agents_context::global_config_dir(*app);
  const std::size_t global_count =
      keep(co_await agents_context::load_global_agents_context(loader, std::move(global_dir), context, follow));
  OW_LOG_DEBUG(kContextRouterTarget, "startup phase finished", {"phase", "agents_context_global"}, {"elapsed_ms", since(started)},
               {"files_loaded", global_count});

  // Phase 27: the ancestors of the canonical project path, outermost first.
  started = rt::current_clock().now();
  agents_context::ContextLoad ancestral = co_await agents_context::load_ancestor_agents_context(loader, project, context, follow);
  const std::size_t ancestors_probed = ancestral.ancestor_count;
  const std::size_t ancestral_count = keep(std::move(ancestral));
  OW_LOG_DEBUG(kContextRouterTarget, "startup phase finished", {"phase", "agents_context_ancestor"}, {"elapsed_ms", since(started)},
               {"ancestors_probed", ancestors_probed}, {"files_loaded", ancestral_count});

  // Phase 28: the project root as given.
  started = rt::current_clock().now();
  agents_context::ContextLoad own = co_await agents_context::load_project_root_agents_context(loader, project, context, follow);
  if (!own.discovered) {
    OW_LOG_DEBUG(kContextRouterTarget, "project-root AGENTS.md load complete (no context file discovered)", {"files_loaded", 0},
                 {"elapsed_ms", since(started)});
  } else {
    OW_LOG_DEBUG(kContextRouterTarget, "project-root AGENTS.md load complete", {"files_loaded", own.files.size()},
                 {"elapsed_ms", since(started)});
  }
  const std::size_t own_count = keep(std::move(own));
  OW_LOG_DEBUG(kContextRouterTarget, "startup phase finished", {"phase", "agents_context_project_root"}, {"elapsed_ms", since(started)},
               {"files_loaded", own_count});

  if (!skipped.empty()) {
    app->session.load_warnings.with([&](state::LoadWarnings& warnings) {
      for (const services::SymlinkSkipNotice& notice : skipped)
        warnings.symlink_warnings.push_back(core::SymlinkWarningInfo{notice.path, notice.description});
    });
  }
  // Every start-up file is a hit; an unchanged one keeps its place and read mark.
  for (agents_context::AgentsContextFile& file : loaded) {
    state::LoadedAgentsMd pair{file.content, file.dedup};
    (void)co_await agents_ledger::record_agents_md_hit(app, file.path, file.dedup, std::move(pair), true);
    ctx->startup_context_files.push_back(StartupContextFile{std::move(file.path), std::move(file.content), std::move(file.dedup)});
  }
}

rt::Task<std::expected<RouterPhase, DaemonStartupError>> seed_and_build_router(StartupContext* ctx) {
  std::shared_ptr<state::AppState> app = ctx->app_state;
  std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority;

  // The start-up projection: what the first snapshot a client reads already reflects.
  auto snapshot = co_await authority->snapshot();
  if (!snapshot) {
    OW_LOG_WARN(kContextRouterTarget, "sync authority unavailable while seeding startup projection");
  } else {
    core::SessionSyncSnapshotV1 seed = startup_projection_seed(*app, std::move(*snapshot));
    auto first_page = co_await state::capture_public_checkpoint(app);
    if (first_page) {
      seed.history.checkpoint_id = first_page->checkpoint_id;
      seed.history.total_items = first_page->total_items;
    } else {
      OW_LOG_DEBUG(kContextRouterTarget, "public history checkpoint unavailable during startup sync seeding",
                   {"error", first_page.error().display()});
    }
    auto installed = co_await authority->install_snapshot_reset_window(std::move(seed));
    if (!installed)
      OW_LOG_WARN(kContextRouterTarget, "sync authority unavailable after startup projection seed",
                  {"error", installed.error().display()});
  }
  history::discard_prepared_public_spool();   // whatever the load spooled and no capture took

  // The catalog baseline, serialised with every other catalog publication.
  {
    auto guard = co_await app->session.catalog_publication_lock.lock();
    std::vector<core::CatalogDomainV1> domains = core::all_catalog_domains();
    tool_registry::CatalogSources sources;
    (void)co_await tool_registry::publish_catalog_from_state_locked(app, std::move(domains), std::move(sources));
  }

  // Phase 29.
  const rt::Instant started = rt::current_clock().now();
  auto drain = app->events.drain_request_receiver.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
  if (!drain) co_return std::unexpected(E{E::ConfigResolution{"dispatch drain receiver already transferred"}});
  RouterPhase out{routes::build_router(app), std::move(*drain)};
  log_phase_elapsed("router_construction", started);
  co_return out;
}

rt::Task<void> record_resuming_client_context(StartupContext* ctx) {
  const fs::path sessions = ctx->options().sessions_dir;
  const core::SessionId id = ctx->session_id;
  const std::optional<std::string> harness = ctx->args().harness_type;   // the resuming client's
  const std::set<std::string> orchestrators = ctx->options().orchestrators;
  // Named first: a temporary argument of a co_await is freed twice (docs/HACKING.md).
  std::move_only_function<std::expected<void, session_metadata::SessionMetadataWriteError>()> cycle =
      [sessions, id, harness, orchestrators] {
        return session_metadata::write_client_context_fields(sessions, id, harness, orchestrators);
      };
  session_metadata::SessionMetadataLock lock = ctx->app_state->session.session_metadata_lock;
  auto written = co_await session_metadata::run_locked_metadata_cycle(std::move(lock), std::move(cycle));
  if (!written) {
    OW_LOG_WARN(kContextRouterTarget, "client-context metadata blocking task failed", {"error", written.error().message},
                {"session_id", id.as_str()});
  } else if (!*written) {
    OW_LOG_WARN(kContextRouterTarget, "failed to record resuming client's harness type in session.json",
                {"err", written->error().display()}, {"session_id", id.as_str()});
  }
}

}  // namespace ow::daemon::serve
