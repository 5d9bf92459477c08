#include "config/error.hpp"

#include <fmt/format.h>

#include "core/options/text_quote.hpp"

namespace ow::config {

namespace {

using namespace error;

std::string text(const std::filesystem::path& p) { return p.string(); }

struct Display {
  std::string operator()(const ExtensionCollision& e) const {
    std::string list = "[";
    for (std::size_t i = 0; i < e.found.size(); ++i) list += (i ? ", " : "") + core::debug_quote(e.found[i]);
    return fmt::format("multiple config files in {}: {}]", text(e.dir), list);
  }
  std::string operator()(const NoConfigFound&) const { return "no config file found in any searched location"; }
  std::string operator()(const Parse& e) const {
    return fmt::format("failed to parse config{}: {}", e.path ? " at " + text(*e.path) : " after merge", e.source);
  }
  std::string operator()(const MissingEnvVar& e) const {
    return fmt::format("env var ${} referenced in {} is not set (in a configuration file `$$` writes a literal `$`)",
                       e.var, e.path);
  }
  std::string operator()(const MalformedSubstitution& e) const {
    return fmt::format("malformed substitution {} in {}", core::debug_quote(e.raw), e.path);
  }
  std::string operator()(const CommandSubstitutionDisabled& e) const {
    return fmt::format(
        "command substitution {} in {} is not enabled; set `config_command_substitution` in your user/global config "
        "(project configs and permissions files cannot run commands)",
        core::debug_quote(e.raw), e.path);
  }
  std::string operator()(const CommandSubstitution& e) const {
    return fmt::format("command substitution in {} failed: {}", e.path, e.reason);
  }
  std::string operator()(const NegationTargetNotFound& e) const {
    return fmt::format("negation target {} not found in merged array in {}", core::debug_quote(e.target), text(e.path));
  }
  std::string operator()(const MergeError& e) const { return fmt::format("merge error in {}: {}", text(e.path), e.reason); }
  std::string operator()(const ProviderApiTypeMismatch& e) const {
    return fmt::format("provider {} api_type/test mismatch: {}", core::debug_quote(e.provider_name), e.detail);
  }
  std::string operator()(const DuplicateProviderName& e) const {
    return fmt::format("duplicate provider name {}; provider names must be unique", core::debug_quote(e.name));
  }
  std::string operator()(const ProviderUrlIncludesApiVersion& e) const {
    return fmt::format(
        "provider {} url {} must not end in `/v1` or `/v1/`; Anthropic-compatible Messages adapters append "
        "`/v1/messages` themselves",
        core::debug_quote(e.provider_name), core::debug_quote(e.url));
  }
  std::string operator()(const UnknownModelProvider& e) const {
    return fmt::format("model {} references unknown provider {}", core::debug_quote(e.model), core::debug_quote(e.provider));
  }
  std::string operator()(const UnknownDefaultModel& e) const {
    return fmt::format(
        "default_model references unknown model {}; ensure `default_model` references a model still present after merge",
        core::debug_quote(e.model));
  }
  std::string operator()(const UnknownDefaultSmallModel& e) const {
    return fmt::format("default_small_model references unknown model {}", core::debug_quote(e.name));
  }
  std::string operator()(const AutonomousRequiresDefaultSmallModel&) const {
    return "autonomous permission monitor with classifier_model unset requires a fallback model";
  }
  std::string operator()(const MissingDefaultModel&) const { return "config is missing required field `default_model`"; }
  std::string operator()(const LegacyModelsArray& e) const {
    return fmt::format(
        "`models` must be a map of `name -> ModelConfig` (e.g. `models: {{ my-model: {{ provider_name, variant, ... }} }}`). "
        "The legacy `Vec<ModelConfig>` shape is no longer supported. Detected in {}: {}. Delete the config file and "
        "re-run `ostrawind` to use the first-run wizard.",
        core::debug_quote(e.source_path), e.detail);
  }
  std::string operator()(const McpServerNameInvalid& e) const {
    return fmt::format("mcp server name {} is invalid: {}", core::debug_quote(e.name), e.reason);
  }
  std::string operator()(const McpServerInvalidTimeout& e) const {
    return fmt::format("mcp server {} has default_timeout_seconds = 0; use None to mean \"no timeout\"", core::debug_quote(e.name));
  }
  std::string operator()(const McpServerInvalidAuth& e) const {
    return fmt::format("mcp server {} has invalid auth config: {}", core::debug_quote(e.name), e.detail);
  }
  std::string operator()(const TuiStatusLineUserOnly& e) const {
    return fmt::format("tui.status-line is user-only and may not be set or erased by project config at {}", text(e.path));
  }
  std::string operator()(const ProjectLayerModelsAndDefaultsForbidden& e) const {
    return fmt::format(
        "models and defaults are user/global-only and may not be set by project config at {}; move them to user config "
        "or run `ostrawind config ui`",
        text(e.path));
  }
  std::string operator()(const ProjectLayerDataForbidden& e) const {
    return fmt::format(
        "data.automatic_crash_reporting is user/global-only and may not be set by project config at {}; move it to "
        "user config or run `ostrawind config ui`",
        text(e.path));
  }
  std::string operator()(const ProjectLayerUpdatesForbidden& e) const {
    return fmt::format(
        "updates is user/global-only and may not be set by project config at {}; move it to user config or run "
        "`ostrawind config ui`",
        text(e.path));
  }
  std::string operator()(const ProjectLayerTelemetryForbidden& e) const {
    return fmt::format("telemetry is user/global-only and may not be set by project config at {}; move it to user config",
                       text(e.path));
  }
  std::string operator()(const ProjectLayerPluginTrustForbidden& e) const {
    return fmt::format(
        "plugin_trust is user/global-only and may not be set by project config at {}; move it to user config", text(e.path));
  }
  std::string operator()(const ProjectLayerDiscoveryForbidden& e) const {
    return fmt::format("daemon.discovery is user-config-only and may not be set by project config at {}", text(e.path));
  }
  std::string operator()(const DiscoveryDirectoryInvalid& e) const {
    return fmt::format("{} path {} is invalid: {}", e.key, core::debug_quote(e.path), e.reason);
  }
  std::string operator()(const ProjectLayerDisableContextClearForbidden& e) const {
    return fmt::format(
        "daemon.disable_context_clear is user/global-only and may not be set by project config at {}; move it to user "
        "config or run `ostrawind config ui`",
        text(e.path));
  }
  std::string operator()(const ProjectLayerCacheWarmingForbidden& e) const {
    return fmt::format(
        "daemon.cache_warming is user/global-only and may not be set by project config at {}; move it to user config "
        "or run `ostrawind config ui`",
        text(e.path));
  }
  std::string operator()(const ProjectLayerCacheWarmingRefreshLimitsForbidden& e) const {
    return fmt::format(
        "daemon cache-warming refresh limits are user/global-only and may not be set by project config at {}; move "
        "them to user config or run `ostrawind config ui`",
        text(e.path));
  }
  std::string operator()(const ProjectLayerLspProtocolTraceForbidden& e) const {
    return fmt::format(
        "daemon.lsp.protocol_trace is user/global-only and may not be set by project config at {}; move it to user "
        "config",
        text(e.path));
  }
  std::string operator()(const TelemetryEndpointInvalid& e) const {
    return fmt::format("telemetry endpoint is invalid: {} (endpoint: {})", e.reason, e.value);
  }
  std::string operator()(const MissingAutonomousPermissionMatcherConfig&) const {
    return "default_permission_matcher is \"autonomous\" but autonomous_permission_matcher is missing";
  }
  std::string operator()(const UnknownClassifierProvider& e) const {
    return fmt::format("classifier_model.provider {} is not a configured provider", core::debug_quote(e.provider));
  }
  std::string operator()(const UnknownClassifierGroup& e) const {
    return fmt::format("classifier_model group {} is not present in the published model-group routes", core::debug_quote(e.group));
  }
  std::string operator()(const UnknownClassifierSelection& e) const {
    return fmt::format(
        "classifier_model selection is an unknown shape (unrecognized key {}); this build cannot dispatch through it",
        core::debug_quote(e.label));
  }
  std::string operator()(const InvalidAuthoredRewrite& e) const {
    return fmt::format("invalid authored {} rename from {} to {}: {}", e.kind, core::debug_quote(e.old_name), core::debug_quote(e.new_name),
                       e.reason);
  }
  std::string operator()(const EffectiveConfigInvalid& e) const {
    return fmt::format("effective config validation failed: {}", e.diagnostics);
  }
  std::string operator()(const Io& e) const { return fmt::format("i/o error: {}", e.message); }
  std::string operator()(const ProjectLayerDefaultPermissionMatcherForbidden& e) const {
    return fmt::format(
        "default_permission_matcher other than \"standard\" is user/global-only and may not be set by project config at "
        "{}; move it to user config",
        text(e.path));
  }
  std::string operator()(const ProjectLayerProviderEndpointForbidden& e) const {
    return fmt::format(
        "{} of a provider defined in user/global config may not be set by project config at {}; define a separately "
        "named provider in the project config",
        e.key, text(e.path));
  }
  std::string operator()(const ProjectLayerTlsForbidden& e) const {
    return fmt::format("daemon.tls is user/global-only and may not be set by project config at {}; move it to user config",
                       text(e.path));
  }
  std::string operator()(const ProjectLayerProxyForbidden& e) const {
    return fmt::format("{} is user/global-only and may not be set by project config at {}; move it to user config", e.key,
                       text(e.path));
  }
  std::string operator()(const ProjectLayerSecretListRemovalForbidden& e) const {
    return fmt::format(
        "{} entries from user/global config may not be removed by project config at {}; a project may only add entries",
        e.list, text(e.path));
  }
};

}  // namespace

// The moves are as noexcept as the implicit ones were.
static_assert(std::is_nothrow_move_constructible_v<decltype(Error::v)>);
static_assert(std::is_nothrow_move_assignable_v<decltype(Error::v)>);

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
// Through the copy constructor and the move: the variant's own copy assignment would
// instantiate a destroy-and-construct for every pair of kinds.
Error& Error::operator=(const Error& other) {
  if (this != &other) *this = Error(other);
  return *this;
}
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

std::string Error::display() const {
  std::string text = std::visit(Display{}, v);
  if (!place.empty()) text += " (" + place + ")";
  return text;
}

std::optional<std::string> Error::cause() const {
  if (const auto* p = get_if<Parse>()) return p->source;
  if (const auto* io = get_if<Io>()) return io->message;
  return std::nullopt;
}

bool ConfigDiagnostic::is_config_precedence_warning() const {
  return severity == Severity::warning && path.starts_with("modelgroups.ostrawind:default_model_") &&
         message.find("takes precedence") != std::string::npos;
}

std::string ConfigDiagnostic::display() const {
  return fmt::format("{}{}: {}", is_error() ? "" : "warning: ", path, message);
}

std::string ConfigWarning::display() const {
  return fmt::format(
      "model '{}' requests native_deferred tool loading but its adapter cannot serve deferred tool definitions; "
      "activation surfaces refuse this selection until the model is set to eager (or the documented nano downgrade "
      "applies)",
      model);
}

std::string ModelAdmissionError::display() const {
  if (kind == Kind::provider_not_configured)
    return fmt::format(
        "cannot admit model '{}': provider '{}' is not configured; resolve or remove the provider before selecting "
        "this model",
        model, provider);
  return fmt::format(
      "cannot admit model '{}': provider '{}' speaks the {} protocol, whose adapter is eager-only and cannot serve "
      "native_deferred tool definitions; set tool_loading to eager for this model",
      model, provider, protocol);
}

std::string LayerMigrationError::display() const { return fmt::format("{}:{}: {}", source.string(), path, message); }

}  // namespace ow::config
