// Request options of one model: the configured defaults and the session's assignments checked
// against what the model's provider type and catalog entry declare, into what is in force,
// what was rejected and why.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "config/effective_config.hpp"
#include "config/provider.hpp"
#include "config/request_options.hpp"
#include "core/options/model_options_state.hpp"

namespace ow::daemon::model_options {

inline constexpr std::size_t kMaxOptionDiagnostics = 64;

// The snapshot record without `last_observed`.
using ResolvedModelRequestOptions = core::ModelOptionsStateSnapshotV1;

struct ProviderIdentity {
  config::ApiType api_type = config::ApiType::OpenAiChatCompletions;
  std::optional<std::string> catalog_name;
};

std::optional<ProviderIdentity> provider_identity_for_model(const config::Config& config,
                                                            const config::ModelConfig& model);
std::optional<std::string> provider_catalog_name_for_model(const config::Config& config,
                                                           const config::ModelConfig& model);

ResolvedModelRequestOptions resolve_model_request_options(const config::ModelConfig& model, config::ApiType api_type,
                                                          const std::optional<std::string>& catalog_name,
                                                          const core::RequestOptionAssignmentMap& assignments);
// The resolution itself, against a given capability set.
ResolvedModelRequestOptions resolve_request_options_with(const config::RequestOptionCapabilitySet& capabilities,
                                                         const core::RequestOptionAssignmentMap& defaults,
                                                         const core::RequestOptionAssignmentMap& assignments);
ResolvedModelRequestOptions resolve_model_request_options_from_config(
    const config::Config& config, const config::ModelConfig& model,
    const core::RequestOptionAssignmentMap& assignments);

}  // namespace ow::daemon::model_options
