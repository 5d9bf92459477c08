// One model reference of a sub-agent resolved to a single configured model: the qualified
// model, its request options and a routing snapshot whose only candidate is the reference.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/effective_config.hpp"
#include "config/request_options.hpp"
#include "core/options/routing_snapshot.hpp"
#include "daemon/model_options/model_request_options.hpp"

namespace ow::daemon::subagent_registry {

struct SubagentSelectionError {
  enum class Kind { NotConfigured, Invalid };
  Kind kind = Kind::NotConfigured;
  std::string text;   // NotConfigured: the reference; Invalid: the message
  std::string display() const;
  friend bool operator==(const SubagentSelectionError&, const SubagentSelectionError&) = default;
};

struct SubagentModelSelection {
  core::SelectionRoutingSnapshotV1 snapshot;
  config::ResolvedModelSelection qualified;
  model_options::ResolvedModelRequestOptions request_options;
  std::string reference;
};

std::expected<SubagentModelSelection, SubagentSelectionError> resolve_subagent_model_reference(
    const config::EffectiveConfig& config, std::string_view reference);

}  // namespace ow::daemon::subagent_registry
