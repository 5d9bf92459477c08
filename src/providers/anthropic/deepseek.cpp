#include "base/try.hpp"
#include "providers/anthropic/deepseek.hpp"

#include <algorithm>
#include <iterator>

namespace ow::providers::anthropic {

namespace deepseek {

namespace {

constexpr MessagesVendorTexts kAnthropicDeepseekProviderTexts{"DeepSeek", "starting DeepSeek streaming turn", "anthropic-deepseek", "anthropic_messages"};

// Data of this release: the models that keep "low".
constexpr std::string_view kDeepseekFlashModels[] = {"deepseek-v4-flash", "deepseek-flash"};

std::optional<std::string> deepseek_effort(std::string_view model, std::string_view level) {
  const bool flash = std::find(std::begin(kDeepseekFlashModels), std::end(kDeepseekFlashModels), model) !=
                     std::end(kDeepseekFlashModels);
  if (level == "max") return "max";
  if (flash) return level == "low" ? "low" : "high";
  return level == "xhigh" ? "max" : "high";
}

}  // namespace

std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request) {
  auto lowered = lowering::lower_request_options(request, lowering::Route::anthropic_messages, config::ApiType::DeepseekMessages);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  ThinkingPlan plan;
  std::optional<std::string> effort;
  if (request.reasoning_effort) {
    if (request.reasoning_effort->is_none_level())
      plan.type = "disabled";
    else
      effort = deepseek_effort(request.model.provider_name, request.reasoning_effort->as_str());
  }
  return anthropic::build_messages_request(request, plan, std::move(effort), true, false, *lowered);
}

}  // namespace deepseek

std::expected<std::shared_ptr<AnthropicDeepseekProvider>, core::ProviderError> AnthropicDeepseekProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  auto key = OW_TRY(auth::bearer_vendor_key(config, deepseek::kAnthropicDeepseekProviderTexts.display_name));
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  return std::shared_ptr<AnthropicDeepseekProvider>(
      new AnthropicDeepseekProvider(deepseek::kAnthropicDeepseekProviderTexts, config.url, std::move(key), std::move(client)));
}

}  // namespace ow::providers::anthropic
