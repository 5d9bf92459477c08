// The global-only blocks of the configuration document: `updates` (self-updater), `telemetry`
// (OpenTelemetry trace export) and `plugin_trust` (plugin signature trust). A project layer may
// not set them; the loader refuses that.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record/decl.hpp"
#include "config/error.hpp"
#include "core/plugin_names.hpp"

namespace ow::config {

enum class UpdateChannel : std::uint8_t { latest, stable };
OW_RL_DECLARE(UpdateChannel);

struct UpdatesConfig {
  std::optional<bool> automatic_check;
  std::optional<UpdateChannel> channel;
  friend bool operator==(const UpdatesConfig&, const UpdatesConfig&) = default;
};
OW_RL_DECLARE(UpdatesConfig);

struct ResolvedUpdatesConfig {
  bool automatic_check = true;
  UpdateChannel channel = UpdateChannel::latest;
  static ResolvedUpdatesConfig resolve(const std::optional<UpdatesConfig>& authored);
  friend bool operator==(const ResolvedUpdatesConfig&, const ResolvedUpdatesConfig&) = default;
};
OW_RL_DECLARE(ResolvedUpdatesConfig);

enum class TelemetryProtocol : std::uint8_t { http_protobuf, grpc };
OW_RL_DECLARE(TelemetryProtocol);

struct TelemetryConfig {
  TelemetryProtocol protocol = TelemetryProtocol::http_protobuf;
  std::string endpoint;
  rl::ordered_map<std::string, std::string> headers;   // secrets, keys included
  std::optional<std::string> service_name;
  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};
OW_RL_DECLARE(TelemetryConfig);

// What the trace exporter receives. It has no writer: its headers are secrets.
struct EffectiveTelemetryConfig {
  std::string endpoint;   // normalized
  rl::ordered_map<std::string, std::string> headers;
  std::string service_name;
  TelemetryProtocol protocol = TelemetryProtocol::http_protobuf;
  friend bool operator==(const EffectiveTelemetryConfig&, const EffectiveTelemetryConfig&) = default;
};

// The normalized endpoint (scheme, "://", authority), or TelemetryEndpointInvalid.
std::expected<std::string, Error> validate_telemetry_endpoint(std::string_view endpoint, TelemetryProtocol protocol);
// Scheme and host only; never userinfo, a path, a query or a fragment.
std::string telemetry_endpoint_display(std::string_view endpoint);
std::expected<EffectiveTelemetryConfig, Error> effective_telemetry_config(const TelemetryConfig& block);

struct PluginPublisherTrustV1 {
  core::PluginNameV1 plugin_name;
  std::string issuer;
  std::string identity;
  friend bool operator==(const PluginPublisherTrustV1&, const PluginPublisherTrustV1&) = default;
};
OW_RL_DECLARE(PluginPublisherTrustV1);

struct PluginTrustConfig {
  bool allow_unsigned_local = false;
  std::vector<PluginPublisherTrustV1> trusted_publishers;
  // (key path, message) findings, each an error diagnostic of the load.
  std::vector<std::pair<std::string, std::string>> diagnostics() const;
  friend bool operator==(const PluginTrustConfig&, const PluginTrustConfig&) = default;
};
OW_RL_DECLARE(PluginTrustConfig);

inline constexpr std::size_t kMaxTrustedPublishers = 1024;
inline constexpr std::size_t kMaxTrustIdentityBytes = 1024;

// The reason an issuer is not an absolute https URL without credentials or a fragment.
std::expected<void, std::string> validate_trust_issuer(std::string_view issuer);
bool validate_trust_identity(std::string_view identity);
// The URL's standard serialization, or nothing when it does not parse.
std::optional<std::string> canonical_issuer(std::string_view issuer);

// Whether an absolute URL text names a user or password before its host.
bool url_has_credentials(std::string_view url);

}  // namespace ow::config
