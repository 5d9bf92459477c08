// POST /reset-shell: throws away the shell environment the agent's shell calls have carried
// forward and puts the start-up shell back (variables, aliases, functions and shell options).
// The route holds the turn slot while it replaces the environment, so no turn sees half of it;
// nothing is written to the conversation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "httpd/message.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

struct ResetShellError {
  enum class Kind : std::uint8_t { durable_state_inconsistent, turn_in_flight, failed };
  Kind kind = Kind::failed;
  std::string text;   // for `failed`

  int status() const;
  std::string_view code() const;
  std::string message() const;
  httpd::Response response() const;
};

// The route's work: the environment restored and its change announced, or the refusal. The
// environment stays restored when only the announcement failed.
rt::Task<std::expected<void, ResetShellError>> reset_shell_environment(std::shared_ptr<state::AppState> app);

}  // namespace ow::daemon::routes
