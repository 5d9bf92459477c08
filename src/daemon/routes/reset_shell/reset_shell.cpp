#include "daemon/routes/reset_shell/reset_shell.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

namespace {

constexpr std::string_view kResetShellTarget = "ostrawind_daemon::routes::reset_shell";

using Kind = ResetShellError::Kind;

}  // namespace

int ResetShellError::status() const {
  switch (kind) {
    case Kind::durable_state_inconsistent: return 503;
    case Kind::turn_in_flight: return 409;
    case Kind::failed: return 500;
  }
  return 500;
}

std::string_view ResetShellError::code() const {
  switch (kind) {
    case Kind::durable_state_inconsistent: return history::DurableStateError::kCode;
    case Kind::turn_in_flight: return "turn_in_flight";
    case Kind::failed: return "reset_shell_failed";
  }
  return "reset_shell_failed";
}

std::string ResetShellError::message() const {
  switch (kind) {
    case Kind::durable_state_inconsistent: return std::string(history::DurableStateError::kMessage);
    case Kind::turn_in_flight: return "a turn is already in flight for this session";
    case Kind::failed: return text;
  }
  return text;
}

httpd::Response ResetShellError::response() const {
  return httpd::Response::json(status(), rl::to_json(core::ErrorBody{std::string(code()), message(), std::nullopt}));
}

rt::Task<std::expected<void, ResetShellError>> reset_shell_environment(std::shared_ptr<state::AppState> app) {
  OW_LOG_DEBUG(kResetShellTarget, "reset_shell", {"session_id", app->session_id().as_str()});
  if (!app->ensure_session_state_consistent())
    co_return std::unexpected(ResetShellError{Kind::durable_state_inconsistent, {}});
  std::optional<session_switch::TurnSlotGuard> slot = session_switch::TurnSlotGuard::try_acquire(app);
  if (!slot) co_return std::unexpected(ResetShellError{Kind::turn_in_flight, {}});

  const std::shared_ptr<const core::SessionShellEnv> baseline = app->session.initial_shell_env.load();
  app->session.shell_env.set(*baseline);

  std::vector<core::SessionStateDomain> domains{core::SessionStateDomain::env()};
  core::DaemonEvent event(core::DaemonEvent::SessionStateChanged{std::move(domains), std::nullopt});
  const dispatch::ScopedEventSender sender = app->event_sender();
  auto sent = co_await sender.send(std::move(event));
  // The release may hand the slot on at once: a queued prompt starts from the baseline.
  slot->release();
  if (!sent)
    co_return std::unexpected(ResetShellError{Kind::failed, "failed to emit shell reset: channel closed"});
  co_return std::expected<void, ResetShellError>{};
}

httpd::Task<httpd::Response> reset_shell(std::shared_ptr<state::AppState> state, httpd::Request&) {
  auto reset = co_await reset_shell_environment(std::move(state));
  if (!reset) co_return reset.error().response();
  co_return httpd::Response::empty(200);
}

void describe_reset_shell(OperationDescription& operation) {
  boost::json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = boost::json::object{};
  responses.as_object()["200"] = boost::json::object{{"description", "Shell environment restored to the startup baseline."}};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "409", "A turn or compaction is already in flight.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "500", "Shell reset event emission failed.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
