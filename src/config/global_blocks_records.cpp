#include "base/record/define.hpp"
#include "config/global_blocks.hpp"

namespace ow::config {

OW_RL_DEFINE(UpdateChannel,
  string_enum<UpdateChannel>("UpdateChannel",
    value(UpdateChannel::latest, "latest", doc("Follow the newest published release, whether stable or unstable.")),
    value(UpdateChannel::stable, "stable", doc("Follow only stable releases, skipping unstable pre-releases."))))

OW_RL_DEFINE(UpdatesConfig,
  record<UpdatesConfig>("UpdatesConfig",
    doc("Self-updater settings.\n\nThis block is global-only. A project config may not set or erase any key inside it."),
    field<&UpdatesConfig::automatic_check>("automatic_check",
      doc("Whether Ostrawind checks for available updates at launch; `ostrawind update` works regardless.")),
    field<&UpdatesConfig::channel>("channel", doc("The release channel to follow."))))

OW_RL_DEFINE(ResolvedUpdatesConfig,
  record<ResolvedUpdatesConfig>("ResolvedUpdatesConfig",
    field<&ResolvedUpdatesConfig::automatic_check>("automatic_check", default_on_read),
    field<&ResolvedUpdatesConfig::channel>("channel", default_on_read)))

OW_RL_DEFINE(TelemetryProtocol,
  string_enum<TelemetryProtocol>("TelemetryProtocol",
    value(TelemetryProtocol::http_protobuf, "http/protobuf",
          doc("OTLP/HTTP: POST requests with a Protocol Buffers body; the usual collector port is 4318.")),
    value(TelemetryProtocol::grpc, "grpc", doc("OTLP/gRPC; the usual collector port is 4317."))))

OW_RL_DEFINE(TelemetryConfig,
  record<TelemetryConfig>("TelemetryConfig",
    doc("OpenTelemetry trace export over OTLP; absent means no export. The standard OTEL_* environment variables "
        "supersede these values.\n\nThis block is global-only. A project config may not set or erase any key inside it."),
    field<&TelemetryConfig::protocol>("protocol", doc("OTLP transport used for trace data.")),
    field<&TelemetryConfig::endpoint>("endpoint",
      doc("Collector base URI: scheme, host and optional port, without a path, query, fragment or userinfo.")),
    field<&TelemetryConfig::headers>("headers", skip_if_empty,
      doc("Headers sent with each trace export request; keys and values are secrets.")),
    field<&TelemetryConfig::service_name>("service_name",
      doc("Service name reported in the trace resource attributes; `ostrawind` when absent."))))

using PP = PluginPublisherTrustV1;
OW_RL_DEFINE(PluginPublisherTrustV1,
  record<PP>("PluginPublisherTrustV1",
    doc("One signer identity from one identity provider, authorized for exactly one plugin name."),
    deny_unknown_fields,
    field<&PP::plugin_name>("plugin_name", doc("The one plugin this entry authorizes.")),
    field<&PP::issuer>("issuer",
      doc("The identity provider that issued the signer's certificate: an absolute https URL without credentials or "
          "fragment.")),
    field<&PP::identity>("identity", doc("The exact signer identity the provider issued, compared byte for byte."))))

using PT = PluginTrustConfig;
OW_RL_DEFINE(PluginTrustConfig,
  record<PT>("PluginTrustConfig",
    doc("Authored plugin signature trust policy.\n\nThis block is global-only. A project config may not set or erase "
        "any key inside it."),
    deny_unknown_fields,
    field<&PT::allow_unsigned_local>("allow_unsigned_local", skip_if_false,
      doc("When true, unsigned plugin packages from the trusted local per-project installation directory are "
          "installed.")),
    field<&PT::trusted_publishers>("trusted_publishers", skip_if_empty,
      doc("The trusted publishers; at most 1024 entries."))))

}  // namespace ow::config
