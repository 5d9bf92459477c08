#include "daemon/web/http_client.hpp"

#include <charconv>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"

namespace ow::daemon::web {
namespace {

constexpr std::string_view kHttpTarget = "ostrawind_daemon::web::http";

// The texts never repeat the proxy URL: it may carry credentials.
std::optional<std::string> check_proxy(std::string_view which, const std::string& text) {
  if (text.empty()) return std::nullopt;
  const std::string refused = fmt::format("{} is not a valid http:// or https:// proxy URL", which);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return refused;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return refused;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return refused;
  if (parsed->has_port()) {
    const std::string_view port = parsed->port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return refused;
  }
  return std::nullopt;
}

// At least one certificate, and nothing after the last one that fails to parse.
std::optional<std::string> check_trust_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return "trust store PEM could not be read";
  std::size_t certificates = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;
    X509_free(cert);
    ++certificates;
  }
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = ERR_GET_REASON(last) == PEM_R_NO_START_LINE || last == 0;
  ERR_clear_error();
  BIO_free(bio);
  if (certificates == 0) return "trust store PEM holds no certificate that parses";
  if (!clean_end) return "trust store PEM holds a certificate that does not parse";
  return std::nullopt;
}

}  // namespace

ClientResult build_web_client(httpc::ClientConfig config) {
  if (config.proxy.mode == httpc::ProxyPolicy::Mode::explicit_by_scheme) {
    if (auto bad = check_proxy("http_proxy", config.proxy.http_proxy)) return std::unexpected(std::move(*bad));
    if (auto bad = check_proxy("https_proxy", config.proxy.https_proxy)) return std::unexpected(std::move(*bad));
  }
  if (config.trust_pem)
    if (auto bad = check_trust_pem(*config.trust_pem)) return std::unexpected(std::move(*bad));
  return httpc::Client(std::move(config));
}

ClientResult build_emergency_client(httpc::ClientConfig config) {
  config.follow_redirects = false;
  return build_web_client(std::move(config));
}

httpc::ClientConfig web_client_config(const TrustRoots& trust_store) {
  httpc::ClientConfig cfg;
  cfg.total_timeout = std::chrono::seconds(25);
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.follow_redirects = false;
  cfg.default_headers.emplace_back("User-Agent", std::string(kWebUserAgent));
  // Every encoding the engine decodes; the body cap counts decoded bytes.
  cfg.accept_encoding = "";
  // Only the configured proxies apply, never the environment's.
  cfg.proxy.mode = httpc::ProxyPolicy::Mode::explicit_by_scheme;
  providers::transport::apply_trust_store(cfg, trust_store);
  return cfg;
}

ClientResult build_web_http_client_from_web_config(const std::optional<config::WebConfig>& web,
                                                   const TrustRoots& trust_store) {
  httpc::ClientConfig cfg = web_client_config(trust_store);
  if (web) {
    if (web->http_proxy) cfg.proxy.http_proxy = *web->http_proxy;
    if (web->https_proxy) cfg.proxy.https_proxy = *web->https_proxy;
  }
  return build_web_client(std::move(cfg));
}

ClientResult build_web_http_client(const config::Config& config, const TrustRoots& trust_store) {
  return build_web_http_client_from_web_config(config.daemon ? config.daemon->web : std::nullopt, trust_store);
}

httpc::Client default_web_http_client(const TrustRoots& trust_store) {
  auto built = build_web_http_client_from_web_config(std::nullopt, trust_store);
  if (built) return std::move(*built);
  OW_LOG_WARN(kHttpTarget, "web HTTP client failed to build; using the HTTP client library's default client instead",
              {"error", built.error()});
  httpc::ClientConfig cfg;
  providers::transport::apply_trust_store(cfg, trust_store);
  if (auto with_roots = build_web_client(std::move(cfg))) return std::move(*with_roots);
  return httpc::Client();
}

ClientResult fetch_http_client_or_default(const config::Config& config, const TrustRoots& trust_store) {
  auto configured = build_web_http_client(config, trust_store);
  if (configured) return configured;
  auto fallback = build_web_http_client_from_web_config(std::nullopt, trust_store);
  if (fallback) return fallback;
  httpc::ClientConfig with_roots;
  providers::transport::apply_trust_store(with_roots, trust_store);
  auto trust_emergency = build_emergency_client(std::move(with_roots));
  if (trust_emergency) return trust_emergency;
  auto bare = build_emergency_client(httpc::ClientConfig{});
  if (bare) return bare;
  return std::unexpected(fmt::format(
      "configured client: {}; fallback client: {}; trust-store emergency client: {}; bare emergency client: {}",
      configured.error(), fallback.error(), trust_emergency.error(), bare.error()));
}

}  // namespace ow::daemon::web
