// Compiled into the module's library so that every test binary links it once; nothing in the
// daemon calls these.
#include "daemon/model_routing/routing_test_support.hpp"

#include <utility>

namespace ow::daemon::model_routing::testing {

config::Config models_config(int count, config::ApiType type) {
  config::Config config;
  for (int i = 0; i < count; ++i) {
    config::ProviderConfig provider;
    provider.name = "p" + std::to_string(i);
    provider.api_type = type;
    config.providers.push_back(provider);
    config::ModelConfig model;
    model.name = "m" + std::to_string(i);
    model.provider = provider.name;
    model.provider_name = "wire-m" + std::to_string(i);
    config.models.insert_or_assign(model.name, model);
  }
  if (count > 0) config.default_model = "m0";
  return config;
}

core::ModelGroupName group_name(const std::string& name) { return *core::ModelGroupName::make(name); }

core::SelectionTargetV1 group_target(const std::string& name) {
  return core::SelectionTargetV1{core::SelectionTargetV1::Group{group_name(name)}};
}

ModelRoutingCatalog catalog_of(std::vector<std::pair<std::string, std::vector<std::string>>> groups,
                               std::uint64_t generation) {
  ModelRoutingCatalog::Groups out;
  for (auto& [name, selectors] : groups) {
    out.insert_or_assign(group_name(name), *core::ResolvedRouteV1::make(group_target(name), selectors, 0));
  }
  return ModelRoutingCatalog(std::move(out), generation);
}

}  // namespace ow::daemon::model_routing::testing
