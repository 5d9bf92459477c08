#include "daemon/state/web_clients.hpp"

#include "base/log/log.hpp"
#include "providers/transport.hpp"

namespace ow::daemon::state {
namespace {

// The configured extra roots; none (with one error line) when the store cannot be loaded.
providers::transport::ExtraTrustRoots load_extra_roots(const config::Config& config) {
  if (!config.daemon || !config.daemon->tls || !config.daemon->tls->trust_store) return nullptr;
  auto loaded = providers::transport::load_trust_store(*config.daemon->tls->trust_store);
  if (!loaded) {
    OW_LOG_ERROR("ostrawind_daemon::state", "trust store failed to load during web client construction; web tools will use system roots only",
                 {"error", loaded.error().display()});
    return nullptr;
  }
  return std::make_shared<const std::vector<std::string>>(std::move(*loaded));
}

httpc::Client client_over(const providers::transport::ExtraTrustRoots& roots) {
  httpc::ClientConfig cfg;
  cfg.default_headers.push_back({"User-Agent", providers::transport::ostrawind_user_agent()});
  providers::transport::apply_trust_store(cfg, roots);
  return httpc::Client(std::move(cfg));
}

}  // namespace

WebClients build_web_clients(const config::Config& config) {
  const providers::transport::ExtraTrustRoots roots = load_extra_roots(config);
  // Building a client over loaded roots cannot fail here; the web tools' own settings (and the
  // failures they can bring) join with those tools.
  return WebClients{client_over(roots), client_over(roots), std::nullopt};
}

}  // namespace ow::daemon::state
