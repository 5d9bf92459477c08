// The facet and model entries of the client catalog. Facets come from the registered
// definitions with every list sorted, transitions reduced to their permission and the free texts
// scrubbed of known secrets; models from the configured models: their names, the catalog name
// of their provider's kind, reasoning, limits, edit format, tool loading and the request options
// their provider accepts. Both come out sorted by name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "color/facet_color.hpp"
#include "config/effective_config.hpp"
#include "core/catalog/catalog.hpp"
#include "core/options/model_options_state.hpp"
#include "core/state/secret_scrub.hpp"

namespace ow::capability_catalog {

// What the projection reads of one facet; the views borrow from the definition they were made
// of, which must outlive them.
struct FacetTransitionView {
  std::string_view target;
  bool allowed = false;
  std::optional<std::string_view> condition;
};
struct FacetView {
  std::string_view name;
  std::optional<std::string_view> description;
  std::optional<std::string_view> model;
  std::span<const std::string> fallback_models;
  std::span<const std::string> effective_tools;
  std::span<const std::string> undeferred_tools;
  std::span<const std::string> tools_deny;
  std::span<const std::string> skills_allow;
  std::span<const std::string> skills_deny;
  std::vector<FacetTransitionView> transitions;
  std::optional<std::string_view> autonomous_hint;
  std::optional<std::string_view> compaction_hint;
  color::FacetColorPair colors;   // the stated colours, else the accent generated from the name
};

struct FacetsAndModels {
  std::vector<core::DaemonCatalogFacetV1> facets;
  std::vector<core::DaemonCatalogModelV1> models;
};

// The strings in ascending byte order, duplicates kept.
std::vector<std::string> sorted(std::span<const std::string> strings);

// The facet's entry; description and hints pass through scrub_text with `inventory`, and a
// transition's condition is never published.
core::DaemonCatalogFacetV1 project_facet(const FacetView& facet, const core::CredentialInventory& inventory);
// One entry per facet and per configured model, each list by name ascending.
FacetsAndModels project_facets_and_models(const config::Config& config, std::span<const FacetView> facets,
                                          const core::CredentialInventory& inventory);

// The catalog name of the model's provider kind; "unknown" when no provider has the model's
// provider name.
std::string capability(const config::Config& config, const config::ModelConfig& model);

// "effort" or "thinking"; nothing for a model without reasoning control.
std::optional<std::string> reasoning_label(const std::optional<config::ModelReasoningCapability>& reasoning);

// The declarations the model's provider accepts (none when no provider has its name), the
// model's configured defaults, and no assignments.
core::ModelOptionsStateSnapshotV1 resolve_request_options_from_config(const config::Config& config,
                                                                      const config::ModelConfig& model);

// The entry of the model configured under `key`.
core::DaemonCatalogModelV1 project_model(const config::Config& config, std::string_view key,
                                         const config::ModelConfig& model);
// One entry per configured model, by name ascending.
std::vector<core::DaemonCatalogModelV1> project_models(const config::Config& config);

}  // namespace ow::capability_catalog
