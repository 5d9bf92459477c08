// The model entries of the client catalog, projected from the configured models: their names,
// the catalog name of their provider's kind, reasoning, limits, edit format, tool loading and
// the request options their provider accepts. Entries come out sorted by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective_config.hpp"
#include "core/catalog/catalog.hpp"
#include "core/options/model_options_state.hpp"

namespace ow::capability_catalog {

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
