#include "daemon/provider_setup/provider_setup.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "build_settings/build_settings.hpp"
#include "codex_auth/refresh.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/effective/validate.hpp"
#include "daemon/model_options/provider_types.hpp"
#include "daemon/state/config_source.hpp"
#include "providers/transport.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::provider_setup {
namespace {

constexpr std::string_view kProviderSetupTarget = "ostrawind_daemon::provider_setup";

std::expected<std::shared_ptr<providers::Provider>, std::string> construct(const providers::ProviderFactory& factory,
                                                                           const config::ProviderConfig& entry) {
  auto built = factory.construct(entry);
  if (!built) return std::unexpected(built.error().display());
  return std::shared_ptr<providers::Provider>(std::move(*built));
}

}  // namespace

namespace {

void prime_codex_accounts(std::shared_ptr<codex_auth::RefreshManager> manager, std::vector<std::string> profiles) {
  auto prime = [manager = std::move(manager), profiles = std::move(profiles)] {
    for (const std::string& profile : profiles) manager->prime(profile);
  };
  if (rt::Runtime::current() == nullptr) {
    prime();   // already off the runtime (start-up before it runs, a blocking-pool rebuild)
    return;
  }
  (void)rt::spawn_blocking(std::move(prime), "codex-account-prime");
}

}  // namespace

std::string unknown_provider_message(const config::ModelConfig& model) {
  return fmt::format("model '{}' references unknown provider '{}'", model.name, model.provider);
}

std::expected<std::shared_ptr<const providers::DefaultProviderFactory>, std::string> build_default_provider_factory(
    const config::EffectiveConfig& config) {
  providers::ExtraTrustRoots roots;
  const config::Config& c = config.config;
  if (c.daemon && c.daemon->tls && c.daemon->tls->trust_store) {
    auto loaded = providers::transport::load_trust_store(*c.daemon->tls->trust_store);
    if (!loaded) return std::unexpected(loaded.error().display());
    roots = std::make_shared<const std::vector<std::string>>(std::move(*loaded));
  }
  // The account logins each get an authentication client on the same roots. An empty built-in
  // issuer or host is a build without that account server: not an error.
  std::optional<std::string> codex_issuer;
  if (const std::string_view issuer = build_settings::codex_issuer_url(); !issuer.empty()) {
    if (auto parsed = boost::urls::parse_absolute_uri(issuer); !parsed)
      return std::unexpected(fmt::format("invalid built-in codex issuer URL: {}", parsed.error().message()));
    codex_issuer = std::string(issuer);
  }
  auto codex_client = providers::transport::build_provider_auth_client(roots);
  if (!codex_client) {
    return std::unexpected(fmt::format("codex auth client build failed: {}", codex_client.error().display()));
  }
  std::optional<std::string> kimi_host;
  if (const std::string_view host = build_settings::kimi_auth_host_url(); !host.empty()) {
    if (auto parsed = boost::urls::parse_absolute_uri(host); !parsed)
      return std::unexpected(fmt::format("invalid built-in kimi code auth host URL: {}", parsed.error().message()));
    kimi_host = std::string(host);
  }
  auto kimi_client = providers::transport::build_provider_auth_client(roots);
  if (!kimi_client) {
    return std::unexpected(fmt::format("kimi code auth client build failed: {}", kimi_client.error().display()));
  }
  // The native identity of a resumed session asks which account each Codex profile is, without
  // blocking: one locked read per configured profile tells the manager, off the runtime's workers.
  auto codex = providers::shared_codex_refresh_manager(codex_issuer, *codex_client);
  std::vector<std::string> codex_profiles;
  for (const config::ProviderConfig& entry : c.providers)
    if (entry.auth)
      if (const auto* device = std::get_if<config::RuntimeProviderAuthConfig::CodexDevice>(&entry.auth->v))
        codex_profiles.push_back(device->profile.as_str());
  if (!codex_profiles.empty()) prime_codex_accounts(codex, std::move(codex_profiles));
  return std::make_shared<const providers::DefaultProviderFactory>(
      std::move(codex),
      providers::shared_kimi_code_refresh_manager(kimi_host, *kimi_client), std::move(roots));
}

std::expected<state::ProviderMap, std::string> build_provider_map(const config::EffectiveConfig& config,
                                                                  const providers::ProviderFactory& factory) {
  if (config.config.providers.empty()) return std::unexpected(std::string("no providers configured"));
  state::ProviderMap map;
  for (const config::ProviderConfig& entry : config.config.providers) {
    auto provider = construct(factory, entry);
    if (!provider) return std::unexpected(fmt::format("failed to instantiate provider '{}': {}", entry.name, provider.error()));
    map.insert_or_assign(entry.name, std::move(*provider));
  }
  return map;
}

std::expected<state::ProviderMap, std::string> build_provider_map(const config::EffectiveConfig& config) {
  if (config.config.providers.empty()) return std::unexpected(std::string("no providers configured"));
  auto factory = OW_TRY(build_default_provider_factory(config));
  return build_provider_map(config, *factory);
}

std::expected<ProvidersAndModel, std::string> build_providers_and_model_with_routes(
    const config::EffectiveConfig& config, const model_routing::ModelRoutingCatalog& routes,
    const providers::ProviderFactory& factory) {
  auto providers = OW_TRY(build_provider_map(config, factory));
  auto selection = OW_TRY(model_routing::resolve_consumer_selection(routes, config.config, config.config.default_model));
  const config::ModelConfig& model = selection.model.model;
  if (!providers.contains(model.provider)) return std::unexpected(unknown_provider_message(model));
  return ProvidersAndModel{std::move(providers), std::move(selection)};
}

StartupToolLoading validate_all_models_and_compute_downgrade(const config::EffectiveConfig& config) {
  StartupToolLoading out;
  const config::Config& c = config.config;
  for (const auto& [name, model] : c.models) {
    const bool serves_deferred =
        model_options::tool_loading_class_for_model(c, model) != model_options::ToolLoadingClass::not_supported;
    if (auto warning = config::startup_validate_tool_loading(model, serves_deferred)) {
      OW_LOG_WARN(kProviderSetupTarget, fmt::format("tool loading config warning: {}", warning->display()));
      out.warnings.push_back(std::move(*warning));
    }
    if (model.tool_loading == core::ToolLoading::NativeDeferred && !model_options::supports_native_deferred(c, model)) {
      OW_LOG_WARN(kProviderSetupTarget, fmt::format("model '{}' does not support native-deferred tool loading; downgrading to eager at startup",
                                       name));
      if (name == c.default_model) out.downgrade_selected = true;
    }
  }
  return out;
}

bool apply_capability_downgrade(config::ModelConfig& model, const config::Config& config) {
  if (model.tool_loading != core::ToolLoading::NativeDeferred || model_options::supports_native_deferred(config, model)) {
    return false;
  }
  OW_LOG_WARN(kProviderSetupTarget, "apply_capability_downgrade: model does not support native-deferred loading; downgrading to eager",
              {"model", model.name});
  model.tool_loading = core::ToolLoading::Eager;
  return true;
}

std::string resolve_edit_format(const std::optional<std::string>& edit_format) {
  return edit_format.value_or(std::string(kDefaultEditFormat));
}

std::string ProviderRebuildError::display() const {
  switch (kind) {
    case Kind::no_longer_present: return fmt::format("provider '{}' is no longer present in the config", provider);
    case Kind::factory_assembly: return fmt::format("provider factory assembly failed: {}", detail);
    case Kind::construction: return fmt::format("provider '{}' rebuild failed: {}", provider, detail);
  }
  return {};
}

std::expected<ProviderRebuild, ProviderRebuildError> rebuild_provider_from_disk(
    const state::AppState& app, const ConfigSource& source, const std::string& provider,
    const providers::ProviderFactory& factory) {
  const std::shared_ptr<const config::EffectiveConfig> in_memory = app.models.config.load();
  auto reread = source.explicit_files ? config::load_effective_from_explicit_files(source.global, source.project)
                                      : config::load_effective_from_files(source.global, source.project);
  bool fallback = false;
  config::Config current;
  if (!reread) {
    OW_LOG_WARN(kProviderSetupTarget,
                "provider rebuild: config re-read from disk failed; falling back to the in-memory config snapshot "
                "(repairs stale instance state, not key rotation)",
                {"provider", provider}, {"err", reread.error().display()});
    current = in_memory->config;
    fallback = true;
  } else {
    current = std::move(reread->config);
    for (const config::ProviderConfig& dynamic : in_memory->config.providers) {
      if (dynamic.dynamic && !current.provider(dynamic.name)) current.providers.push_back(dynamic);
    }
  }
  const config::ProviderConfig* entry = current.provider(provider);
  if (entry == nullptr) return std::unexpected(ProviderRebuildError{ProviderRebuildError::Kind::no_longer_present, provider, {}});
  auto built = construct(factory, *entry);
  if (!built) {
    return std::unexpected(ProviderRebuildError{ProviderRebuildError::Kind::construction, provider, std::move(built.error())});
  }
  return ProviderRebuild{std::move(*built), fallback};
}

std::expected<ProviderRebuild, ProviderRebuildError> rebuild_provider_blocking(const std::shared_ptr<state::AppState>& app,
                                                                               const ConfigSource& source,
                                                                               const std::string& provider) {
  auto factory = build_default_provider_factory(*app->models.config.load());
  if (!factory) {
    return std::unexpected(
        ProviderRebuildError{ProviderRebuildError::Kind::factory_assembly, provider, std::move(factory.error())});
  }
  return rebuild_provider_from_disk(*app, source, provider, **factory);
}

ConfigSource config_source_of(const state::AppState& app) {
  return app.models.config_source ? *app.models.config_source : ConfigSource{};
}

std::string_view rebuild_source_name(const ProviderRebuild& rebuild) {
  return rebuild.used_in_memory_config ? "InMemorySnapshot" : "ConfigFiles";
}

rt::Task<std::expected<ProviderRebuild, ProviderRebuildError>> rebuild_provider_from_disk_task(
    std::shared_ptr<state::AppState> app, ConfigSource source, std::string provider) {
  // Named locals: gcc 12 mishandles temporaries with destructors inside a co_await expression.
  auto job = [app, source, provider] { return rebuild_provider_blocking(app, source, provider); };
  rt::JoinHandle<std::expected<ProviderRebuild, ProviderRebuildError>> handle =
      rt::spawn_blocking(std::move(job), "provider-rebuild");
  auto joined = co_await handle.join();
  if (!joined) {
    co_return std::unexpected(
        ProviderRebuildError{ProviderRebuildError::Kind::construction, provider, "rebuild task did not complete"});
  }
  co_return std::move(*joined);
}

}  // namespace ow::daemon::provider_setup
