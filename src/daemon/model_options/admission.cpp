#include "daemon/model_options/admission.hpp"

#include "config/loader/effective/validate.hpp"

namespace ow::daemon::model_options {

std::expected<void, config::ModelAdmissionError> admit_model_selection(const config::ModelConfig& model,
                                                                       const std::vector<config::ProviderConfig>& providers) {
  std::optional<config::ProviderProtocol> protocol;
  for (const config::ProviderConfig& provider : providers) {
    if (provider.name == model.provider) {
      protocol = config::to_protocol(provider.api_type);
      break;
    }
  }
  return config::validate_model_admission(model, protocol);
}

}  // namespace ow::daemon::model_options
