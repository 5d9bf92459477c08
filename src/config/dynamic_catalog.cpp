#include "config/dynamic_catalog.hpp"

#include <stdexcept>

#include "rt/clock.hpp"

namespace ow::config {

DiscoveredModel DiscoveredModel::make(ModelConfig config, std::vector<ModelClass> default_classes,
                                      DiscoveredModelDetails details) {
  if (default_classes.empty()) throw std::logic_error("DiscoveredModel must be eligible for at least one default class");
  return {std::move(config), std::move(default_classes), std::move(details)};
}

void DiscoveredProviderCatalog::push_warning(std::string warning) { warnings.push_back(std::move(warning)); }

DiscoveredProviderCatalog DiscoveredProviderCatalog::live(std::string provider, std::vector<DiscoveredModel> models) {
  return {std::move(provider), std::move(models), {}, base::Timestamp::from_system(rt::current_clock().utc_now()), false};
}

}  // namespace ow::config
