// The HTTP clients of the web tools, in hot-swappable slots that the tools read per call: the
// shared client (web search) that always exists, and the web_fetch client with the text of why
// it could not be built; beside them web_search's rotation cursor and benched services. Built at state construction; a configuration reload rebuilds them in
// place, keeping the previous clients when the new ones fail.
#pragma once

#include <memory>

#include "config/effective_config.hpp"
#include "daemon/web/fetch.hpp"
#include "daemon/web_search/search.hpp"
#include "httpc/client.hpp"
#include "rt/snapshot.hpp"

namespace ow::daemon::state {

struct WebClients {
  std::shared_ptr<rt::Snapshot<httpc::Client>> web_http_client;
  web::SharedClientSlot web_fetch;                      // shared with the web_fetch runtime
  std::shared_ptr<web::WebFetchCache> web_fetch_cache;  // the session's five documents
  // web_search's rotation cursor and the services benched this daemon session.
  web_search::RoundRobinCursor web_search_cursor = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<web_search::WebSearchProviderHealth> web_search_health =
      std::make_shared<web_search::WebSearchProviderHealth>();

  // The health reset of a committed configuration reload: every enabled service is tried again.
  void clear_benched_search() const { web_search_health->clear(); }
};

WebClients build_web_clients(const config::Config& config);
void rebuild_web_clients(const WebClients& clients, const config::Config& config);

}  // namespace ow::daemon::state
