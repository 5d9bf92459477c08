// The daemon's listener: the loopback socket inherited from the daemonizer, or one bound here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "daemon/startup/run_options.hpp"
#include "daemon/startup/startup_error.hpp"
#include "httpd/server.hpp"

namespace ow::daemon {

// The port of a socket address text ("127.0.0.1:0", "[::1]:8080"), or nothing when the text is
// not one.
std::optional<std::uint16_t> socket_address_port(std::string_view text);

// Without --listener-fd: 127.0.0.1 at the port of --listen, whatever address it names (Port
// on failure). With it: the inherited descriptor, refused and closed unless it is a socket
// bound to 127.0.0.0/8 or ::1 (InvalidListenerFd).
std::expected<httpd::Listener, DaemonStartupError> build_listener(const DaemonArgs& args);

}  // namespace ow::daemon
