#include "config/global_blocks.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/catalog/redirect_url.hpp"

namespace ow::config {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool port_in_range(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 5) return false;
  return std::stoul(std::string(digits)) <= 65535;
}

std::unexpected<Error> invalid_endpoint(std::string reason, std::string_view trimmed) {
  return std::unexpected(Error{error::TelemetryEndpointInvalid{std::move(reason), telemetry_endpoint_display(trimmed)}});
}

}  // namespace

ResolvedUpdatesConfig ResolvedUpdatesConfig::resolve(const std::optional<UpdatesConfig>& authored) {
  ResolvedUpdatesConfig r;
  if (!authored) return r;
  r.automatic_check = authored->automatic_check.value_or(true);
  r.channel = authored->channel.value_or(UpdateChannel::latest);
  return r;
}

std::string telemetry_endpoint_display(std::string_view endpoint) {
  const std::string_view text = base::trim_unicode_whitespace(endpoint);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return "<redacted>";
  const std::string_view rest = text.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out = std::string(text.substr(0, sep)) + "://" + std::string(authority);
  if (end != std::string_view::npos) out += "<redacted-path>";
  return out;
}

std::expected<std::string, Error> validate_telemetry_endpoint(std::string_view endpoint, TelemetryProtocol protocol) {
  const std::string_view text = base::trim_unicode_whitespace(endpoint);
  if (text.empty()) return std::unexpected(Error{error::TelemetryEndpointInvalid{"endpoint is empty", "<empty>"}});
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return invalid_endpoint("endpoint must include a scheme (http:// or https://)", text);
  const std::string_view scheme = text.substr(0, sep);
  if (scheme != "http" && scheme != "https")
    return invalid_endpoint(fmt::format("endpoint scheme must be http or https, got '{}'", scheme), text);
  const std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return invalid_endpoint("endpoint must not contain query parameters or fragments", text);
  const auto slash = rest.find('/');
  const std::string_view authority = base::trim_unicode_whitespace(rest.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty()) return invalid_endpoint("endpoint authority must not be empty", text);
  if (authority.front() == ':') return invalid_endpoint("endpoint authority must include a host before any port", text);
  if (std::ranges::count(authority, '[') != std::ranges::count(authority, ']'))
    return invalid_endpoint("endpoint IPv6 authority has unbalanced brackets", text);
  std::optional<std::string_view> port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid_endpoint("endpoint IPv6 authority has unbalanced brackets", text);
    if (close == 1) return invalid_endpoint("endpoint IPv6 bracket content is empty", text);
    const std::string_view suffix = authority.substr(close + 1);
    if (!suffix.empty()) {
      if (suffix.front() != ':' || !all_digits(suffix.substr(1)))
        return invalid_endpoint("endpoint IPv6 authority must be followed by no suffix or a numeric port", text);
      port = suffix.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  if (port) {
    if (!all_digits(*port)) return invalid_endpoint("endpoint port must be numeric", text);
    if (!port_in_range(*port)) return invalid_endpoint("endpoint port must be between 0 and 65535", text);
  }
  if (authority.find('@') != std::string_view::npos)
    return invalid_endpoint("endpoint must not contain userinfo (user:pass@host)", text);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!path.empty()) {
    if (protocol == TelemetryProtocol::grpc)
      return invalid_endpoint(fmt::format("gRPC endpoint must not contain a path (found '{}'); provide only the origin (for "
                                          "example http://localhost:4317)",
                                          path),
                              text);
    if (path == "/v1/traces")
      return invalid_endpoint("endpoint should be the collector origin only; Ostrawind appends /v1/traces automatically", text);
    return invalid_endpoint(fmt::format("HTTP endpoint must not contain a path (found '{}'); provide only the origin (for "
                                        "example http://localhost:4318)",
                                        path),
                            text);
  }
  return std::string(scheme) + "://" + std::string(authority);
}

std::expected<EffectiveTelemetryConfig, Error> effective_telemetry_config(const TelemetryConfig& block) {
  auto endpoint = OW_TRY(validate_telemetry_endpoint(block.endpoint, block.protocol));
  return EffectiveTelemetryConfig{std::move(endpoint), block.headers, block.service_name.value_or("ostrawind"),
                                  block.protocol};
}

bool url_has_credentials(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  const std::string_view user = userinfo.substr(0, colon);
  const bool password = colon != std::string_view::npos && colon + 1 < userinfo.size();
  return !user.empty() || password;
}

std::expected<void, std::string> validate_trust_issuer(std::string_view issuer) {
  auto url = core::parse_url(issuer);
  if (!url) return std::unexpected("issuer must be a well-formed absolute URL");
  if (url->scheme != "https") return std::unexpected("issuer must use https");
  if (url->host.empty()) return std::unexpected("issuer must name a host");
  if (url_has_credentials(issuer)) return std::unexpected("issuer must not embed credentials");
  if (url->fragment) return std::unexpected("issuer must not carry a fragment");
  return {};
}

bool validate_trust_identity(std::string_view identity) {
  if (identity.empty() || identity.size() > kMaxTrustIdentityBytes) return false;
  for (std::size_t i = 0; i < identity.size(); ++i) {
    const auto c = static_cast<unsigned char>(identity[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < identity.size()) {
      const auto next = static_cast<unsigned char>(identity[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

std::optional<std::string> canonical_issuer(std::string_view issuer) {
  auto url = core::parse_url(issuer);
  if (!url) return std::nullopt;
  return url->href;
}

std::vector<std::pair<std::string, std::string>> PluginTrustConfig::diagnostics() const {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t n = trusted_publishers.size();
  if (n > kMaxTrustedPublishers) {
    out.emplace_back("plugin_trust.trusted_publishers",
                     fmt::format("exceeds the {}-entry limit ({} entries)", kMaxTrustedPublishers, n));
    return out;
  }
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = trusted_publishers[i];
    const std::string entry = fmt::format("plugin_trust.trusted_publishers[{}]", i);
    if (!validate_trust_issuer(e.issuer)) {
      out.emplace_back(entry + ".issuer", "issuer must be an absolute https URL without credentials or a fragment");
      continue;
    }
    if (!validate_trust_identity(e.identity)) {
      out.emplace_back(entry + ".identity",
                       fmt::format("identity must be a nonempty string of at most {} bytes without control characters",
                                   kMaxTrustIdentityBytes));
      continue;
    }
    auto triple = std::tuple{e.plugin_name.as_str(), canonical_issuer(e.issuer).value_or(e.issuer), e.identity};
    if (!seen.insert(std::move(triple)).second)
      out.emplace_back(entry,
                       "duplicate trusted publisher entry: the same plugin name, issuer, and identity already appear in "
                       "this block");
  }
  return out;
}

}  // namespace ow::config
