// The daemon's observer of its MCP servers: each state change becomes a daemon event for the
// clients; a disconnect records an outage so that the model is told once when the server is
// back; a disable tells the model the server's tools are gone; a refreshed catalog republishes
// the registries. Without daemon state (the doctor's) it only emits the events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/system_reminders/mcp_lifecycle.hpp"
#include "mcp/connect.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::extension_publication {

class DaemonMcpObserver final : public mcp::McpLifecycleObserver {
 public:
  // The reminder append, replaceable for tests.
  using AppendReminder = std::function<rt::Task<system_reminders::McpLifecycleReminderOutcome>(
      std::shared_ptr<state::AppState>, std::string, std::vector<std::string>, system_reminders::McpLifecycleTransition)>;

  // Sends into the daemon's event channel and keeps its reconnect bookkeeping.
  explicit DaemonMcpObserver(std::shared_ptr<state::AppState> state);
  // Events only.
  explicit DaemonMcpObserver(std::optional<dispatch::ScopedEventSender> events);

  rt::Task<void> on_connected(std::string server, mcp::TransportKind kind, std::uint32_t tools,
                              std::uint32_t resources) override;
  rt::Task<void> on_disconnected(std::string server, mcp::TransportKind kind, std::string reason) override;
  rt::Task<void> on_reconnecting(std::string server, mcp::TransportKind kind, std::uint32_t attempt,
                                 std::uint64_t next_retry_ms) override;
  rt::Task<void> on_catalog_refreshed(std::string server, mcp::TransportKind kind) override;
  rt::Task<void> on_disabled(std::string server, mcp::TransportKind kind, std::string reason) override;

  void set_append_reminder(AppendReminder append) { append_ = std::move(append); }
  // The clock the reminder bookkeeping reads; the runtime's when none is set.
  void set_clock(std::shared_ptr<rt::Clock> clock) { clock_ = std::move(clock); }

 private:
  rt::Task<void> emit(core::DaemonEvent event, std::string_view name, std::string server);

  std::shared_ptr<state::AppState> state_;
  std::optional<dispatch::ScopedEventSender> events_;
  AppendReminder append_;
  std::shared_ptr<rt::Clock> clock_;
  std::uint64_t epoch_seconds(std::uint64_t fallback) const;
};

// The doctor's observer: events into a private channel of 16, nothing else.
std::shared_ptr<mcp::McpLifecycleObserver> doctor_mcp_observer(std::optional<dispatch::ScopedEventSender> events);

}  // namespace ow::daemon::extension_publication
