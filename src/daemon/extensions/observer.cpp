#include "daemon/extensions/observer.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/extensions/publication.hpp"
#include "daemon/state/app_state.hpp"
#include "core/tool/tool_filters.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::extension_publication {

namespace {

core::McpTransportKind wire(mcp::TransportKind kind) {
  return kind == mcp::TransportKind::stdio ? core::McpTransportKind::stdio : core::McpTransportKind::http;
}

}  // namespace

// Whole seconds since the Unix epoch; `fallback` before it.
std::uint64_t DaemonMcpObserver::epoch_seconds(std::uint64_t fallback) const {
  const rt::Clock& clock = clock_ ? *clock_ : rt::current_clock();
  const auto since = clock.utc_now().time_since_epoch();
  if (since.count() < 0) return fallback;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

DaemonMcpObserver::DaemonMcpObserver(std::shared_ptr<state::AppState> state)
    : state_(std::move(state)), append_(system_reminders::append_mcp_lifecycle_reminder) {
  if (state_) events_ = state_->event_sender();
}

DaemonMcpObserver::DaemonMcpObserver(std::optional<dispatch::ScopedEventSender> events) : events_(std::move(events)) {}

rt::Task<void> DaemonMcpObserver::emit(core::DaemonEvent event, std::string_view name, std::string server) {
  if (!events_) co_return;
  rt::Task<std::expected<void, dispatch::EventSendError>> sending = events_->send(std::move(event));
  if (auto sent = co_await std::move(sending); !sent)
    OW_LOG_WARN(kTarget, "DaemonMcpObserver: failed to emit " + std::string(name),
                {"err", std::string("event channel closed")}, {"server", server});
}

rt::Task<void> DaemonMcpObserver::on_connected(std::string server, mcp::TransportKind kind, std::uint32_t tools,
                                               std::uint32_t resources) {
  core::DaemonEvent event(core::DaemonEvent::McpServerConnected{server, wire(kind), tools, resources});
  co_await emit(std::move(event), "McpServerConnected", server);
}

rt::Task<void> DaemonMcpObserver::on_reconnecting(std::string server, mcp::TransportKind kind, std::uint32_t attempt,
                                                  std::uint64_t next_retry_ms) {
  core::DaemonEvent event(core::DaemonEvent::McpServerReconnecting{server, wire(kind), attempt, next_retry_ms});
  co_await emit(std::move(event), "McpServerReconnecting", server);
}

rt::Task<void> DaemonMcpObserver::on_disconnected(std::string server, mcp::TransportKind kind, std::string reason) {
  core::DaemonEvent event(core::DaemonEvent::McpServerDisconnected{server, wire(kind), std::move(reason)});
  co_await emit(std::move(event), "McpServerDisconnected", server);
  if (state_) state_->session.mcp_reminders.mark_mcp_reconnect_outage(server);
}

rt::Task<void> DaemonMcpObserver::on_disabled(std::string server, mcp::TransportKind kind, std::string reason) {
  core::DaemonEvent event(core::DaemonEvent::McpServerDisabled{server, wire(kind), std::move(reason)});
  co_await emit(std::move(event), "McpServerDisabled", server);
  if (!state_) co_return;
  // A disabled server is not reported as reconnected later.
  state_->session.mcp_reminders.clear_mcp_reconnect_outage(server);
  rt::Task<system_reminders::McpLifecycleReminderOutcome> reminding =
      append_(state_, server, {}, system_reminders::McpLifecycleTransition::disabled);
  if (co_await std::move(reminding) == system_reminders::McpLifecycleReminderOutcome::dropped)
    OW_LOG_WARN(kTarget, "disable reminder dropped (durable state gate, runner construction, or append failure)",
                {"server", server});
  // Whoever disabled the server (a refused launch, a single-shot failure, the supervisor giving
  // up), its tools leave the registry and the catalog shows it disabled: the model is never
  // offered tools that can no longer run.
  rt::Task<void> publishing = publish_mcp_change_boxed(state_);
  co_await std::move(publishing);
}

rt::Task<void> DaemonMcpObserver::on_catalog_refreshed(std::string server, mcp::TransportKind) {
  if (!state_) co_return;
  rt::Task<void> publishing = publish_mcp_change_boxed(state_);
  co_await std::move(publishing);

  const std::shared_ptr<const state::McpHandleMap> handles = state_->services.mcp_handles.load();
  const auto it = handles->find(server);
  tool_registry::McpReminderBook& book = state_->session.mcp_reminders;
  if (it == handles->end()) {
    book.remove_mcp_reconnect_reminder_entry(server);
    co_return;
  }
  const std::uint64_t reserved_at = epoch_seconds(0);
  if (!book.try_reserve_mcp_reconnect_reminder(server, reserved_at)) co_return;

  std::vector<std::string> names;
  for (const core::ToolDefinition& tool : it->second->tool_catalog_snapshot()) names.push_back(core::synth_tool_name(server, tool.name));
  rt::Task<system_reminders::McpLifecycleReminderOutcome> reminding =
      append_(state_, server, std::move(names), system_reminders::McpLifecycleTransition::reconnected);
  const system_reminders::McpLifecycleReminderOutcome outcome = co_await std::move(reminding);
  const std::uint64_t now = epoch_seconds(reserved_at);
  switch (outcome) {
    case system_reminders::McpLifecycleReminderOutcome::appended:
    case system_reminders::McpLifecycleReminderOutcome::queued:
      book.commit_mcp_reconnect_reminder(server, now);
      break;
    case system_reminders::McpLifecycleReminderOutcome::suppressed_duplicate:
      OW_LOG_DEBUG(kTarget, "MCP reconnect reminder suppressed by unconsumed-notice dedup; committing reservation",
                   {"server", server});
      book.commit_mcp_reconnect_reminder(server, now);
      break;
    case system_reminders::McpLifecycleReminderOutcome::dropped:
      OW_LOG_WARN(kTarget, "MCP reconnect reminder dropped; will retry on the next catalog refresh", {"server", server});
      book.release_mcp_reconnect_reminder(server);
      break;
  }
}

std::shared_ptr<mcp::McpLifecycleObserver> doctor_mcp_observer(std::optional<dispatch::ScopedEventSender> events) {
  return std::make_shared<DaemonMcpObserver>(std::move(events));
}

}  // namespace ow::daemon::extension_publication
