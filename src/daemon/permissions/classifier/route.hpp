// The classifier's model route for one classification: the autonomous monitor's
// `classifier_model` (or the mini tier default) resolved into a current candidate model, and the
// fail-over to the next candidate after a provider failure. A direct provider locator is served
// without any model entry: its candidate is synthesized and never fails over.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/effective_config.hpp"
#include "core/options/routing_snapshot.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/permissions/classifier/classifier_error.hpp"

namespace ow::daemon::permissions::classifier {

// A consumer's route as model routing hands it out: the route state and its prepared current
// candidate.
struct ConsumerRoute {
  core::SelectionRoutingSnapshotV1 state;
  config::ModelConfig candidate;
};

// What the classifier needs of model routing. Errors are display texts.
class ClassifierRoutingCatalog {
 public:
  virtual ~ClassifierRoutingCatalog() = default;
  virtual std::expected<ConsumerRoute, std::string> resolve_consumer_tier_selection(config::ModelClass tier) const = 0;
  virtual std::expected<ConsumerRoute, std::string> resolve_consumer_selection(std::string_view selector) const = 0;
  // The route state's current candidate as a model entry.
  virtual std::expected<config::ModelConfig, std::string> prepare_candidate(
      const core::SelectionRoutingSnapshotV1& state) const = 0;
};

// Routes read from the resolved configuration: the published model-group routes, the mini
// tier default, and the configured model entries a route member names.
class ConfiguredRoutingCatalog final : public ClassifierRoutingCatalog {
 public:
  explicit ConfiguredRoutingCatalog(std::shared_ptr<const config::EffectiveConfig> config) : config_(std::move(config)) {}
  std::expected<ConsumerRoute, std::string> resolve_consumer_tier_selection(config::ModelClass tier) const override;
  std::expected<ConsumerRoute, std::string> resolve_consumer_selection(std::string_view selector) const override;
  std::expected<config::ModelConfig, std::string> prepare_candidate(
      const core::SelectionRoutingSnapshotV1& state) const override;

 private:
  std::expected<ConsumerRoute, std::string> route_of(const core::ResolvedRouteV1& route) const;
  std::shared_ptr<const config::EffectiveConfig> config_;
};

// A terminal failure of the current candidate, as the route state records it.
struct TerminalFailureRecord {
  std::string candidate_label;
  std::string reason;
  std::uint64_t generation = 0;
  bool terminal = true;
};

struct TerminalFailureOutcome {
  enum class Kind { Advanced, Exhausted, Refused, NotApplicable };
  Kind kind = Kind::NotApplicable;
  std::string refusal;   // Refused: the route-state error's text
};

// Refuses a record of another generation or of a label that is not the current candidate.
TerminalFailureOutcome record_terminal_failure(core::SelectionRoutingSnapshotV1& state,
                                               const TerminalFailureRecord& record);

// The failure reason model routing records for a provider error: its kind, or an `other`
// error's code.
std::string terminal_failure_reason(const core::ProviderError& error);

// The synthesized model entry of a direct locator; the provider entry must exist.
config::ModelConfig synthesize_locator_candidate(const core::ModelLocator& locator, const config::ProviderConfig& entry,
                                                 const config::Config& config);

class ClassifierRoute {
 public:
  static std::expected<ClassifierRoute, ClassifierError> resolve(
      const std::optional<core::ClassifierModelSelection>& selection, const config::Config& config,
      const ClassifierRoutingCatalog& catalog);

  // True: retry now with the new current candidate. False: no retry; the caller reports the
  // error it already had. A direct locator and every error but ProviderFailed answer false.
  std::expected<bool, ClassifierError> advance_after_provider_failure(const ClassifierRoutingCatalog& catalog,
                                                                      const config::Config& config,
                                                                      const ClassifierError& error);

  const config::ModelConfig& current() const { return current_; }
  bool is_direct_locator() const { return !state_.has_value(); }
  const std::optional<core::SelectionRoutingSnapshotV1>& route_state() const { return state_; }

 private:
  ClassifierRoute(std::optional<core::SelectionRoutingSnapshotV1> state, config::ModelConfig current)
      : state_(std::move(state)), current_(std::move(current)) {}
  std::optional<core::SelectionRoutingSnapshotV1> state_;   // absent for a direct locator
  config::ModelConfig current_;
};

}  // namespace ow::daemon::permissions::classifier
