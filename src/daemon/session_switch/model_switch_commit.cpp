#include "daemon/session_switch/model_switch_commit.hpp"

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "daemon/agent_loop/history/native_context_records.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::session_switch {

void rollback_model_switch_prefix(const std::shared_ptr<state::AppState>& app, std::size_t prefix_length) {
  const history::SessionHistorySlots& slots = app->session.session_history;
  // Only the switch's entries lie beyond the prefix: the caller holds the history write lock.
  slots.messages->with([&](history::HistoryLog& log) { log.truncate(prefix_length); });
  slots.mutation_counter->fetch_add(1);
  slots.estimate_cache->set(history::HistoryEstimateCache{});
  app->resume.history_generation.fetch_add(1);
}

rt::Task<std::expected<std::optional<core::Message>, std::string>> prepare_switch_portable_context(
    std::shared_ptr<state::AppState> app, std::shared_ptr<const config::EffectiveConfig> effective,
    config::ModelConfig target, core::ResolvedSelectionSnapshotV1 snapshot, std::filesystem::path session_dir) {
  using Result = std::expected<std::optional<core::Message>, std::string>;
  const config::Config& config = effective->config;
  const auto provider_config = std::find_if(config.providers.begin(), config.providers.end(),
                                            [&](const config::ProviderConfig& p) { return p.name == target.provider; });
  const agent_loop::provider_history::NativeContextRecords& records =
      agent_loop::provider_history::native_context_records();
  const std::vector<core::Message> log = app->session.session_history.messages->with(
      [](const history::HistoryLog& l) { return l.messages(); });
  const bool native = records.native_occupancy(log).holds_native_context();
  const bool conversion_required =
      native && (provider_config == config.providers.end() ||
                 records.portable_need_for_history(log, target, *provider_config));
  if (!conversion_required) co_return Result(std::nullopt);
  if (provider_config == config.providers.end())
    co_return Result(std::unexpect, "target provider configuration is unavailable");
  const std::shared_ptr<const state::ProviderMap> providers = app->models.providers.load();
  const auto instance = providers->find(provider_config->name);
  if (instance == providers->end() || !instance->second)
    co_return Result(std::unexpect, "target provider instance is unavailable");
  agent_loop::request::PortableConversionInputs inputs;
  inputs.provider = instance->second;
  inputs.selection = std::move(snapshot);
  inputs.history = log;
  inputs.history_path = history::log_path(session_dir);
  inputs.config = effective;
  inputs.session_id = app->session_id();
  inputs.model = target;
  inputs.provider_config = *provider_config;
  inputs.shutdown = app->events.shutdown_receiver;
  inputs.todos = [app] {
    return app->session.session_state.with([](const core::DurableSessionState& s) { return s.todo_snapshots(); });
  };
  auto prepared =
      co_await agent_loop::request::portable_context_converter().prepare_portable_context_with_inputs(std::move(inputs));
  if (!prepared) co_return Result(std::unexpect, std::move(prepared.error()));
  if (!*prepared) co_return Result(std::nullopt);
  co_return Result(core::Message{core::Message::PortableContextTransitionV1{(*prepared)->transition}});
}

void commit_live_model_change(const std::shared_ptr<state::AppState>& app, const LiveModelChange& change) {
  app->models.active_model.set(change.to_selection);
  app->models.reasoning_effort.set(change.to_reasoning_effort);
  app->models.model_request_options.with(
      [&](state::ModelRequestOptionsState& s) { s.commit_assignments(change.to_assignments); });
  app->provider_runtime.active_route->set(change.route);
  if (change.edit_format_plan) {
    const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
    const std::vector<std::string> disabled =
        config->config.daemon ? config->config.daemon->disabled_tools : std::vector<std::string>{};
    auto committed = tool_registry::commit_edit_format_change(app->session.session_state, app->services.tool_registry,
                                                              app->guards.scratch_space.get(), disabled, std::nullopt,
                                                              *change.edit_format_plan);
    if (!committed)
      OW_LOG_ERROR(kModelSwitchTarget, "failed to apply the edit-format change of a model switch",
                   {"error", committed.error()});
  }
  app->session.session_history.usage->set(std::nullopt);
  app->invalidate_cache_hit_state();
  app->session.turn_usage_ring.with([](std::deque<usage::TurnUsageRecordV1>& ring) { ring.clear(); });
  const std::filesystem::path side = history::usage_sibling_path(change.session_dir);
  std::error_code ec;
  if (!std::filesystem::remove(side, ec) && ec && ec != std::errc::no_such_file_or_directory)
    OW_LOG_WARN(kModelSwitchTarget, std::string(change.usage_removal_warning), {"path", side.string()},
                {"err", ec.message()});
  app->session.request_overhead->set(std::nullopt);
}

void store_root_conversation_id_of(const state::AppState& app) {
  const core::SessionId& session = app.session_id();
  std::string root = app.session.session_history.messages->with([&](const history::HistoryLog& log) {
    return agent_loop::provider_history::root_conversation_id_for_history(session, log.messages());
  });
  app.session.root_conversation_id->set(std::move(root));
}

}  // namespace ow::daemon::session_switch
