// A facet registry with one more facet: the given one answers its name, every other name is
// the base registry's. A sub-agent runs under such a copy holding its own facet.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "daemon/services/facet_registry.hpp"

namespace ow::daemon::services {

class FacetOverlayRegistry final : public FacetRegistry {
 public:
  FacetOverlayRegistry(std::shared_ptr<const FacetRegistry> base, FacetDefinition facet)
      : base_(std::move(base)), facet_(std::move(facet)) {}
  std::optional<FacetDefinition> get(std::string_view name) const override {
    if (name == facet_.name) return facet_;
    return base_ ? base_->get(name) : std::nullopt;
  }

 private:
  std::shared_ptr<const FacetRegistry> base_;
  FacetDefinition facet_;
};

// `base` null: a registry of the one facet.
inline std::shared_ptr<const FacetRegistry> with_facet(std::shared_ptr<const FacetRegistry> base, FacetDefinition facet) {
  return std::make_shared<const FacetOverlayRegistry>(std::move(base), std::move(facet));
}

}  // namespace ow::daemon::services
