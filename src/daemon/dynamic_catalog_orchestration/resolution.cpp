#include "daemon/dynamic_catalog_orchestration/resolution.hpp"

#include <cassert>

#include "base/log/log.hpp"
#include "config/loader/substitution.hpp"
#include "providers/copilot/discovery.hpp"
#include "providers/dynamic_catalog/catalog.hpp"
#include "providers/factory.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

namespace ow::daemon::dynamic_catalog_orchestration {

namespace fs = std::filesystem;
using config::ApiType;
using Outcome = ProviderDiscoveryOutcome;

static_assert(kLiveFetchTimeout == providers::transport::kModelListTimeout);

namespace {

// What a failed substitution means for discovery: only a command that ran and failed stops it.
enum class SubstitutionStop { keep_as_written, stop };

SubstitutionStop substitution_failure(const config::Error& error) {
  return error.get_if<config::error::CommandSubstitution>() != nullptr ? SubstitutionStop::stop
                                                                       : SubstitutionStop::keep_as_written;
}

// Spawns stay outside coroutines (see docs/HACKING.md).
rt::JoinHandle<std::optional<config::ProviderConfig>> start_substitution(config::ProviderConfig provider, bool gate) {
  return rt::spawn_blocking([provider = std::move(provider), gate]() mutable {
    return substitute_provider_env(std::move(provider), gate);
  }, "dynamic catalog settings");
}

rt::JoinHandle<std::optional<CatalogCacheRecord>> start_cache_read(fs::path path) {
  return rt::spawn_blocking([path = std::move(path)] { return read_cache(path); }, "dynamic catalog cache read");
}

rt::JoinHandle<std::expected<void, base::FileError>> start_cache_write(fs::path path, CatalogCacheRecord record) {
  return rt::spawn_blocking([path = std::move(path), record = std::move(record)] { return write_cache_atomic(path, record); },
                            "dynamic catalog cache write");
}

std::string task_failure_text(const rt::JoinError& error) {
  return error.is_panic() ? "task panicked: " + error.message : std::string("task was cancelled");
}

rt::Task<void> shutdown_constructed_provider(std::string provider, providers::ProviderHandle handle,
                                             std::chrono::milliseconds deadline) {
  if (!handle) co_return;
  // The shutdown task holds the provider: one that outlives the deadline is left to finish after
  // this caller has dropped its reference.
  auto holding = [](providers::ProviderHandle provider) -> rt::Task<void> {
    rt::Task<void> stopping = provider->shutdown();
    co_await std::move(stopping);
  };
  auto bounded = rt::timeout(deadline, holding(handle));
  auto finished = co_await std::move(bounded);
  if (!finished) OW_LOG_WARN(kTarget, "provider shutdown exceeded its deadline", {"provider", provider});
}

// One dynamic provider, steps settings to shutdown; pushes at most one catalog and one outcome.
rt::Task<void> resolve_one(std::optional<fs::path> cache_root, config::ProviderConfig provider,
                           const providers::ProviderFactory& factory, bool allow_command_substitution,
                           bool skip_cache_serving, ResolutionLimits limits, ResolvedCatalogs& out) {
  const std::string name = provider.name;
  auto substitution = start_substitution(provider, allow_command_substitution);
  auto substitution_join = substitution.join();
  auto substituted = co_await std::move(substitution_join);
  if (!substituted) {
    out.outcomes.push_back(Outcome::failed(
        name, {"substitution_task_failed", "Provider settings could not be prepared for model discovery."}));
    co_return;
  }
  if (!*substituted) {
    out.outcomes.push_back(Outcome::not_attempted(name));
    co_return;
  }
  config::ProviderConfig settings = std::move(**substituted);
  const std::string kind = dynamic_provider_kind(settings.api_type);

  std::optional<fs::path> cache_file;
  if (cache_root) cache_file = catalog_cache_path(*cache_root, kind, name, settings.url);
  std::optional<CatalogCacheRecord> cached;
  if (cache_file) {
    auto read = start_cache_read(*cache_file);
    auto read_join = read.join();
    auto got = co_await std::move(read_join);
    if (got)
      cached = std::move(*got);
    else
      OW_LOG_DEBUG(kTarget, "dynamic catalog cache read blocking task failed", {"error", task_failure_text(got.error())});
  }

  providers::ProviderHandle constructed;
  // A Copilot record is served only to the account it was listed for.
  if (settings.api_type == ApiType::Copilot && cached) {
    const std::optional<std::string> account = cached_catalog_account(*cached);
    std::optional<providers::ProviderHandle> made;
    if (account)
      if (auto built = factory.construct(settings)) made = std::move(*built);
    if (!made) {
      cached.reset();
    } else {
      constructed = std::move(*made);
      auto verifying = constructed->verified_account_login();
      auto login = co_await std::move(verifying);
      if (!login) {
        const CatalogFailure failure = classify_catalog_failure("account verification", login.error());
        report_catalog_failure(name, failure, "dynamic catalog account verification failed");
        out.outcomes.push_back(Outcome::failed(name, failure));
        auto shutdown = shutdown_constructed_provider(name, std::move(constructed), limits.shutdown_deadline);
        co_await std::move(shutdown);
        co_return;
      }
      if (!*login || **login != *account) cached.reset();
    }
  }

  if (!skip_cache_serving && cached) {
    const bool fresh = is_cache_fresh(*cached) && !cached->last_error_class;
    const bool backoff = !fresh && !should_retry_after_failure(*cached);
    if (fresh || backoff) {
      auto shutdown = shutdown_constructed_provider(name, std::move(constructed), limits.shutdown_deadline);
      OW_LOG_DEBUG(kTarget,
                   fresh ? "serving fresh cached dynamic catalog" : "within backoff window, serving stale cached dynamic catalog",
                   {"provider", name});
      if (auto catalog = reconstitute_catalog(name, *cached)) {
        out.catalogs.push_back(std::move(*catalog));
        std::optional<std::string> previous;
        if (!fresh && cached->last_error_class) previous = safe_code(*cached->last_error_class);
        out.outcomes.push_back(
            Outcome::resolved(name, fresh ? CatalogSource::fresh_cache : CatalogSource::stale_cache, std::nullopt, previous));
      } else {
        out.outcomes.push_back(cache_reconstitution_failure(name, fresh ? "fresh" : "backoff"));
      }
      co_await std::move(shutdown);
      co_return;
    }
  }

  auto fall_back = [&](const CatalogFailure& failure, bool after_fetch) {
    std::optional<config::DiscoveredProviderCatalog> stale;
    if (cached) stale = reconstitute_catalog(name, *cached);
    if (!stale) {
      out.outcomes.push_back(Outcome::failed(name, failure));
      return;
    }
    stale->from_cache = true;
    out.catalogs.push_back(std::move(*stale));
    out.outcomes.push_back(Outcome::resolved(name, CatalogSource::stale_cache, failure));
    if (after_fetch) OW_LOG_INFO(kTarget, "serving stale cached dynamic catalog after live failure", {"provider", name});
  };

  if (!constructed) {
    auto made = factory.construct(settings);
    if (!made) {
      const CatalogFailure failure = classify_catalog_failure("construction", made.error());
      report_catalog_failure(name, failure, "failed to construct dynamic provider for catalog fetch");
      fall_back(failure, false);
      co_return;
    }
    constructed = std::move(*made);
  }

  auto fetch = rt::timeout(limits.live_fetch_timeout, constructed->discover_model_catalog());
  auto fetched = co_await std::move(fetch);
  std::optional<core::ProviderError> fetch_error;
  if (!fetched) {
    fetch_error = core::ProviderError{core::ProviderError::Transport{
        "model catalog request did not complete within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.live_fetch_timeout).count()) + " s",
        core::TransportKind::timeout, std::nullopt}};
  } else if (!*fetched) {
    fetch_error = std::move(fetched->error());
  }

  if (!fetch_error) {
    providers::DiscoveredCatalogListing listing = std::move(**fetched);
    listing.catalog.provider = name;
    if (cache_file) {
      const base::Timestamp now = base::now_utc();
      CatalogCacheRecord record{1, kind, settings.url, listing.catalog.fetched_at, now, std::nullopt, std::move(listing.raw)};
      auto write = start_cache_write(*cache_file, std::move(record));
      auto write_join = write.join();
      auto wrote = co_await std::move(write_join);
      if (!wrote)
        OW_LOG_WARN(kTarget, "cache write task panicked", {"provider", name}, {"error", task_failure_text(wrote.error())});
      else if (!*wrote)
        OW_LOG_WARN(kTarget, "failed to write dynamic catalog cache", {"provider", name}, {"error", wrote->error().display()});
    }
    const std::size_t count = listing.catalog.models.size();
    if (count > 0)
      OW_LOG_INFO(kTarget, "live dynamic catalog fetched", {"provider", name}, {"model_count", count});
    else
      OW_LOG_WARN(kTarget, "live dynamic catalog fetched no usable models", {"provider", name}, {"model_count", count});
    out.catalogs.push_back(std::move(listing.catalog));
    out.outcomes.push_back(count > 0 ? Outcome::resolved(name, CatalogSource::live) : Outcome::no_models(name));
  } else {
    const CatalogFailure failure = classify_catalog_failure("fetch", *fetch_error);
    report_catalog_failure(name, failure, "dynamic catalog live fetch failed");
    if (cache_file && cached) {
      CatalogCacheRecord marked = *cached;
      marked.last_attempt_at = base::now_utc();
      marked.last_error_class = std::string(error_class_name(*fetch_error));
      auto write = start_cache_write(*cache_file, std::move(marked));
      auto write_join = write.join();
      (void)co_await std::move(write_join);   // a failed marker changes nothing the user sees
    }
    fall_back(failure, true);
  }
  auto shutdown = shutdown_constructed_provider(name, std::move(constructed), limits.shutdown_deadline);
  co_await std::move(shutdown);
}

}  // namespace

std::optional<config::ProviderConfig> substitute_provider_env(config::ProviderConfig provider,
                                                              bool allow_command_substitution) {
  auto url = config::substitute_gated({provider.url}, allow_command_substitution);
  if (url) {
    if (!url->empty()) provider.url = std::move(url->front());
  } else if (substitution_failure(url.error()) == SubstitutionStop::stop) {
    OW_LOG_WARN(kTarget, "dynamic provider URL substitution failed", {"provider", provider.name},
                {"error", url.error().display()});
    return std::nullopt;
  } else {
    OW_LOG_WARN(kTarget, "dynamic provider URL substitution skipped", {"provider", provider.name},
                {"error", url.error().display()});
  }
  if (provider.auth) {
    if (auto* key = std::get_if<config::RuntimeProviderAuthConfig::StaticKey>(&provider.auth->v)) {
      auto substituted = config::substitute_gated({key->key}, allow_command_substitution);
      if (substituted) {
        if (!substituted->empty()) key->key = std::move(substituted->front());
      } else if (substitution_failure(substituted.error()) == SubstitutionStop::stop) {
        OW_LOG_WARN(kTarget, "dynamic provider key substitution failed", {"provider", provider.name},
                    {"error", substituted.error().display()});
        return std::nullopt;
      } else {
        OW_LOG_WARN(kTarget, "dynamic provider key substitution skipped", {"provider", provider.name},
                    {"error", substituted.error().display()});
      }
    }
  }
  return provider;
}

std::string dynamic_provider_kind(ApiType kind) {
  switch (kind) {
    case ApiType::UmansMessages: return "umans";
    case ApiType::NeuralwattChatCompletions: return "neuralwatt_chat_completions";
    case ApiType::OpenRouterMessages: return "openrouter";
    case ApiType::QwenCloudChatCompletions: return "qwen_cloud_chat_completions";
    case ApiType::MistralChatCompletions: return "mistral_chat_completions";
    case ApiType::Copilot: return "copilot";
    default: return std::string(config::variant_name(kind));
  }
}

std::optional<config::DiscoveredProviderCatalog> reconstitute_catalog(std::string_view provider,
                                                                      const CatalogCacheRecord& record) {
  namespace dc = providers::dynamic_catalog;
  if (record.provider_kind == "neuralwatt_chat_completions") return dc::normalize_cached_neuralwatt_catalog(provider, record.raw);
  if (record.provider_kind == "openrouter") return dc::normalize_cached_openrouter_catalog(provider, record.raw);
  if (record.provider_kind == "copilot") return providers::copilot::normalize_cached_copilot_catalog(provider, record.raw);
  return dc::normalize_cached_umans_catalog(provider, record.raw);
}

std::optional<std::string> cached_catalog_account(const CatalogCacheRecord& record) {
  if (record.provider_kind != "copilot") return std::nullopt;
  auto account = providers::copilot::copilot_raw_record_account(record.raw);
  // An empty login names no account.
  if (!account || account->empty()) return std::nullopt;
  return std::string(*account);
}

rt::Task<ResolvedCatalogs> resolve_dynamic_catalogs(std::optional<fs::path> cache_root, config::EffectiveConfig config,
                                                    const providers::ProviderFactory& factory,
                                                    bool allow_command_substitution, bool skip_cache_serving,
                                                    ResolutionLimits limits) {
  ResolvedCatalogs out;
  std::vector<config::ProviderConfig> dynamic;
  for (const config::ProviderConfig& provider : config.config.providers)
    if (provider.dynamic) dynamic.push_back(provider);
  if (dynamic.empty()) co_return out;
  out.outcomes.reserve(dynamic.size());
  for (config::ProviderConfig& provider : dynamic) {
    auto one = resolve_one(cache_root, std::move(provider), factory, allow_command_substitution, skip_cache_serving,
                           limits, out);
    co_await std::move(one);
  }
  co_return out;
}

void resolve_dynamic_catalogs_blocking_with(const config::EffectiveConfig& config,
                                            const providers::ProviderFactory& factory,
                                            bool allow_command_substitution, std::optional<fs::path> cache_root,
                                            bool skip_cache_serving, const DiscoveryReply& reply) {
  assert(rt::Runtime::current() == nullptr && "blocking catalog resolution called from inside a task");
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
  } catch (const std::exception& error) {
    OW_LOG_ERROR(kTarget, "failed to create runtime for dynamic catalog fetch", {"error", std::string(error.what())});
    reply({});
    return;
  }
  reply(runtime->block_on(resolve_dynamic_catalogs(std::move(cache_root), config, factory, allow_command_substitution,
                                                   skip_cache_serving)));
}

}  // namespace ow::daemon::dynamic_catalog_orchestration
