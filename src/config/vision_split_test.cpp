// Vision models whose dialect cannot carry images in tool results.
#include <gtest/gtest.h>

#include "config/vision_split.hpp"

namespace ow::config {
namespace {

TEST(VisionSplits, FoundPerDialectAndSorted) {
  EffectiveConfig c;
  auto provider = [](std::string name, ApiType api) {
    ProviderConfig p;
    p.name = std::move(name);
    p.api_type = api;
    return p;
  };
  c.config.providers = {provider("chat", ApiType::OpenAiChatCompletions), provider("msgs", ApiType::Anthropic),
                        provider("gemini", ApiType::GoogleAiChatCompletions)};
  auto model = [](std::string provider, bool vision) {
    ModelConfig m;
    m.provider = std::move(provider);
    m.supports_vision = vision;
    return m;
  };
  EXPECT_TRUE(config_vision_tool_result_splits(c).empty());
  c.config.models.insert_or_assign("zeta", model("chat", true));
  c.config.models.insert_or_assign("alpha", model("gemini", true));
  c.config.models.insert_or_assign("claude", model("msgs", true));
  c.config.models.insert_or_assign("blind", model("chat", false));
  c.config.models.insert_or_assign("orphan", model("gone", true));
  const auto splits = config_vision_tool_result_splits(c);
  ASSERT_EQ(splits.size(), 2u);
  EXPECT_EQ(splits[0], (VisionToolResultSplit{"alpha", "gemini", "GoogleAiChatCompletions"}));
  EXPECT_EQ(splits[1], (VisionToolResultSplit{"zeta", "chat", "OpenAiChatCompletions"}));
  EXPECT_EQ(split_warning_line(splits[1]),
            "model \"zeta\" (provider \"chat\", api type OpenAiChatCompletions) reports supports_vision, but its API "
            "dialect cannot carry images in tool results: @-mention (user-message) images work, while file_read and MCP "
            "image tool results fall back to a text notice. To give this model images, pass them with @-mentions.");
}

}  // namespace
}  // namespace ow::config
