// Provider wiring: the default factory with its trust roots, one provider instance per
// configured provider (in configuration order), the start-up selection resolved through the
// model routes, the tool-loading checks and downgrade, and rebuilding one provider from the
// configuration on disk. Every failure comes back as text for the caller to report.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "config/error.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/config_source.hpp"
#include "providers/factory.hpp"

namespace ow::daemon::provider_setup {

inline constexpr std::string_view kDefaultEditFormat = "search_replace";

std::expected<std::shared_ptr<const providers::DefaultProviderFactory>, std::string> build_default_provider_factory(
    const config::EffectiveConfig& config);

// With the given factory; the overload builds the default one.
std::expected<state::ProviderMap, std::string> build_provider_map(const config::EffectiveConfig& config,
                                                                  const providers::ProviderFactory& factory);
std::expected<state::ProviderMap, std::string> build_provider_map(const config::EffectiveConfig& config);

// "model '{}' references unknown provider '{}'"
std::string unknown_provider_message(const config::ModelConfig& model);

struct ProvidersAndModel {
  state::ProviderMap providers;
  model_routing::ConsumerSelection selection;
};
std::expected<ProvidersAndModel, std::string> build_providers_and_model_with_routes(
    const config::EffectiveConfig& config, const model_routing::ModelRoutingCatalog& routes,
    const providers::ProviderFactory& factory);

struct StartupToolLoading {
  std::vector<config::ConfigWarning> warnings;
  bool downgrade_selected = false;
};
StartupToolLoading validate_all_models_and_compute_downgrade(const config::EffectiveConfig& config);
bool apply_capability_downgrade(config::ModelConfig& model, const config::Config& config);

std::string resolve_edit_format(const std::optional<std::string>& edit_format);

struct ProviderRebuildError {
  enum class Kind : std::uint8_t { no_longer_present, factory_assembly, construction };
  Kind kind = Kind::no_longer_present;
  std::string provider;
  std::string detail;
  std::string display() const;
};

struct ProviderRebuild {
  std::shared_ptr<providers::Provider> provider;
  bool used_in_memory_config = false;
};

// Where the session's configuration came from: explicit files, or discovery from these places.
using ConfigSource = state::ConfigSource;

// Reads the configuration again (falling back to the in-memory snapshot when that fails),
// keeps the in-memory dynamic providers the re-read lacks, and builds the named provider.
// Blocking: run it on the blocking pool.
std::expected<ProviderRebuild, ProviderRebuildError> rebuild_provider_from_disk(
    const state::AppState& app, const ConfigSource& source, const std::string& provider,
    const providers::ProviderFactory& factory);
// The blocking-pool task: builds the default factory from the current snapshot first.
rt::Task<std::expected<ProviderRebuild, ProviderRebuildError>> rebuild_provider_from_disk_task(
    std::shared_ptr<state::AppState> app, ConfigSource source, std::string provider);

// The blocking-pool work item: the default factory from the current configuration snapshot
// (its failure is "provider factory assembly failed: ..."), then the rebuild from `source`.
std::expected<ProviderRebuild, ProviderRebuildError> rebuild_provider_blocking(const std::shared_ptr<state::AppState>& app,
                                                                               const ConfigSource& source,
                                                                               const std::string& provider);
// Where the session reads its configuration again: the place start-up recorded, else discovery
// from the default places.
ConfigSource config_source_of(const state::AppState& app);
// Where a rebuilt provider came from, for logs: "ConfigFiles" or "InMemorySnapshot".
std::string_view rebuild_source_name(const ProviderRebuild& rebuild);

}  // namespace ow::daemon::provider_setup
