#include "daemon/dynamic_catalog_orchestration/loading.hpp"

#include <cassert>

#include "base/log/log.hpp"
#include "config/loader/effective/expand.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/layered.hpp"
#include "core/ids/directories.hpp"
#include "daemon/dynamic_catalog_orchestration/resolution.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::dynamic_catalog_orchestration {

namespace fs = std::filesystem;

namespace {

using AuthoredLoad = std::expected<std::pair<config::AuthoredConfig, bool>, config::Error>;

config::Error io_error(std::string message) { return config::Error{config::error::Io{std::move(message)}}; }

std::string join_failure_text(const rt::JoinError& error) {
  return error.is_panic() ? "blocking task panicked: " + error.message : std::string("blocking task was cancelled");
}

// Spawns stay outside coroutines (see docs/HACKING.md).
rt::JoinHandle<AuthoredLoad> start_authored_load(std::optional<fs::path> global, std::optional<fs::path> project,
                                                 bool use_layers) {
  return rt::spawn_blocking([global = std::move(global), project = std::move(project), use_layers] {
    return use_layers ? config::load_authored_from_layers_with_gate(global, project)
                      : config::load_authored_from_explicit_files_with_gate(global, project);
  }, "config authored load");
}

rt::JoinHandle<LoadResult> start_offline_validation(config::AuthoredConfig authored) {
  return rt::spawn_blocking([authored = std::move(authored)] { return config::expand_and_validate_authored_offline(authored); },
                            "config offline validation");
}

rt::JoinHandle<LoadResult> start_dynamic_expansion(config::AuthoredConfig authored,
                                                   std::vector<config::DiscoveredProviderCatalog> catalogs) {
  return rt::spawn_blocking([authored = std::move(authored), catalogs = std::move(catalogs)] {
    return config::load_effective_with_dynamic_catalogs(authored, catalogs);
  }, "config dynamic expansion");
}

}  // namespace

bool effective_has_dynamic_providers(const config::EffectiveConfig& config) {
  for (const config::ProviderConfig& provider : config.config.providers)
    if (provider.dynamic) return true;
  return false;
}

LoadResult append_discovery_warnings_to_blocking_error(LoadResult result,
                                                       const std::vector<ProviderDiscoveryOutcome>& outcomes) {
  if (result) return result;
  auto* invalid = std::get_if<config::error::EffectiveConfigInvalid>(&result.error().v);
  if (!invalid) return result;
  const std::vector<std::string> lines = discovery_warning_lines(outcomes);
  for (const std::string& line : lines) invalid->diagnostics += "\n" + line;
  return result;
}

rt::Task<DynamicAwareLoad> load_effective_dynamic_aware_async_with_outcomes(std::optional<fs::path> global,
                                                                            std::optional<fs::path> project,
                                                                            const providers::ProviderFactory& factory,
                                                                            bool use_layers) {
  DynamicAwareLoad out;
  auto authored_task = start_authored_load(std::move(global), std::move(project), use_layers);
  auto authored_join = authored_task.join();
  auto authored = co_await std::move(authored_join);
  if (!authored) {
    out.result = std::unexpected(io_error("config reload panicked in blocking task: " + join_failure_text(authored.error())));
    co_return out;
  }
  if (!*authored) {
    out.result = std::unexpected(std::move(authored->error()));
    co_return out;
  }
  const config::AuthoredConfig& source = (*authored)->first;
  const config::EffectiveConfig expanded = config::expand_authored_config(source);

  if (!effective_has_dynamic_providers(expanded)) {
    auto validation = start_offline_validation(source);
    auto validation_join = validation.join();
    auto validated = co_await std::move(validation_join);
    if (!validated)
      out.result = std::unexpected(io_error("config validation panicked in blocking task: " + join_failure_text(validated.error())));
    else
      out.result = std::move(*validated);
    co_return out;
  }

  std::optional<fs::path> cache_root;
  if (auto root = core::cache_root())
    cache_root = std::move(*root);
  else
    OW_LOG_WARN(kTarget, "dynamic catalog cache unavailable; skipping cache read and write", {"error", root.error().display()});
  auto resolution = resolve_dynamic_catalogs(cache_root, expanded, factory, false, false);
  ResolvedCatalogs resolved = co_await std::move(resolution);
  for (const std::string& line : discovery_warning_lines(resolved.outcomes))
    OW_LOG_WARN(kTarget, "dynamic provider discovery notice", {"message", line});
  for (const config::DiscoveredProviderCatalog& catalog : resolved.catalogs)
    if (catalog.from_cache) out.any_stale_catalog = true;

  auto expansion = start_dynamic_expansion(source, resolved.catalogs);
  auto expansion_join = expansion.join();
  auto expanded_with = co_await std::move(expansion_join);
  LoadResult with_catalogs = expanded_with ? std::move(*expanded_with)
                                           : LoadResult(std::unexpect, io_error("dynamic config re-expansion panicked in blocking task: " +
                                                                                join_failure_text(expanded_with.error())));
  if (!with_catalogs) {
    auto fallback = start_offline_validation(source);
    auto fallback_join = fallback.join();
    auto validated = co_await std::move(fallback_join);
    if (validated && *validated) out.static_fallback = std::move(**validated);
  }
  out.result = append_discovery_warnings_to_blocking_error(std::move(with_catalogs), resolved.outcomes);
  out.outcomes = std::move(resolved.outcomes);
  out.dynamic_resolution_ran = true;
  co_return out;
}

std::pair<LoadResult, std::vector<ProviderDiscoveryOutcome>> load_effective_dynamic_aware_with_outcomes(
    const std::optional<fs::path>& global, const std::optional<fs::path>& project,
    const providers::ProviderFactory& factory, bool use_layers) {
  assert(rt::Runtime::current() == nullptr && "blocking configuration load called from inside a task");
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
  } catch (const std::exception& error) {
    OW_LOG_ERROR(kTarget, "failed to create runtime for dynamic catalog fetch", {"error", std::string(error.what())});
    return {LoadResult(std::unexpect, io_error(error.what())), {}};
  }
  DeferringCatalogWarnings deferring;
  DynamicAwareLoad load = runtime->block_on(load_effective_dynamic_aware_async_with_outcomes(global, project, factory, use_layers));
  return {std::move(load.result), std::move(load.outcomes)};
}

LoadResult load_effective_dynamic_aware(const std::optional<fs::path>& global, const std::optional<fs::path>& project,
                                        const providers::ProviderFactory& factory, bool use_layers) {
  return load_effective_dynamic_aware_with_outcomes(global, project, factory, use_layers).first;
}

}  // namespace ow::daemon::dynamic_catalog_orchestration
