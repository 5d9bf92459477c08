#include "base/try.hpp"
#include "providers/anthropic/ollama.hpp"

#include <algorithm>
#include <iterator>

namespace ow::providers::anthropic {

namespace ollama {

namespace {

constexpr MessagesVendorTexts kAnthropicOllamaProviderTexts{"Ollama Cloud", "starting Ollama Cloud streaming turn", "anthropic-ollama", "anthropic-ollama"};


}  // namespace

std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request) {
  auto lowered = lowering::lower_request_options(request, lowering::Route::anthropic_messages, config::ApiType::OllamaMessages);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  ThinkingPlan plan;
  std::optional<std::string> effort;
  if (request.reasoning_effort) {
    if (!request.reasoning_effort->is_none_level())
      effort = std::string(request.reasoning_effort->as_str());
    else if (model_can_disable(request))
      plan.type = "disabled";
  }
  return anthropic::build_messages_request(request, plan, std::move(effort), model_can_disable(request), false, *lowered);
}

}  // namespace ollama

std::expected<std::shared_ptr<AnthropicOllamaProvider>, core::ProviderError> AnthropicOllamaProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  auto key = OW_TRY(auth::bearer_vendor_key(config, ollama::kAnthropicOllamaProviderTexts.display_name));
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  return std::shared_ptr<AnthropicOllamaProvider>(
      new AnthropicOllamaProvider(ollama::kAnthropicOllamaProviderTexts, config.url, std::move(key), std::move(client)));
}

}  // namespace ow::providers::anthropic
