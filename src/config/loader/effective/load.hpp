// The effective entry points and the load-time checks that turn certain problems into errors:
// fatal diagnostics, duplicate or mismatched providers, unknown model references and the
// autonomous classifier's model. Every entry point reads the files again; nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/authored_config.hpp"
#include "config/dynamic_catalog.hpp"
#include "config/effective_config.hpp"
#include "config/error.hpp"
#include "config/loader/environment.hpp"
#include "config/loader/merge.hpp"

namespace ow::config {

struct ValuePlaces;

inline constexpr std::string_view kAlreadyLoadedSource = "<already-loaded-authored-config>";
inline constexpr std::string_view kDynamicCatalogsSource = "<dynamic-catalogs>";

std::expected<EffectiveConfig, Error> load_effective_from_files(const std::optional<std::filesystem::path>& global,
                                                               const std::optional<std::filesystem::path>& project,
                                                               const LoadEffects& effects = LoadEffects::production());
std::expected<EffectiveConfig, Error> load_effective_from_explicit_files(
    const std::optional<std::filesystem::path>& global, const std::optional<std::filesystem::path>& project,
    const LoadEffects& effects = LoadEffects::production());
std::expected<Config, Error> load_from_files(const std::optional<std::filesystem::path>& global,
                                             const std::optional<std::filesystem::path>& project,
                                             const LoadEffects& effects = LoadEffects::production());
std::expected<Config, Error> load_from_explicit_files(const std::optional<std::filesystem::path>& global,
                                                      const std::optional<std::filesystem::path>& project,
                                                      const LoadEffects& effects = LoadEffects::production());
std::expected<EffectiveConfig, Error> load_effective_with_dynamic_catalogs(
    const AuthoredConfig& authored, const std::vector<DiscoveredProviderCatalog>& catalogs);
std::expected<EffectiveConfig, Error> expand_and_validate_authored_offline(const AuthoredConfig& authored);

// One project configuration on its own, without the global layer.
std::expected<void, Error> validate_project_config(const std::filesystem::path& project,
                                                   const LoadEffects& effects = LoadEffects::production());

// Expands a leading `~` of the extra discovery directories against HOME; every entry must then
// be absolute. The expanded paths replace the configured ones.
// `places`, when given, places an error in the file and at the value it is about.
std::expected<void, Error> expand_discovery_dirs(EffectiveConfig& config, const Environment& env,
                                                 const ValuePlaces* places = nullptr);

std::expected<void, Error> check_loaded_effective_config(const EffectiveConfig& config, std::string_view source,
                                                         bool strict, const ValuePlaces* places = nullptr);
using ModelGroupLookup = std::function<bool(const core::ModelGroupName&)>;
// Always strict; `requires_fallback` demands a model when no classifier is set.
std::expected<void, Error> validate_autonomous_model_reference(const std::optional<core::ClassifierModelSelection>& selection,
                                                               const EffectiveConfig& config, bool requires_fallback,
                                                               const ModelGroupLookup& group_exists);
// Marks MCP servers, language servers, the shell init script and the editor command whose
// command values came from the project layer, so that their launchers can ask first.
void mark_project_commands(Config& config, const ProvenanceTable& provenance);

// The load check's own rule for MCP server names (validation words it differently and runs
// first, so a load shows validation's text); nothing for a valid name.
std::optional<std::string> mcp_server_name_problem(std::string_view name);

// Providers, in order, that no model and no classifier uses and that have no dynamic catalog.
std::vector<std::string> find_dangling_providers(const EffectiveConfig& config);

}  // namespace ow::config
