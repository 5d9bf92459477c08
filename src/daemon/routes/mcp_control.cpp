// POST /mcp/{server_name}/reconnect, /disconnect, /enable and /disable: a client's manual control
// of one configured MCP server of the session. Enable and disable are durable choices (an
// mcp_server_switch_v1 record each, appended before anything else changes); reconnect and
// disconnect are transient. Of several manual actions on one server the newest wins: every
// action takes the handle's next manual-action number, waits for the handle's manual-action lock
// and then goes on only while its number (and, for a choice, its choice number) is still the
// newest; an overtaken action does nothing and still answers 200.
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/meta.hpp"
#include "core/event/daemon_event.hpp"
#include "core/tool/tool_filters.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/extensions/observer.hpp"
#include "daemon/extensions/placeholders.hpp"
#include "daemon/extensions/publication.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/mcp_control.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/mcp_lifecycle.hpp"
#include "mcp/connect.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/server_handle.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::routes {
namespace mcp_control {

namespace {

using Handle = std::shared_ptr<mcp::McpServerHandle>;
using Outcome = mcp::ManualReconnectOutcome;

core::McpTransportKind mcp_wire_transport(const config::McpServerConfig& entry) {
  return mcp::transport_kind(entry) == mcp::TransportKind::stdio ? core::McpTransportKind::stdio
                                                                  : core::McpTransportKind::http;
}

std::vector<std::string> mcp_model_tool_names(const std::string& server, const mcp::McpServerHandle& handle) {
  std::vector<std::string> names;
  for (const core::ToolDefinition& tool : handle.tool_catalog_snapshot())
    names.push_back(core::synth_tool_name(server, tool.name));
  return names;
}

// The connection the reconnect and enable tasks make, with the follow-up they share: a project's
// own command still needs its approval, and one the developer refused leaves the server disabled.
rt::Task<void> reconnect_and_follow_up(std::shared_ptr<state::AppState> app, std::string server, Handle handle,
                                       bool remind_enabled) {
  auto observer = std::make_shared<extension_publication::DaemonMcpObserver>(app);
  rt::Task<std::optional<std::shared_ptr<const mcp::LaunchGate>>> asking =
      extension_publication::launch_gate_for(app, handle);
  std::optional<std::shared_ptr<const mcp::LaunchGate>> gate = co_await std::move(asking);
  if (!gate) {
    rt::Task<mcp::DisableOutcome> disabling = mcp::disable_server(handle, std::string(mcp::kNotApprovedText));
    if (co_await std::move(disabling) == mcp::DisableOutcome::applied) {
      co_await observer->on_disabled(server, handle->kind(), std::string(mcp::kNotApprovedText));
    }
    co_return;
  }
  rt::Task<Outcome> connecting = mcp::manual_reconnect(handle, observer, *gate);
  const Outcome outcome = co_await std::move(connecting);
  if (outcome.kind == Outcome::Kind::connected) {
    co_await extension_publication::publish_mcp_change_boxed(app);
    if (remind_enabled) {
      rt::Task<system_reminders::McpLifecycleReminderOutcome> reminding = system_reminders::append_mcp_lifecycle_reminder(
          app, server, mcp_model_tool_names(server, *handle), system_reminders::McpLifecycleTransition::enabled);
      if (co_await std::move(reminding) == system_reminders::McpLifecycleReminderOutcome::dropped)
        OW_LOG_WARN(kTarget, "enable reminder dropped (durable state gate, runner construction, or append failure)",
                    {"server", server});
    }
  }
  rt::Task<extension_publication::SupervisionStart> supervising = extension_publication::start_supervision(
      app, handle, outcome, observer, std::move(*gate), std::string(kSingleShotFailureReason));
  (void)co_await std::move(supervising);
}

}  // namespace

bool mcp_choice_is_latest(const state::AppState& app, const std::string& server, std::uint64_t choice) {
  return app.session.mcp_choices->latest(server) == choice;
}

rt::Task<std::expected<std::uint64_t, history_callers::HttpFailure>> persist_mcp_server_choice(
    std::shared_ptr<state::AppState> app, std::string server, bool enabled) {
  std::shared_ptr<history_callers::McpSwitchLedger> choices = app->session.mcp_choices;
  rt::Task<std::expected<std::uint64_t, history_callers::HttpFailure>> persisting =
      history_callers::persist_mcp_server_switch(history::HistoryTx::for_state(app), std::move(choices),
                                                 std::move(server), enabled);
  co_return co_await std::move(persisting);
}

Admission admit_mcp_server_choice(state::AppState& app, const std::string& server, std::uint64_t choice) {
  std::lock_guard admission(app.session.mcp_choice_admission);
  if (!mcp_choice_is_latest(app, server, choice)) return Admission{Admission::Kind::superseded, nullptr, 0};
  const std::shared_ptr<const state::McpHandleMap> handles = app.services.mcp_handles.load();
  const auto it = handles->find(server);
  if (it == handles->end() || !it->second) return Admission{Admission::Kind::handle_missing, nullptr, 0};
  const std::uint64_t action = it->second->next_manual_action_seq();
  return Admission{Admission::Kind::admitted, it->second, action};
}

rt::Task<void> manual_reconnect_task(std::shared_ptr<state::AppState> app, std::string server, Handle handle,
                                     std::uint64_t action) {
  auto turn = co_await handle->lock_manual_action();
  if (handle->current_manual_action_seq() != action) {
    OW_LOG_DEBUG(kTarget, "manual reconnect aborted (superseded by newer manual action)", {"server", server});
    co_return;
  }
  rt::Task<void> connecting = reconnect_and_follow_up(app, server, handle, false);
  co_await std::move(connecting);
  OW_LOG_DEBUG(kTarget, "manual reconnect dispatch complete", {"server", server});
}

rt::Task<void> enable_task(std::shared_ptr<state::AppState> app, std::string server, Handle handle,
                           std::uint64_t action, std::uint64_t choice) {
  auto turn = co_await handle->lock_manual_action();
  if (handle->current_manual_action_seq() != action || !mcp_choice_is_latest(*app, server, choice)) {
    OW_LOG_DEBUG(kTarget, "enable aborted (superseded by newer manual action)", {"server", server});
    co_return;
  }
  const mcp::ServerStatus status = co_await handle->status();
  if (status.connected()) co_return;
  rt::Task<void> connecting = reconnect_and_follow_up(app, server, handle, true);
  co_await std::move(connecting);
  OW_LOG_DEBUG(kTarget, "enable reconnect dispatch complete", {"server", server});
}

}  // namespace mcp_control

namespace {

httpd::Response mcp_control_error(int status, std::string_view code, std::string message) {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{std::string(code), std::move(message), std::nullopt}));
}

httpd::Response mcp_server_not_found(const std::string& server) {
  return mcp_control_error(404, "server_not_found", fmt::format("MCP server '{}' is not in the current config", server));
}

httpd::Response mcp_server_handle_missing(const std::string& server) {
  return mcp_control_error(500, "server_handle_missing",
                        fmt::format("MCP server '{}' is configured but has no runtime handle", server));
}

// The configured entry of the path's server, or none.
std::optional<config::McpServerConfig> configured_mcp_entry(const state::AppState& app, const std::string& server) {
  const std::shared_ptr<const config::EffectiveConfig> config = app.models.config.load();
  const auto it = config->config.mcp_servers.find(server);
  if (it == config->config.mcp_servers.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<mcp::McpServerHandle> mcp_registry_handle(const state::AppState& app, const std::string& server) {
  const std::shared_ptr<const state::McpHandleMap> handles = app.services.mcp_handles.load();
  const auto it = handles->find(server);
  return it == handles->end() ? nullptr : it->second;
}

void log_mcp_handle_missing(const std::string& server) {
  OW_LOG_ERROR(mcp_control::kTarget, "config lists MCP server but no registry handle exists — internal invariant violated",
               {"server", server});
}

boost::json::object mcp_server_name_parameter() {
  return boost::json::object{{"name", "server_name"},
                             {"in", "path"},
                             {"description", "Configured MCP server name"},
                             {"required", true},
                             {"schema", boost::json::object{{"type", "string"}}}};
}

constexpr std::string_view kMcpNotInConfig = "server_name not in current config";
constexpr std::string_view kMcpNoHandle = "Internal invariant violation: configured server has no runtime registry handle.";
constexpr std::string_view kMcpChoiceFailure =
    "Internal invariant violation: configured server has no runtime registry handle, or the explicit choice could "
    "not be persisted (`history_persistence_failed`).";

void add_mcp_empty_response(OperationDescription& operation, std::string_view status, std::string_view description) {
  boost::json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = boost::json::object{};
  responses.as_object()[status] = boost::json::object{{"description", description}};
}

std::vector<core::CatalogDomainV1> mcp_and_tools() {
  return {core::CatalogDomainV1(core::CatalogDomainKnown::mcp), core::CatalogDomainV1(core::CatalogDomainKnown::tools)};
}

void describe_mcp_common(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{mcp_server_name_parameter()};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "404", kMcpNotInConfig, rl::ops_of<core::ErrorBody>());
}

}  // namespace

httpd::Task<httpd::Response> reconnect_mcp_server(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string server(request.param("server_name"));
  if (!configured_mcp_entry(*app, server)) co_return mcp_server_not_found(server);
  std::shared_ptr<mcp::McpServerHandle> handle = mcp_registry_handle(*app, server);
  if (!handle) {
    log_mcp_handle_missing(server);
    co_return mcp_server_handle_missing(server);
  }
  const mcp::ServerStatus status = co_await handle->status();
  if (status.connected())
    co_return mcp_control_error(409, "server_already_connected",
                             fmt::format("MCP server '{}' is currently connected; POST /mcp/{}/disconnect first, or "
                                         "wait for a transport failure",
                                         server, server));
  const std::uint64_t action = handle->next_manual_action_seq();
  (void)rt::spawn(mcp_control::manual_reconnect_task(app, server, std::move(handle), action), "mcp-manual-reconnect");
  co_return httpd::Response::empty(200);
}

httpd::Task<httpd::Response> disconnect_mcp_server(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string server(request.param("server_name"));
  const std::optional<config::McpServerConfig> entry = configured_mcp_entry(*app, server);
  if (!entry) co_return mcp_server_not_found(server);
  std::shared_ptr<mcp::McpServerHandle> handle = mcp_registry_handle(*app, server);
  if (!handle) {
    log_mcp_handle_missing(server);
    co_return mcp_server_handle_missing(server);
  }
  const std::uint64_t action = handle->next_manual_action_seq();
  auto turn = co_await handle->lock_manual_action();
  if (handle->current_manual_action_seq() != action) {
    OW_LOG_DEBUG(mcp_control::kTarget, "manual disconnect aborted (superseded by newer manual action)", {"server", server});
    co_return httpd::Response::empty(200);
  }
  handle->cancel_supervisor();
  rt::Task<mcp::DisconnectOutcome> closing = handle->shutdown_for_disconnect(std::string(mcp_control::kManualDisconnectReason));
  switch (co_await std::move(closing)) {
    case mcp::DisconnectOutcome::stale:
      OW_LOG_DEBUG(mcp_control::kTarget, "disconnect superseded; no postconditions applied", {"server", server});
      co_return httpd::Response::empty(200);
    case mcp::DisconnectOutcome::already_disconnected:
      OW_LOG_DEBUG(mcp_control::kTarget, "disconnect requested but server already disconnected — no-op", {"server", server});
      co_return httpd::Response::empty(200);
    case mcp::DisconnectOutcome::applied:
      break;
  }
  (void)co_await extension_publication::publish_mcp_change_with_domains(
      app, mcp_and_tools());
  core::DaemonEvent event(
      core::DaemonEvent::McpServerDisconnected{server, mcp_control::mcp_wire_transport(*entry), std::string(mcp_control::kManualDisconnectReason)});
  const dispatch::ScopedEventSender sender = app->event_sender();
  rt::Task<std::expected<void, dispatch::EventSendError>> sending = sender.send(std::move(event));
  if (auto sent = co_await std::move(sending); !sent)
    OW_LOG_WARN(mcp_control::kTarget, "disconnect_mcp_server: failed to emit McpServerDisconnected",
                {"err", std::string("event channel closed")}, {"server", server});
  OW_LOG_INFO(mcp_control::kTarget, "MCP server manually disconnected", {"server", server});
  co_return httpd::Response::empty(200);
}

httpd::Task<httpd::Response> enable_mcp_server(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string server(request.param("server_name"));
  if (!configured_mcp_entry(*app, server)) co_return mcp_server_not_found(server);
  auto persisted = co_await mcp_control::persist_mcp_server_choice(app, server, true);
  if (!persisted) co_return mcp_control_error(persisted.error().status, persisted.error().code, persisted.error().message);
  mcp_control::Admission admitted = mcp_control::admit_mcp_server_choice(*app, server, *persisted);
  if (admitted.kind == mcp_control::Admission::Kind::superseded) co_return httpd::Response::empty(200);
  if (admitted.kind == mcp_control::Admission::Kind::handle_missing) co_return mcp_server_handle_missing(server);
  (void)rt::spawn(mcp_control::enable_task(app, server, std::move(admitted.handle), admitted.action, *persisted), "mcp-enable");
  co_return httpd::Response::empty(200);
}

httpd::Task<httpd::Response> disable_mcp_server(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string server(request.param("server_name"));
  const std::optional<config::McpServerConfig> entry = configured_mcp_entry(*app, server);
  if (!entry) co_return mcp_server_not_found(server);
  auto persisted = co_await mcp_control::persist_mcp_server_choice(app, server, false);
  if (!persisted) co_return mcp_control_error(persisted.error().status, persisted.error().code, persisted.error().message);
  const std::uint64_t choice = *persisted;
  mcp_control::Admission admitted = mcp_control::admit_mcp_server_choice(*app, server, choice);
  if (admitted.kind == mcp_control::Admission::Kind::superseded) co_return httpd::Response::empty(200);
  if (admitted.kind == mcp_control::Admission::Kind::handle_missing) co_return mcp_server_handle_missing(server);
  std::shared_ptr<mcp::McpServerHandle> handle = std::move(admitted.handle);

  auto turn = co_await handle->lock_manual_action();
  if (handle->current_manual_action_seq() != admitted.action || !mcp_control::mcp_choice_is_latest(*app, server, choice)) {
    OW_LOG_DEBUG(mcp_control::kTarget, "manual disable superseded before execution", {"server", server});
    co_return httpd::Response::empty(200);
  }
  std::vector<std::string> tool_names = mcp_control::mcp_model_tool_names(server, *handle);
  rt::Task<mcp::DisableOutcome> disabling = mcp::disable_server(handle, std::string(mcp_control::kManualDisableReason));
  switch (co_await std::move(disabling)) {
    case mcp::DisableOutcome::stale:
      OW_LOG_DEBUG(mcp_control::kTarget, "disable superseded; no postconditions applied", {"server", server});
      co_return httpd::Response::empty(200);
    case mcp::DisableOutcome::already_disabled:
      OW_LOG_DEBUG(mcp_control::kTarget, "disable requested but server already disabled — no-op", {"server", server});
      co_return httpd::Response::empty(200);
    case mcp::DisableOutcome::applied:
      break;
  }
  // A disabled server is not announced as reconnected later.
  app->session.mcp_reminders.clear_mcp_reconnect_outage(server);
  rt::Task<system_reminders::McpLifecycleReminderOutcome> reminding = system_reminders::append_mcp_lifecycle_reminder(
      app, server, std::move(tool_names), system_reminders::McpLifecycleTransition::disabled);
  if (co_await std::move(reminding) == system_reminders::McpLifecycleReminderOutcome::dropped)
    OW_LOG_WARN(mcp_control::kTarget, "disable reminder dropped (durable state gate, runner construction, or append failure)",
                {"server", server});
  core::DaemonEvent event(
      core::DaemonEvent::McpServerDisabled{server, mcp_control::mcp_wire_transport(*entry), std::string(mcp_control::kManualDisableReason)});
  const dispatch::ScopedEventSender sender = app->event_sender();
  rt::Task<std::expected<void, dispatch::EventSendError>> sending = sender.send(std::move(event));
  if (auto sent = co_await std::move(sending); !sent)
    OW_LOG_WARN(mcp_control::kTarget, "disable_mcp_server: failed to emit McpServerDisabled",
                {"err", std::string("event channel closed")}, {"server", server});
  OW_LOG_INFO(mcp_control::kTarget, "MCP server manually disabled", {"server", server});
  // The tool registry and the catalog drop the server's tools.
  (void)co_await extension_publication::publish_mcp_change_with_domains(
      app, mcp_and_tools());
  co_return httpd::Response::empty(200);
}

void describe_reconnect_mcp_server(OperationDescription& operation) {
  describe_mcp_common(operation);
  add_mcp_empty_response(operation, "200", "Reconnect dispatched (fire-and-forget). Outcome streams via DaemonEvent.");
  add_json_response(operation, "409", "Server is currently connected; disconnect first to force reconnect.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "500", kMcpNoHandle, rl::ops_of<core::ErrorBody>());
}

void describe_disconnect_mcp_server(OperationDescription& operation) {
  describe_mcp_common(operation);
  operation.members["summary"] = "`POST /mcp/{server_name}/disconnect`";
  operation.members["description"] =
      "Synchronously shuts down the named MCP server's live transport, marks the\n"
      "handle as `Disconnected`, and emits `McpServerDisconnected` via the SSE\n"
      "event stream.\n\n"
      "Status codes:\n"
      "- 200 — server transitioned to `Disconnected`: transport shut down, event\n"
      "  emitted. The disconnect always initiates (even from a `Reconnecting` or\n"
      "  in-flight-reconnect snapshot); it queues behind any in-flight manual\n"
      "  action and supersedes it.\n"
      "- 200 — server was already `Disconnected`: idempotent no-op, no event.\n"
      "- 404 — `server_name` not in current config.\n"
      "- 500 — server is in config but has no registry handle (internal invariant violation).\n\n"
      "**Does not** spawn an `auto_reconnect_loop` — the handle is left idle until\n"
      "the caller issues a subsequent `POST /mcp/{server_name}/reconnect`.";
  add_mcp_empty_response(operation, "200",
                     "Disconnected (or was already disconnected — idempotent). McpServerDisconnected event emitted on "
                     "transition.");
  add_json_response(operation, "500", kMcpNoHandle, rl::ops_of<core::ErrorBody>());
}

void describe_enable_mcp_server(OperationDescription& operation) {
  describe_mcp_common(operation);
  operation.members["summary"] = "`POST /mcp/{server_name}/enable`";
  operation.members["description"] =
      "Persists the explicit enable choice, admits it on the current handle, and\n"
      "dispatches a guarded fire-and-forget reconnect. An already-`Connected`\n"
      "server is a no-op only after the admitted action passes both freshness\n"
      "checks under the manual-action guard. The outcome streams via\n"
      "`DaemonEvent::McpServerConnected` or `DaemonEvent::McpServerDisabled`.";
  add_mcp_empty_response(operation, "200", "Reconnect dispatched (or already connected — idempotent).");
  add_json_response(operation, "500", kMcpChoiceFailure, rl::ops_of<core::ErrorBody>());
}

void describe_disable_mcp_server(OperationDescription& operation) {
  describe_mcp_common(operation);
  operation.members["summary"] = "`POST /mcp/{server_name}/disable`";
  operation.members["description"] =
      "Atomically transitions a server to the terminal `Disabled` state: cancels\n"
      "any in-flight auto-reconnect supervisor, bumps generation, tears down the\n"
      "live transport, clears the tool catalog, and writes `Disabled`. The\n"
      "server's synthetic tools are removed from the tool registry and\n"
      "`McpServerDisabled` is emitted via the SSE event stream.";
  add_mcp_empty_response(operation, "200",
                     "Disabled (or was already disabled — idempotent). McpServerDisabled event emitted on transition.");
  add_json_response(operation, "500", kMcpChoiceFailure, rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
