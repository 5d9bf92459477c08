// The HTTP clients of the web tools, in hot-swappable slots that the tools read per call: the
// shared client (web search) that always exists, and the web_fetch client with the text of why
// it could not be built. Built at state construction; a configuration reload rebuilds them in
// place, keeping the previous clients when the new ones fail.
#pragma once

#include <memory>

#include "config/effective_config.hpp"
#include "daemon/web/fetch.hpp"
#include "httpc/client.hpp"
#include "rt/snapshot.hpp"

namespace ow::daemon::state {

struct WebClients {
  std::shared_ptr<rt::Snapshot<httpc::Client>> web_http_client;
  web::SharedClientSlot web_fetch;                      // shared with the web_fetch runtime
  std::shared_ptr<web::WebFetchCache> web_fetch_cache;  // the session's five documents
};

WebClients build_web_clients(const config::Config& config);
void rebuild_web_clients(const WebClients& clients, const config::Config& config);

}  // namespace ow::daemon::state
