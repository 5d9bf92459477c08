// The HTTP clients of the built-in web tools, separate from the model-provider transport: the
// shared client (web search) that always exists, and the web_fetch client built through a chain
// of four attempts. Every web_fetch client leaves redirects unfollowed, so a 3xx reaches the
// tool itself.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "config/effective_config.hpp"
#include "httpc/client.hpp"
#include "providers/transport.hpp"

namespace ow::daemon::web {

using TrustRoots = providers::transport::ExtraTrustRoots;
using ClientResult = std::expected<httpc::Client, std::string>;

inline constexpr std::string_view kWebUserAgent = "ostrawind-web/0.1";

// Checks the settings the engine would refuse on first use (proxy URLs, the trust PEM) and
// builds the client, or answers the check's text.
ClientResult build_web_client(httpc::ClientConfig config);

// The prepared settings with redirects never followed, whatever they asked; logs nothing and
// answers build_web_client's text unchanged.
ClientResult build_emergency_client(httpc::ClientConfig config);

// connect 10 s, total 25 s (body included), no redirects, the web user agent, the configured
// proxies by scheme and the trust store.
httpc::ClientConfig web_client_config(const TrustRoots& trust_store);
ClientResult build_web_http_client_from_web_config(const std::optional<config::WebConfig>& web,
                                                   const TrustRoots& trust_store);
ClientResult build_web_http_client(const config::Config& config, const TrustRoots& trust_store);

// Never fails: the configured form without proxies, else the engine's defaults plus the trust
// store, else the plain defaults.
httpc::Client default_web_http_client(const TrustRoots& trust_store);

// configured, fallback (no proxies), trust-store emergency, bare emergency; the first that
// builds, else the four texts together.
ClientResult fetch_http_client_or_default(const config::Config& config, const TrustRoots& trust_store);

}  // namespace ow::daemon::web
