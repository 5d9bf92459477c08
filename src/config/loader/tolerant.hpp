// The tolerant load, for surfaces that must show something even when the configuration is not
// fully usable: entries holding a reference to an unset variable are quarantined (left out and
// reported), and providers whose protocol this build does not know are disabled and reported.
// Every other problem fails as in a strict load.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/authored_config.hpp"
#include "config/effective_config.hpp"
#include "config/error.hpp"
#include "config/loader/environment.hpp"
#include "config/loader/substitution.hpp"

namespace ow::config {

struct UnsupportedProviderProtocol {
  std::string provider;
  std::string protocol;   // as written
  ConfigDiagnostic isolation_warning() const;
  friend bool operator==(const UnsupportedProviderProtocol&, const UnsupportedProviderProtocol&) = default;
};

// What the unresolved references of the merged document take out of it.
struct QuarantinePlan {
  std::set<std::string> providers;
  std::set<std::string> mcp_servers;
  std::set<std::string> search_providers;
  std::set<std::string> decision_entries;
  std::set<std::string> models;
  std::set<std::size_t> reminder_indices;   // of daemon.system_reminders.disabled
  std::map<std::string, std::set<std::size_t>> discovery_indices;   // per daemon.discovery list
  std::set<std::string> tiers;
  bool telemetry = false;
  bool decisions = false;
  bool proxy = false;
};

QuarantinePlan plan_quarantine(const std::vector<SubstitutionWarning>& warnings);
// Removes the planned entries from the merged tree, with the models of dropped providers and
// the model groups left without a live member. Returns the dropped models, which expansion
// suppresses so that a catalog model of the same name goes too.
std::set<std::string> prune_quarantined_entries(DocumentValue& merged, QuarantinePlan& plan);
// Disables every provider whose protocol names no protocol of this build.
std::vector<UnsupportedProviderProtocol> isolate_unsupported_provider_protocols(DocumentValue& merged);
// At most one per warning, in the warnings' order.
std::vector<QuarantineWarning> quarantine_warnings_for(const std::vector<SubstitutionWarning>& warnings,
                                                       const QuarantinePlan& plan);

// What the terminal interface needs to load its facet catalog.
struct PickerCatalogInputs {
  rl::ordered_map<std::string, ModelConfig> models;
  std::vector<std::filesystem::path> extra_facets_dirs;
  std::vector<std::pair<std::string, std::string>> facet_sources;   // (facet name, source)
  std::vector<std::string> disabled_tools;
  std::vector<std::string> mcp_server_names;   // sorted
  bool follow_symlinks_for_configs = true;
  bool any_native_deferred = false;   // some model asks for native_deferred tool loading
  static PickerCatalogInputs from_config(const EffectiveConfig& config);
  friend bool operator==(const PickerCatalogInputs&, const PickerCatalogInputs&) = default;
};

class TolerantEffectiveLoad {
 public:
  TolerantEffectiveLoad(EffectiveConfig effective, AuthoredConfig authored, std::vector<QuarantineWarning> quarantine,
                        std::vector<UnsupportedProviderProtocol> unsupported)
      : effective_(std::move(effective)), authored_(std::move(authored)), quarantine_(std::move(quarantine)),
        unsupported_(std::move(unsupported)) {}

  const EffectiveConfig& effective() const { return effective_; }
  const AuthoredConfig& authored() const { return authored_; }
  const std::vector<ProviderConfig>& providers() const { return effective_.config.providers; }
  const ProviderConfig* provider(std::string_view name) const { return effective_.config.provider(name); }
  // The tier's model when it is set, not empty and among the effective models.
  std::optional<std::string> default_model() const;
  std::optional<std::string> default_small_model() const;
  std::optional<std::string> default_nano_model() const;
  const TuiConfig* tui() const { return effective_.config.tui ? &*effective_.config.tui : nullptr; }
  const LspConfig* lsp_servers() const { return effective_.config.daemon ? &effective_.config.daemon->lsp : nullptr; }
  // The recording merge's negation warnings first, then one per quarantined reference.
  const std::vector<QuarantineWarning>& quarantine_warnings() const { return quarantine_; }
  const std::vector<UnsupportedProviderProtocol>& unsupported_provider_protocols() const { return unsupported_; }
  PickerCatalogInputs picker_catalog_inputs() const { return PickerCatalogInputs::from_config(effective_); }

 private:
  EffectiveConfig effective_;
  AuthoredConfig authored_;
  std::vector<QuarantineWarning> quarantine_;
  std::vector<UnsupportedProviderProtocol> unsupported_;
};

std::expected<TolerantEffectiveLoad, Error> load_effective_from_files_tolerant(
    const std::optional<std::filesystem::path>& global, const std::optional<std::filesystem::path>& project,
    const LoadEffects& effects = LoadEffects::production());
std::expected<TolerantEffectiveLoad, Error> load_effective_from_explicit_files_tolerant(
    const std::optional<std::filesystem::path>& global, const std::optional<std::filesystem::path>& project,
    const LoadEffects& effects = LoadEffects::production());

}  // namespace ow::config
