#include "daemon/routes/reload/error.hpp"

#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::daemon::routes::config_reload {

int ReloadError::status() const { return kind == Kind::dynamic_default_unavailable ? 422 : 409; }

std::string_view ReloadError::code() const {
  switch (kind) {
    case Kind::turn_in_flight: return "turn_in_flight";
    case Kind::already_queued: return "reload_already_queued";
    case Kind::blocked_queued_input: return "reload_blocked_queued_input";
    case Kind::dynamic_default_unavailable: return "dynamic_default_unavailable";
  }
  return "turn_in_flight";
}

std::string ReloadError::text() const {
  switch (kind) {
    case Kind::turn_in_flight: return "cannot reload while a turn is in flight or the daemon is shutting down";
    case Kind::already_queued: return "a daemon reload is already queued";
    case Kind::blocked_queued_input: return "cannot queue a reload while pending user input is queued";
    case Kind::dynamic_default_unavailable: return message;
  }
  return message;
}

httpd::Response ReloadError::response() const {
  return httpd::Response::json(status(), rl::to_json(core::ErrorBody{std::string(code()), text(), std::nullopt}));
}

}  // namespace ow::daemon::routes::config_reload
