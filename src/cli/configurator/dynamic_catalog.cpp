#include "cli/configurator/dynamic_catalog.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "cli/configurator/state.hpp"
#include "cli/configurator/tier_picker.hpp"
#include "config/preset.hpp"
#include "core/ids/directories.hpp"
#include "daemon/dynamic_catalog_orchestration/outcomes.hpp"
#include "daemon/dynamic_catalog_orchestration/resolution.hpp"
#include "providers/factory.hpp"

namespace ow::cli::configurator {

namespace {

namespace dco = ::ow::daemon::dynamic_catalog_orchestration;

constexpr std::string_view kDiscoveryLogTarget = "ostrawind_configurator";

ProviderDiscoveryStatus discovery_status_of(const dco::ProviderDiscoveryOutcome& outcome) {
  using Kind = dco::ProviderDiscoveryOutcome::Kind;
  ProviderDiscoveryStatus status;
  switch (outcome.kind) {
    case Kind::resolved:
      status.kind = ProviderDiscoveryStatus::Kind::ready;
      status.refresh_failed = outcome.failure.has_value() || outcome.previous_failure_class.has_value();
      if (outcome.failure) status.refresh_reason = outcome.failure->message;
      break;
    case Kind::no_models: status.kind = ProviderDiscoveryStatus::Kind::no_models; break;
    case Kind::failed:
      status.kind = ProviderDiscoveryStatus::Kind::failed;
      if (outcome.failure) {
        status.code = outcome.failure->code;
        status.message = outcome.failure->message;
      }
      break;
    case Kind::not_attempted:
      status.kind = ProviderDiscoveryStatus::Kind::not_attempted;
      status.reason = ProviderDiscoveryStatus::NotAttempted::unresolved_value;
      break;
  }
  return status;
}

void discovery_thread(rt::oneshot::Sender<DiscoveryResult> sender, config::EffectiveConfig config, bool commands_allowed,
                      std::optional<std::filesystem::path> cache_root, bool force, std::uint64_t generation,
                      CancelFlag cancel) {
  try {
    const providers::DefaultProviderFactory factory;
    dco::resolve_dynamic_catalogs_blocking_with(
        config, factory, commands_allowed, std::move(cache_root), force, [&](dco::ResolvedCatalogs resolved) {
          if (cancel->load()) return;
          DiscoveryResult result;
          result.catalogs = std::move(resolved.catalogs);
          for (const dco::ProviderDiscoveryOutcome& outcome : resolved.outcomes)
            result.statuses.emplace_back(outcome.provider, discovery_status_of(outcome));
          result.generation = generation;
          (void)sender.send(std::move(result));
        });
  } catch (const std::exception& e) {
    // The dropped sender tells the loop that the worker stopped.
    OW_LOG_WARN(kDiscoveryLogTarget, "model discovery worker ended by an exception", {"error", std::string(e.what())});
  }
}

ProviderDiscoveryStatus discovery_stopped() {
  ProviderDiscoveryStatus status;
  status.kind = ProviderDiscoveryStatus::Kind::failed;
  status.code = "discovery_worker_stopped";
  status.message = "Model discovery stopped before it finished.";
  return status;
}

bool has_active_dynamic_provider(const ConfiguratorState& state) {
  for (const auto& [name, provider] : state.draft.authored.providers)
    if (config::provider_is_active_dynamic(provider)) return true;
  return false;
}

// The draft's view with the new catalogs; nothing counts as edited.
void rebuild_effective_view(ConfiguratorState& state) {
  ConfiguratorDraft& draft = state.draft;
  std::erase_if(draft.dynamic_catalogs, [&](const config::DiscoveredProviderCatalog& catalog) {
    return !draft.authored.providers.contains(catalog.provider);
  });
  DraftValidation next = compute_draft_validation(draft.authored, draft.dynamic_catalogs, draft.effects);
  draft.validation = std::move(next.effective);
  draft.substitution_problems = std::move(next.substitution_problems);
}

}  // namespace

DiscoveryWorkerHandle spawn_dynamic_catalog_worker(config::EffectiveConfig config, bool commands_allowed,
                                                   std::uint64_t generation, bool force) {
  std::optional<std::filesystem::path> cache_root;
  if (auto root = core::cache_root())
    cache_root = std::move(*root);
  else
    OW_LOG_WARN(kDiscoveryLogTarget, "dynamic catalog cache unavailable; skipping cache read and write",
                {"error", root.error().display()});
  auto [sender, receiver] = rt::oneshot::channel<DiscoveryResult>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread(discovery_thread, std::move(sender), std::move(config), commands_allowed, cache_root, force, generation,
              cancel)
      .detach();
  return DiscoveryWorkerHandle{std::move(receiver), std::move(cancel), std::move(cache_root)};
}

void mark_discoveries_stopped(ConfiguratorState& state) {
  for (auto& [name, status] : state.workers->discovery_statuses)
    if (status.kind == ProviderDiscoveryStatus::Kind::discovering) status = discovery_stopped();
}

void start_model_discovery(ConfiguratorState& state, bool force) {
  BackgroundWorkers& workers = *state.workers;
  const auto& providers = state.draft.authored.providers;
  std::erase_if(workers.discovery_statuses, [&](const auto& entry) { return !providers.contains(entry.first); });
  // Only the dynamic providers get a status: the worker resolves no other, and a status that
  // nothing answers would end as "stopped" on every static provider.
  bool any = false;
  for (const auto& [name, provider] : providers) {
    if (!config::provider_is_dynamic(provider.kind)) continue;
    ProviderDiscoveryStatus status;
    if (!provider.is_enabled()) {
      status.kind = ProviderDiscoveryStatus::Kind::not_attempted;
      status.reason = ProviderDiscoveryStatus::NotAttempted::provider_disabled;
    } else {
      any = true;
    }
    workers.discovery_statuses[name] = status;
  }
  if (!any) {
    mark_discoveries_stopped(state);
    if (workers.discovery) workers.discovery->cancel->store(true);
    workers.discovery.reset();
    return;
  }
  if (workers.discovery) workers.discovery->cancel->store(true);
  const bool commands = state.draft.authored.config_command_substitution.value_or(false);
  workers.discovery = spawn_dynamic_catalog_worker(state.draft.validation, commands, workers.discovery_generation, force);
}

void restart_model_discovery(ConfiguratorState& state) { start_model_discovery(state, false); }

void cancel_model_discovery(ConfiguratorState& state) {
  BackgroundWorkers& workers = *state.workers;
  ++workers.discovery_generation;
  mark_discoveries_stopped(state);
  if (workers.discovery) workers.discovery->cancel->store(true);
  workers.discovery.reset();
}

bool retry_model_discovery(ConfiguratorState& state) {
  if (!has_active_dynamic_provider(state)) return false;
  cancel_model_discovery(state);
  start_model_discovery(state, true);
  return true;
}

void restart_provider_discovery(ConfiguratorState& state) {
  cancel_model_discovery(state);
  restart_model_discovery(state);
}

bool poll_model_discovery_worker(ConfiguratorState& state) {
  BackgroundWorkers& workers = *state.workers;
  if (!workers.discovery) return false;
  auto received = workers.discovery->receiver.try_recv();
  if (!received && received.error() == rt::oneshot::TryRecvError::empty) return false;
  workers.discovery.reset();
  if (!received) {
    mark_discoveries_stopped(state);
    return true;
  }
  DiscoveryResult result = std::move(*received);
  if (result.generation != workers.discovery_generation) return false;
  const bool models = !result.catalogs.empty();
  if (models) {
    state.draft.dynamic_catalogs = std::move(result.catalogs);
    rebuild_effective_view(state);
    if (state.tier_search_picker) refresh_tier_search_candidates(*state.tier_search_picker, state.draft);
  }
  const auto& providers = state.draft.authored.providers;
  bool inserted = false;
  for (auto& [name, status] : result.statuses) {
    if (!providers.contains(name)) continue;
    workers.discovery_statuses[name] = std::move(status);
    inserted = true;
  }
  mark_discoveries_stopped(state);
  return models || inserted;
}

std::vector<std::string> discovery_status_lines(const std::map<std::string, ProviderDiscoveryStatus>& statuses) {
  std::vector<std::string> out;
  for (const auto& [name, status] : statuses) {
    std::string text;
    switch (status.kind) {
      case ProviderDiscoveryStatus::Kind::discovering: text = "Discovering"; break;
      case ProviderDiscoveryStatus::Kind::ready:
        text = status.refresh_failed
                   ? "Cached models remain available; refresh failed: " + status.refresh_reason.value_or("refresh failed")
                   : "Ready";
        break;
      case ProviderDiscoveryStatus::Kind::no_models: text = "No models were returned"; break;
      case ProviderDiscoveryStatus::Kind::failed: text = "Failed: " + status.message; break;
      case ProviderDiscoveryStatus::Kind::not_attempted:
        text = status.reason == ProviderDiscoveryStatus::NotAttempted::provider_disabled
                   ? "Not attempted: provider is disabled"
                   : "Not attempted: a configuration value could not be resolved";
        break;
    }
    out.push_back(dco::bound_discovery_text(name + ": " + text));
  }
  return out;
}

}  // namespace ow::cli::configurator
