#include "daemon/state/web_clients.hpp"

#include "base/log/log.hpp"
#include "daemon/web/http_client.hpp"
#include "providers/transport.hpp"

namespace ow::daemon::state {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::state";

// The configured extra roots: none configured is an empty store; a failure is its text.
std::expected<web::TrustRoots, std::string> load_roots(const config::Config& config) {
  if (!config.daemon || !config.daemon->tls || !config.daemon->tls->trust_store) return web::TrustRoots{};
  auto loaded = providers::transport::load_trust_store(*config.daemon->tls->trust_store);
  if (!loaded) return std::unexpected(loaded.error().display());
  return std::make_shared<const std::vector<std::string>>(std::move(*loaded));
}

}  // namespace

WebClients build_web_clients(const config::Config& config) {
  web::TrustRoots roots;
  if (auto loaded = load_roots(config)) {
    roots = std::move(*loaded);
  } else {
    OW_LOG_WARN(kTarget, "trust store failed to load during web client construction; web tools will use system roots only",
                {"error", loaded.error()});
  }
  auto shared = web::build_web_http_client(config, roots);
  if (!shared) OW_LOG_WARN(kTarget, "failed to build configured web HTTP client; using default", {"error", shared.error()});
  httpc::Client web_http = shared ? std::move(*shared) : web::default_web_http_client(roots);

  web::WebFetchClientSlot slot;
  if (auto fetch = web::fetch_http_client_or_default(config, roots)) {
    slot.client = std::move(*fetch);
  } else {
    OW_LOG_WARN(kTarget, "failed to build web_fetch HTTP client", {"error", fetch.error()});
    slot.construction_failure = std::move(fetch.error());
  }
  WebClients out;
  out.web_http_client = std::make_shared<rt::Snapshot<httpc::Client>>(std::move(web_http));
  out.web_fetch = std::make_shared<rt::Snapshot<web::WebFetchClientSlot>>(std::move(slot));
  out.web_fetch_cache = web::new_web_fetch_cache();
  return out;
}

void rebuild_web_clients(const WebClients& clients, const config::Config& config) {
  auto loaded = load_roots(config);
  if (!loaded) {
    OW_LOG_WARN(kTarget, "reload: trust store failed to load during web client rebuild; keeping previous web client",
                {"err", loaded.error()});
    return;
  }
  if (auto shared = web::build_web_http_client(config, *loaded)) clients.web_http_client->store(std::move(*shared));
  else OW_LOG_WARN(kTarget, "reload produced invalid web HTTP client; keeping previous client", {"err", shared.error()});
  if (auto fetch = web::fetch_http_client_or_default(config, *loaded))
    clients.web_fetch->store(web::WebFetchClientSlot{std::move(*fetch), std::nullopt});
  else
    OW_LOG_WARN(kTarget, "reload produced invalid web_fetch HTTP client; keeping previous client", {"err", fetch.error()});
}

}  // namespace ow::daemon::state
