// Whether a model may be selected with the configured providers: the configuration's admission
// rule applied with the dialect of the provider the model names.
#pragma once

#include <expected>
#include <vector>

#include "config/error.hpp"
#include "config/model.hpp"
#include "config/provider.hpp"

namespace ow::daemon::model_options {

std::expected<void, config::ModelAdmissionError> admit_model_selection(const config::ModelConfig& model,
                                                                       const std::vector<config::ProviderConfig>& providers);

}  // namespace ow::daemon::model_options
