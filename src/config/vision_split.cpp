#include "config/vision_split.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace ow::config {

namespace {

bool carries_images_in_tool_results(ProviderProtocol p) {
  using P = ProviderProtocol;
  switch (p) {
    case P::Anthropic: case P::OpenAi: case P::ZaiMessages: case P::MinimaxMessages: case P::DeepseekMessages:
    case P::FireworksMessages: case P::KimiCodeMessages: case P::UmansMessages: case P::NeuralwattChatCompletions:
    case P::OpenRouterMessages: case P::MistralChatCompletions: case P::OllamaMessages: case P::CodexResponses:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<VisionToolResultSplit> vision_tool_result_splits(const rl::ordered_map<std::string, ModelConfig>& models,
                                                             const std::vector<ProviderConfig>& providers) {
  std::map<std::string, ProviderProtocol, std::less<>> protocol_of;
  for (const auto& p : providers) protocol_of.emplace(p.name, to_protocol(p.api_type));
  std::vector<VisionToolResultSplit> out;
  for (const auto& [name, model] : models) {
    if (!model.supports_vision) continue;
    auto it = protocol_of.find(model.provider);
    if (it == protocol_of.end() || carries_images_in_tool_results(it->second)) continue;
    out.push_back({name, model.provider, std::string(variant_name(it->second))});
  }
  std::ranges::sort(out);
  return out;
}

std::vector<VisionToolResultSplit> config_vision_tool_result_splits(const EffectiveConfig& config) {
  return vision_tool_result_splits(config.config.models, config.config.providers);
}

std::string split_warning_line(const VisionToolResultSplit& split) {
  return fmt::format(
      "model \"{}\" (provider \"{}\", api type {}) reports supports_vision, but its API dialect cannot carry images in "
      "tool results: @-mention (user-message) images work, while file_read and MCP image tool results fall back to a "
      "text notice. To give this model images, pass them with @-mentions.",
      split.model, split.provider, split.protocol);
}

}  // namespace ow::config
