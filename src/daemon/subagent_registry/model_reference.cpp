#include "daemon/subagent_registry/model_reference.hpp"

#include <variant>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace ow::daemon::subagent_registry {

std::string SubagentSelectionError::display() const {
  if (kind == Kind::Invalid) return text;
  return "model " + boost::json::serialize(boost::json::value(text)) + " is not configured";
}

std::expected<SubagentModelSelection, SubagentSelectionError> resolve_subagent_model_reference(
    const config::EffectiveConfig& config, std::string_view reference) {
  using K = SubagentSelectionError::Kind;
  auto qualified = config::resolve_qualified_model(reference, config.config);
  if (!qualified) {
    if (std::holds_alternative<config::QualifiedModelError::ModelNotConfigured>(qualified.error().v))
      return std::unexpected(SubagentSelectionError{K::NotConfigured, std::string(reference)});
    return std::unexpected(SubagentSelectionError{
        K::Invalid, "invalid subagent model reference '" + std::string(reference) + "': " + qualified.error().display()});
  }
  model_options::ResolvedModelRequestOptions options =
      model_options::resolve_model_request_options_from_config(config.config, qualified->model, {});
  auto snapshot = core::SelectionRoutingSnapshotV1::make(
      core::SelectionTargetV1{core::SelectionTargetV1::Concrete{std::string(reference)}}, {std::string(reference)}, 0);
  if (!snapshot) return std::unexpected(SubagentSelectionError{K::Invalid, snapshot.error().display()});
  return SubagentModelSelection{std::move(*snapshot), std::move(*qualified), std::move(options), std::string(reference)};
}

}  // namespace ow::daemon::subagent_registry
