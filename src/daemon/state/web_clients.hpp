// The HTTPS clients of the web tools, built once at state construction over the configured
// extra trust roots. A trust store that cannot be loaded costs one error line and leaves the
// clients on the system roots; the web tools themselves decide their own settings later.
#pragma once

#include <optional>
#include <string>

#include "config/effective_config.hpp"
#include "httpc/client.hpp"

namespace ow::daemon::state {

struct WebClients {
  httpc::Client web_http_client;
  std::optional<httpc::Client> web_fetch_client;
  std::optional<std::string> web_fetch_client_error;   // why there is no web_fetch client
};

WebClients build_web_clients(const config::Config& config);

}  // namespace ow::daemon::state
