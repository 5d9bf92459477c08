#include "daemon/services/model_routing_catalog.hpp"

namespace ow::daemon::services {

InMemoryModelRoutingCatalog::InMemoryModelRoutingCatalog(Routes routes) : routes_(std::move(routes)) {}

std::vector<std::string> InMemoryModelRoutingCatalog::group_names() const {
  std::vector<std::string> out;
  for (const auto& route : routes_) out.push_back(route.first);
  return out;
}

std::optional<std::vector<std::string>> InMemoryModelRoutingCatalog::route_for_group(std::string_view group) const {
  for (const auto& route : routes_) {
    if (route.first == group) return route.second;
  }
  return std::nullopt;
}

}  // namespace ow::daemon::services
