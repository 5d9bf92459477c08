// The reload route's refusals and how each is answered.
#pragma once

#include <string>

#include "httpd/message.hpp"

namespace ow::daemon::routes::config_reload {

struct ReloadError {
  enum class Kind { turn_in_flight, already_queued, blocked_queued_input, dynamic_default_unavailable };
  Kind kind = Kind::turn_in_flight;
  std::string message;   // carried by dynamic_default_unavailable only

  static ReloadError turn_in_flight() { return {Kind::turn_in_flight, {}}; }
  static ReloadError already_queued() { return {Kind::already_queued, {}}; }
  static ReloadError blocked_queued_input() { return {Kind::blocked_queued_input, {}}; }
  static ReloadError dynamic_default_unavailable(std::string message) {
    return {Kind::dynamic_default_unavailable, std::move(message)};
  }

  int status() const;
  std::string_view code() const;
  std::string text() const;
  httpd::Response response() const;
};

}  // namespace ow::daemon::routes::config_reload
