// What catalog resolution reports per dynamic provider: the outcome, the classified failure
// behind it, the notice and warning line a developer sees, and the warnings kept for replay
// while a front end has no log installed yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/wire/state_entries.hpp"

namespace ow::daemon::dynamic_catalog_orchestration {

inline constexpr std::string_view kTarget = "ostrawind_daemon::dynamic_catalog_orchestration";
inline constexpr std::size_t kDiscoveryTextLimit = 600;   // Unicode scalar values
inline constexpr std::size_t kDeferredWarningLimit = 64;

struct CatalogFailure {
  std::string code;
  std::string message;
  friend bool operator==(const CatalogFailure&, const CatalogFailure&) = default;
};

enum class CatalogSource { live, fresh_cache, stale_cache };

struct ProviderDiscoveryNotice {
  std::string provider;
  std::string code;
  std::string message;
  bool cached_models_remain = false;
  friend bool operator==(const ProviderDiscoveryNotice&, const ProviderDiscoveryNotice&) = default;
};

struct ProviderDiscoveryOutcome {
  enum class Kind { resolved, no_models, failed, not_attempted };
  Kind kind = Kind::resolved;
  std::string provider;
  // resolved: set only for a stale catalog served after a failure; failed: always set.
  std::optional<CatalogFailure> failure;
  std::optional<std::string> previous_failure_class;   // resolved inside the backoff window
  CatalogSource source = CatalogSource::live;

  static ProviderDiscoveryOutcome resolved(std::string provider, CatalogSource source,
                                           std::optional<CatalogFailure> failure = std::nullopt,
                                           std::optional<std::string> previous_failure_class = std::nullopt);
  static ProviderDiscoveryOutcome no_models(std::string provider);
  static ProviderDiscoveryOutcome failed(std::string provider, CatalogFailure failure);
  static ProviderDiscoveryOutcome not_attempted(std::string provider);

  std::optional<ProviderDiscoveryNotice> notice() const;
  std::optional<std::string> line() const;
  friend bool operator==(const ProviderDiscoveryOutcome&, const ProviderDiscoveryOutcome&) = default;
};

struct DeferredCatalogWarning {
  std::string provider;
  std::string code;
  std::string message;
  friend bool operator==(const DeferredCatalogWarning&, const DeferredCatalogWarning&) = default;
};

std::string_view error_class_name(const core::ProviderError& error);
// The code unchanged when it is one that may be shown, else "provider_error".
std::string safe_code(std::string_view code);
// The first 600 Unicode scalar values; no marker is added.
std::string bound_discovery_text(std::string_view text);
// Stages: "account verification", "construction", "fetch".
CatalogFailure classify_catalog_failure(std::string_view stage, const core::ProviderError& error);
ProviderDiscoveryOutcome cache_reconstitution_failure(std::string provider, std::string_view label);
// A WARN event, kept for replay when the calling thread defers catalog warnings.
void report_catalog_failure(const std::string& provider, const CatalogFailure& failure, std::string_view event);

std::string format_provider_discovery_notice(const ProviderDiscoveryNotice& notice);
std::vector<std::string> discovery_warning_lines(const std::vector<ProviderDiscoveryOutcome>& outcomes);
// The notices in the form the daemon's state reports them.
std::vector<core::ProviderNoticeInfo> provider_notice_infos(const std::vector<ProviderDiscoveryOutcome>& outcomes);

// Sets this thread's deferral flag for its lifetime and restores the previous value on every exit.
class DeferringCatalogWarnings {
 public:
  DeferringCatalogWarnings();
  ~DeferringCatalogWarnings();
  DeferringCatalogWarnings(const DeferringCatalogWarnings&) = delete;
  DeferringCatalogWarnings& operator=(const DeferringCatalogWarnings&) = delete;

 private:
  bool previous_;
};

std::vector<DeferredCatalogWarning> take_deferred_catalog_warnings();

}  // namespace ow::daemon::dynamic_catalog_orchestration
