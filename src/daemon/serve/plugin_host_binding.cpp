#include "daemon/serve/plugin_host_binding.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "build_settings/build_settings.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/extension_host_ops/daemon_host_ops.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/notification_drain/notification_drain.hpp"
#include "daemon/notifications/delivery.hpp"
#include "daemon/serve/surface_host_binding.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/plugin_http_streams/plugin_http_state.hpp"
#include "daemon/state/plugin_http_approvals.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::daemon::serve {

namespace {

// Test build only: while the file the build settings name exists, a card waits before its write
// begins, as behind a slow disk. Empty (no wait) in the product.
rt::Task<void> wait_out_card_write_hold() {
  const std::string_view hold = build_settings::plugin_card_write_hold_file();
  if (hold.empty()) co_return;
  std::error_code ec;
  while (std::filesystem::exists(std::filesystem::path(hold), ec)) co_await rt::sleep(std::chrono::milliseconds(20));
}

// Test build only: while the file the build settings name exists, a context clear's fresh
// instance of each plugin named on one of its lines fails. Nothing is installed in the product.
void inject_clear_failures(extensions::PluginInstanceManager& manager) {
  const std::string_view file = build_settings::plugin_clear_failure_file();
  if (file.empty()) return;
  manager.set_reinstantiator([path = std::string(file)](const std::string& plugin, const extensions::PluginSlot& slot)
                                 -> std::expected<std::shared_ptr<extensions::PluginInstance>, std::string> {
    std::ifstream in{std::filesystem::path(path)};
    for (std::string line; std::getline(in, line);)
      if (line == plugin) return std::unexpected(std::string("injected re-instantiation failure"));
    return extensions::instantiate_fresh(slot);
  });
}

}  // namespace

rt::Task<extensions::HostOpResult<void>> persist_plugin_card_message(std::weak_ptr<state::AppState> weak,
                                                                    core::Message message) {
  co_await wait_out_card_write_hold();
  std::shared_ptr<state::AppState> app = weak.lock();
  if (!app) co_return extensions::host_op_unavailable("the session has ended");
  // Held until the card is written or queued, so no other history write lands in between.
  history::HistoryWriteGuard guard = co_await app->session.session_history.write_lock.lock();
  const bool awaiting_results = app->session.session_history.messages->with([](const history::HistoryLog& log) {
    return agent_loop::provider_history::trailing_unanswered_tool_uses(log.messages()).has_value();
  });
  if (awaiting_results) {
    // Never between tool calls and their results: the next drain writes it.
    app->session.pending_daemon_messages.push_back(std::move(message));
    co_return extensions::HostOpResult<void>{};
  }
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  std::vector<core::Message> messages;
  messages.push_back(std::move(message));
  auto appended = co_await tx.append_durable_locked(std::move(messages), std::nullopt, std::move(guard));
  if (!appended) co_return extensions::host_op_unavailable("failed to persist plugin card: " + appended.error().display());
  co_return extensions::HostOpResult<void>{};
}

void bind_daemon_host_ops(const std::shared_ptr<state::AppState>& app) {
  using extension_host_ops::DaemonHostOpsParts;
  using extension_host_ops::SessionListsCopy;
  std::weak_ptr<state::AppState> weak = app;
  DaemonHostOpsParts parts;
  parts.project_root = app->identity.session_context.project_dir;
  parts.sessions_dir = app->identity.sessions_root;
  parts.session_id = std::string(app->session_id().as_str());
  parts.global_config_dir = app->permission_state.global_config_dir;
  parts.job_manager = app->services.job_manager;
  parts.session_env = [weak]() -> std::optional<core::SessionShellEnv> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->session.shell_env.get();
  };
  parts.session_lists = [weak]() -> std::optional<SessionListsCopy> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    SessionListsCopy out;
    s->session.session_state.with([&](const core::DurableSessionState& state) {
      out.todos = state.todo_snapshots();
      for (const auto& [path, mode] : state.flags) out.flags.push_back(core::FlagEntry{path, mode});
    });
    return out;
  };
  parts.active_facet = [weak]() -> std::optional<std::string> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->session.active_facet.get();
  };
  bind_surface_publication(parts, app);
  // The session's plan file while a plan is drafted or sealed, as the tool calls see it.
  parts.active_plan_path = [weak]() -> std::optional<std::filesystem::path> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    const core::PlanEpoch epoch = s->session.plan_epoch.get();
    if (epoch.phase == core::PlanEpoch::Phase::none || epoch.path.empty()) return std::nullopt;
    return std::filesystem::path(epoch.path);
  };
  parts.config = [weak]() -> std::shared_ptr<const config::EffectiveConfig> {
    auto s = weak.lock();
    return s ? s->models.config.load() : nullptr;
  };
  parts.providers = [weak]() -> std::shared_ptr<const extension_host_ops::HostProviderMap> {
    auto s = weak.lock();
    return s ? s->models.providers.load() : nullptr;
  };
  parts.root_conversation_id = [root = app->session.root_conversation_id]() -> std::optional<std::string> {
    return root ? root->get() : std::nullopt;
  };
  parts.notification_queue = app->resume.notification_queue;
  // Plugin notifications are announced and drained like every other of the main session.
  std::optional<rt::mpsc::UnboundedSender<std::monostate>> drains = app->lifecycle.notification_drain_sender.get();
  parts.notification_emitter = [ctx = notification_drain::main_session_delivery(app, std::move(drains))](
                                   core::Notification notification) {
    return notifications::enqueue_drain_and_emit_blocking(ctx, std::move(notification), std::nullopt);
  };
  parts.offer_event = [sender = app->events.event_sender](core::DaemonEvent event) {
    return sender.try_send(std::move(event)).has_value();
  };
  parts.card_admission = app->services.plugin_card_admission;
  parts.persist_card_message = [weak](core::Message message) {
    return persist_plugin_card_message(weak, std::move(message));
  };
  parts.runtime = rt::Runtime::current();

  parts.plugin_http.http_snapshots = [weak]() -> std::optional<std::vector<extensions::PluginHttpSnapshot>> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    const std::shared_ptr<state::PluginLifecycleHandle> lifecycle = s->services.plugin_lifecycle.get();
    const auto manager = lifecycle ? lifecycle->instance_manager() : nullptr;
    if (!manager) return std::vector<extensions::PluginHttpSnapshot>();
    return manager->http_snapshots();
  };
  parts.plugin_http.check_approval =
      [weak](const extensions::PluginHttpSnapshot& snapshot) -> std::optional<extensions::ApprovalSnapshotCheck> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return extensions::check_approval_snapshot(state::plugin_approvals_base(*s), snapshot);
  };
  parts.plugin_http.registry =
      [weak]() -> std::optional<std::shared_ptr<plugin_http_streams::PluginHttpStreamRegistry>> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->services.plugin_http->registry();
  };

  std::shared_ptr<extensions::HostOps> ops = std::make_shared<extension_host_ops::DaemonHostOps>(std::move(parts));
  app->services.host_ops.set(std::move(ops));
  state::rebuild_plugin_lifecycle(*app);
  if (const std::shared_ptr<state::PluginLifecycleHandle> handle = app->services.plugin_lifecycle.get())
    inject_clear_failures(*handle->instance_manager());
}

}  // namespace ow::daemon::serve
