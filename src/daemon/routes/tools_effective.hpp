// GET /tools/effective: which tools the model would be offered under a facet, and how. The
// plan is computed against the model a switch to that facet would activate: its model pin
// when it has one, otherwise the active model. Nothing is changed and no turn slot is taken.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "config/effective_config.hpp"
#include "daemon/model_routing/routing_catalog.hpp"

namespace ow::daemon::routes {

struct GoverningModel {
  std::string model;                            // the configured key
  config::ModelConfig model_config;             // a copy of its entry
  std::optional<std::string> model_selection;   // the pin's canonical selector; none without a pin
};

struct ToolsEffectiveError {
  struct UnknownFacet {
    std::string name;
  };
  struct UnresolvableFacetModel {
    std::string facet;
    std::string pin;
    std::string reason;
  };
  struct Internal {
    std::string message;
  };
  std::variant<UnknownFacet, UnresolvableFacetModel, Internal> v;

  int status() const;
  std::string_view code() const;
  std::string message() const;
};

// The pin's model (a group pin routed to the first member of a fresh route), or without a pin the
// active one; `facet` names the facet in messages only.
std::expected<GoverningModel, ToolsEffectiveError> governing_model_for_facet(
    const std::optional<std::string>& pin, const std::string& active_model, const config::Config& config,
    const model_routing::ModelRoutingCatalog& routing, const std::string& facet);

}  // namespace ow::daemon::routes
