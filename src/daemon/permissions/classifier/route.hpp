// The classifier's model route for one classification: the autonomous monitor's
// `classifier_model` (or the mini tier default) resolved through model routing into a current
// candidate model, and the fail-over to the next candidate after a provider failure. A direct
// provider locator is served without any model entry: its candidate is synthesized and never
// fails over.
#pragma once

#include <expected>
#include <optional>

#include "config/effective_config.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/permissions/classifier/classifier_error.hpp"

namespace ow::daemon::permissions::classifier {

// The synthesized model entry of a direct locator; the provider entry must exist.
config::ModelConfig synthesize_locator_candidate(const core::ModelLocator& locator, const config::ProviderConfig& entry,
                                                 const config::Config& config);

class ClassifierRoute {
 public:
  static std::expected<ClassifierRoute, ClassifierError> resolve(
      const std::optional<core::ClassifierModelSelection>& selection, const config::Config& config,
      const model_routing::ModelRoutingCatalog& catalog);

  // True: retry now with the new current candidate. False: no retry; the caller reports the
  // error it already had. A direct locator and every error but ProviderFailed answer false.
  std::expected<bool, ClassifierError> advance_after_provider_failure(const model_routing::ModelRoutingCatalog& catalog,
                                                                      const config::Config& config,
                                                                      const ClassifierError& error);

  const config::ModelConfig& current() const { return current_; }
  bool is_direct_locator() const { return direct_locator_; }
  const std::optional<model_routing::RouteStateV1>& route_state() const { return state_; }

 private:
  ClassifierRoute(std::optional<model_routing::RouteStateV1> state, config::ModelConfig current, bool direct_locator)
      : state_(std::move(state)), current_(std::move(current)), direct_locator_(direct_locator) {}
  std::optional<model_routing::RouteStateV1> state_;   // absent for a direct locator or a plain model
  config::ModelConfig current_;
  bool direct_locator_ = false;
};

}  // namespace ow::daemon::permissions::classifier
