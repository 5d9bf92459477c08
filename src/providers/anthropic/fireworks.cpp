#include "base/try.hpp"
#include "providers/anthropic/fireworks.hpp"

#include <algorithm>
#include <iterator>

namespace ow::providers::anthropic {

namespace fireworks {

namespace {

constexpr MessagesVendorTexts kFireworksMessagesProviderTexts{"Fireworks", "starting Fireworks Anthropic streaming turn", "anthropic-fireworks", "anthropic_messages"};


}  // namespace

std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request) {
  auto lowered = lowering::lower_request_options(request, lowering::Route::anthropic_messages, config::ApiType::FireworksMessages);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  ThinkingPlan plan;
  std::optional<std::string> effort;
  if (request.reasoning_effort) {
    const std::string_view level = request.reasoning_effort->as_str();
    if (!request.reasoning_effort->is_none_level())
      effort = level == "low" || level == "medium" ? std::string(level) : std::string("high");
    else if (model_can_disable(request))
      plan.type = "disabled";
  }
  return anthropic::build_messages_request(request, plan, std::move(effort), model_can_disable(request), false, *lowered);
}

}  // namespace fireworks

std::expected<std::shared_ptr<FireworksMessagesProvider>, core::ProviderError> FireworksMessagesProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  auto key = OW_TRY(auth::bearer_vendor_key(config, fireworks::kFireworksMessagesProviderTexts.display_name));
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  return std::shared_ptr<FireworksMessagesProvider>(
      new FireworksMessagesProvider(fireworks::kFireworksMessagesProviderTexts, config.url, std::move(key), std::move(client)));
}

}  // namespace ow::providers::anthropic
