#include "base/try.hpp"
#include "providers/anthropic/zai.hpp"

#include <algorithm>
#include <iterator>

namespace ow::providers::anthropic {

namespace zai {

namespace {

constexpr MessagesVendorTexts kAnthropicZaiProviderTexts{"Zai", "starting Zai streaming turn", "anthropic-zai", "anthropic_messages"};

// Data of this release: the models that take an effort, and those of them that take "low".
constexpr std::string_view kZaiEffortModels[] = {"glm-5.4", "glm-5.3", "glm-5.3-flash", "glm-5.3-flashx", "glm-5.2"};
constexpr std::string_view kZaiLowModels[] = {"glm-5.4", "glm-5.3", "glm-5.3-flash"};

template <std::size_t N>
bool zai_listed(const std::string_view (&models)[N], std::string_view model) {
  return std::find(std::begin(models), std::end(models), model) != std::end(models);
}

std::optional<std::string> zai_effort(std::string_view model, std::string_view level) {
  if (!zai_listed(kZaiEffortModels, model)) return std::nullopt;
  if (level == "high" || level == "max") return std::string(level);
  if (level == "low" && zai_listed(kZaiLowModels, model)) return "low";
  return std::nullopt;
}

}  // namespace

std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request) {
  auto lowered = lowering::lower_request_options(request, lowering::Route::anthropic_messages, config::ApiType::ZaiMessages);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  ThinkingPlan plan;
  std::optional<std::string> effort;
  if (request.reasoning_effort) {
    if (request.reasoning_effort->is_none_level()) {
      plan.type = "disabled";
    } else if ((effort = zai_effort(request.model.provider_name, request.reasoning_effort->as_str()))) {
      plan = ThinkingPlan{"adaptive", "summarized", std::nullopt};
    }
  }
  return anthropic::build_messages_request(request, plan, std::move(effort), false, false, *lowered);
}

}  // namespace zai

std::expected<std::shared_ptr<AnthropicZaiProvider>, core::ProviderError> AnthropicZaiProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  auto key = OW_TRY(auth::bearer_vendor_key(config, zai::kAnthropicZaiProviderTexts.display_name));
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  return std::shared_ptr<AnthropicZaiProvider>(
      new AnthropicZaiProvider(zai::kAnthropicZaiProviderTexts, config.url, std::move(key), std::move(client)));
}

}  // namespace ow::providers::anthropic
