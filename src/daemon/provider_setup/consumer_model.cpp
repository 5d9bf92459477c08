#include "daemon/provider_setup/consumer_model.hpp"

#include "daemon/provider_setup/provider_setup.hpp"

namespace ow::daemon::provider_setup {
namespace {

std::expected<ConsumerModel, std::string> with_provider(const state::AppState& app,
                                                        std::expected<model_routing::ConsumerSelection, std::string> selection) {
  if (!selection) return std::unexpected(std::move(selection.error()));
  const config::ModelConfig& model = selection->model.model;
  const std::shared_ptr<const state::ProviderMap> providers = app.models.providers.load();
  auto it = providers->find(model.provider);
  if (it == providers->end()) {
    return std::unexpected(unknown_provider_message(model));
  }
  return ConsumerModel{std::move(*selection), it->second};
}

}  // namespace

std::expected<ConsumerModel, std::string> consumer_model(const state::AppState& app, std::string_view selector) {
  const auto catalog = model_routing::ModelRoutingCatalog::of(app.models.routing_catalog.load());
  const auto config = app.models.config.load();
  return with_provider(app, model_routing::resolve_consumer_selection(*catalog, config->config, selector));
}

std::expected<ConsumerModel, std::string> consumer_tier_model(const state::AppState& app, std::string_view tier) {
  const auto catalog = model_routing::ModelRoutingCatalog::of(app.models.routing_catalog.load());
  const auto config = app.models.config.load();
  return with_provider(app, model_routing::resolve_consumer_tier_selection(*catalog, config->config, tier));
}

}  // namespace ow::daemon::provider_setup
