#include "daemon/routes/clear/clear.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/session_hooks/session_hooks.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/events.hpp"
#include "daemon/system_reminders/repo_status.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::routes {

namespace {

constexpr std::string_view kClearTarget = "ostrawind_daemon::routes::clear";

using Kind = ClearError::Kind;

ClearError failed(std::string text) { return ClearError{Kind::failed, std::move(text)}; }

// Appends one message through its own transaction; the history error's text on failure.
rt::Task<std::expected<void, std::string>> append_one(std::shared_ptr<state::AppState> app, core::Message message) {
  std::vector<core::Message> messages;
  messages.push_back(std::move(message));
  history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto appended = co_await tx.append(std::move(messages));
  if (!appended) co_return std::unexpected(appended.error().display());
  co_return std::expected<void, std::string>{};
}

std::filesystem::path session_dir(const state::AppState& app) {
  return history::resolve_session_dir(app.identity.sessions_root, app.session_id());
}

rt::Task<void> clear_notification_queue(std::shared_ptr<state::AppState> app) {
  auto cleared = co_await session_resume::clear_and_persist(session_dir(*app), app->resume.notification_queue);
  if (!cleared)
    OW_LOG_WARN(kClearTarget, "failed to clear notification queue during /clear; the clear itself succeeded",
                {"err", cleared.error().display()});
}

rt::Task<std::optional<core::Message>> repository_status_reminder(std::shared_ptr<state::AppState> app) {
  const config::Config& config = system_reminders::config_in_force(app->models.config.load());
  if (!system_reminders::repository_status_enabled(config)) co_return std::nullopt;
  auto handle = rt::spawn_blocking(
      [app] {
        return system_reminders::build_cwd_scoped_repository_status_message(
            *app, core::KnownSystemReminderReason::PostContextCleared{});
      },
      "post-clear-reminder");
  auto built = co_await handle.join();
  if (!built) {
    OW_LOG_WARN(kClearTarget, "post-/clear repository-status task failed; the clear itself succeeded",
                {"err", built.error().message});
    co_return std::nullopt;
  }
  co_return std::move(*built);
}

void reset_model_route(const state::AppState& app) {
  const std::shared_ptr<const config::EffectiveConfig> config = app.models.config.load();
  const std::string model = app.models.active_model.with([](const core::ResolvedSelectionV1& s) { return s.model; });
  const std::shared_ptr<const model_routing::ModelRoutingCatalog> catalog =
      model_routing::ModelRoutingCatalog::of(app.models.routing_catalog.load());
  auto route = catalog->route_for_active_model(config->config, model);
  app.provider_runtime.active_route->set(std::move(route));
}

std::uint32_t context_cleared_count(const state::AppState& app) {
  return app.session.session_history.messages->with([](const history::HistoryLog& log) {
    const auto messages = log.messages();
    return static_cast<std::uint32_t>(std::count_if(messages.begin(), messages.end(), [](const core::Message& m) {
      return std::holds_alternative<core::Message::ContextCleared>(m.value);
    }));
  });
}

hooks::DispatchEnv post_clear_env(const state::AppState& app) {
  hooks::DispatchEnv env;
  env.session_id = app.session_id().as_str();
  env.project_dir = app.identity.session_context.project_dir.string();
  env.project_path = env.project_dir;
  env.bash_path = shell_process::resolve_bash_path_from_process_env().string();
  env.facet_name = app.session.active_facet.get();
  env.model_name = app.models.active_model.with([](const core::ResolvedSelectionV1& s) { return s.model; });
  app.session.session_state.with([&](const core::DurableSessionState& s) {
    env.goal_active = s.is_goal_active();
    env.agent_cwd = s.cwd.current().string();
  });
  env.env = app.session.shell_env.with([](const core::SessionShellEnv& e) { return e.env_vars; });
  env.non_interactive = false;
  return env;
}

rt::Task<void> run_post_clear(std::shared_ptr<state::AppState> app) {
  boost::json::object input;
  input["session_id"] = app->session_id().as_str();
  input["clear_count"] = context_cleared_count(*app);
  const boost::json::value hook_input = std::move(input);
  const hooks::DispatchEnv env = post_clear_env(*app);
  const std::shared_ptr<hooks::HookDispatcher> dispatcher = app->services.hook_dispatcher.get();
  const dispatch::ScopedEventSender events = app->event_sender();
  auto reminder = co_await session_hooks::run_post_clear_hooks(hook_input, env, dispatcher, events);
  if (!reminder) co_return;
  // Persisted only: the hook's context reaches the next request, not the clients.
  auto appended = co_await append_one(app, std::move(*reminder));
  if (!appended)
    OW_LOG_WARN(kClearTarget, "failed to persist post_clear hook reminder; the clear itself succeeded",
                {"err", appended.error()});
}

}  // namespace

int ClearError::status() const {
  switch (kind) {
    case Kind::durable_state_inconsistent: return 503;
    case Kind::disabled: return 403;
    case Kind::turn_in_flight: return 409;
    case Kind::failed: return 500;
  }
  return 500;
}

std::string_view ClearError::code() const {
  switch (kind) {
    case Kind::durable_state_inconsistent: return history::DurableStateError::kCode;
    case Kind::disabled: return "context_clear_disabled";
    case Kind::turn_in_flight: return "turn_in_flight";
    case Kind::failed: return "context_clear_failed";
  }
  return "context_clear_failed";
}

std::string ClearError::message() const {
  switch (kind) {
    case Kind::durable_state_inconsistent: return std::string(history::DurableStateError::kMessage);
    case Kind::disabled: return "context clearing is disabled by configuration";
    case Kind::turn_in_flight: return "a turn is already in flight for this session";
    case Kind::failed: return text;
  }
  return text;
}

httpd::Response ClearError::response() const {
  return httpd::Response::json(status(), rl::to_json(core::ErrorBody{std::string(code()), message(), std::nullopt}));
}

std::string active_facet_snapshot(const state::AppState& app) { return app.session.active_facet.get(); }

void store_root_conversation_id(const state::AppState& app) {
  const core::SessionId& session = app.session_id();
  std::string root = app.session.session_history.messages->with([&](const history::HistoryLog& log) {
    return agent_loop::provider_history::root_conversation_id_for_history(session, log.messages());
  });
  app.session.root_conversation_id->set(std::move(root));
}

rt::Task<void> reseed_usage_after_clear(std::shared_ptr<state::AppState> app) {
  app->session.session_history.usage->set(std::nullopt);
  app->clear_usage_window();
  const std::filesystem::path side = history::usage_sibling_path(session_dir(*app));
  std::error_code ec;
  if (!std::filesystem::remove(side, ec) && ec && ec != std::errc::no_such_file_or_directory)
    OW_LOG_WARN(kClearTarget, "failed to remove stale usage sibling after /clear", {"path", side.string()},
                {"err", ec.message()});
  const config::ModelVariant variant =
      turn_runner::resolve_main_session_selection(*app, *app->models.config.load()).model.variant;
  history::HistoryLogSnapshot history =
      app->session.session_history.messages->with([](const history::HistoryLog& log) { return log.snapshot(); });
  auto handle = rt::spawn_blocking(
      [history = std::move(history), variant] {
        return agent_loop::provider_history::estimate_stable_usage_for_history(history.messages(), variant);
      },
      "clear-stable-usage");
  auto estimated = co_await handle.join();
  if (!estimated) {
    OW_LOG_WARN(kClearTarget, "post-/clear usage estimate task failed", {"err", estimated.error().message});
    app->session.published_stable_usage.set(std::nullopt);
    co_return;
  }
  app->session.published_stable_usage.set(std::move(*estimated));
}

rt::Task<std::expected<std::optional<core::Message>, ClearError>> append_manual_clear(std::shared_ptr<state::AppState> app) {
  using Result = std::expected<std::optional<core::Message>, ClearError>;
  const rl::Timestamp now = rl::Timestamp::from_system(rt::current_clock().utc_now());
  core::Message fencepost{core::Message::ContextCleared{active_facet_snapshot(*app), std::nullopt, now}};
  auto appended = co_await append_one(app, std::move(fencepost));
  if (!appended) co_return Result(std::unexpect, failed("failed to persist context clear: " + appended.error()));

  store_root_conversation_id(*app);
  app->session.session_state.with([](core::DurableSessionState& s) { s.reset_context_scoped_fields(); });
  app->session.compaction_failures->with([](state::ConsecutiveCompactionFailureState& f) { f.reset(); });
  co_await clear_notification_queue(app);
  app->session.plan_epoch.set(core::PlanEpoch{});
  const std::shared_ptr<const std::map<std::string, std::string>> floor = app->session.initial_shell_env_vars.load();
  app->session.shell_env.with([&](core::SessionShellEnv& env) { shell_env::apply_env_floor(env.env_vars, *floor); });

  std::optional<core::Message> reminder = co_await repository_status_reminder(app);
  if (reminder) {
    auto kept = co_await append_one(app, *reminder);
    if (!kept) {
      OW_LOG_WARN(kClearTarget, "failed to persist post-/clear repository-status reminder; the clear itself succeeded",
                  {"err", kept.error()});
      reminder.reset();
    }
  }
  co_return Result(std::move(reminder));
}

rt::Task<std::expected<void, ClearError>> clear_context(std::shared_ptr<state::AppState> app,
                                                        std::chrono::nanoseconds quiescence) {
  using Result = std::expected<void, ClearError>;
  if (!app->ensure_session_state_consistent())
    co_return Result(std::unexpect, ClearError{Kind::durable_state_inconsistent, {}});
  // Checked before the slot, so the refusal holds even while a turn runs.
  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  if (config->config.daemon && config->config.daemon->disable_context_clear)
    co_return Result(std::unexpect, ClearError{Kind::disabled, {}});
  std::optional<session_switch::TurnSlotGuard> slot = session_switch::TurnSlotGuard::try_acquire(app);
  if (!slot) co_return Result(std::unexpect, ClearError{Kind::turn_in_flight, {}});

  std::optional<jobs::SubagentQuiescenceGuard> quiesced =
      co_await app->services.job_registry->wait_for_jobs_until(std::chrono::duration_cast<rt::Duration>(quiescence));
  if (!quiesced) {
    slot->release();
    co_return Result(std::unexpect, failed("timed out waiting for subagent finalization"));
  }
  auto appended = co_await append_manual_clear(app);
  // Sub-agent admission opens again once the new context's first entries are down.
  quiesced.reset();
  if (!appended) {
    slot->release();
    co_return Result(std::unexpect, std::move(appended.error()));
  }
  std::optional<core::Message> reminder = std::move(*appended);

  reset_model_route(*app);
  const std::shared_ptr<state::PluginLifecycleHandle> plugins = app->services.plugin_lifecycle.get();
  if (plugins) co_await plugins->clear_session();
  co_await run_post_clear(app);
  co_await reseed_usage_after_clear(app);
  app->invalidate_cache_hit_state();
  app->rotate_session_lineage();
  core::SyncRecordKindV1 rewritten{core::SyncRecordKindV1::HistoryRewritten{core::HistoryRewriteReasonV1::clear}};
  (void)co_await app->publish_sync_record_best_effort(std::move(rewritten));

  const dispatch::ScopedEventSender sender = app->event_sender();
  core::DaemonEvent cleared(core::DaemonEvent::ContextCleared{active_facet_snapshot(*app), std::nullopt, std::nullopt});
  auto sent = co_await sender.send(std::move(cleared));
  if (!sent) {
    slot->release();
    co_return Result(std::unexpect, failed("failed to emit context clear: channel closed"));
  }
  if (reminder) {
    if (std::optional<core::DaemonEvent> event = system_reminders::message_to_event(*reminder)) {
      auto delivered = co_await sender.send(std::move(*event));
      if (!delivered) OW_LOG_WARN(kClearTarget, "failed to emit system reminder event", {"err", "channel closed"});
    }
  }
  slot->release();
  co_return Result();
}

httpd::Task<httpd::Response> clear(std::shared_ptr<state::AppState> state, httpd::Request&) {
  OW_LOG_DEBUG(kClearTarget, "clear", {"session_id", state->session_id().as_str()});
  auto cleared = co_await clear_context(std::move(state));
  if (!cleared) co_return cleared.error().response();
  co_return httpd::Response::empty(200);
}

void describe_clear(OperationDescription& operation) {
  boost::json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = boost::json::object{};
  responses.as_object()["200"] = boost::json::object{{"description", "Context clear fencepost appended."}};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "409", "A turn or compaction is already in flight.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "403", "Context clearing is disabled by configuration (`daemon.disable_context_clear`).",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "500", "Context clear persistence failed.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
