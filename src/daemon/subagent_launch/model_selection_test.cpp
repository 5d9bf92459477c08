#include "daemon/subagent_launch/model_selection.hpp"

#include <gtest/gtest.h>

#include "daemon/subagent_registry/test_config.hpp"

namespace ow::daemon::subagent {
namespace {

using subagent_registry::testing::load_config;

struct Row {
  const char* label;
  std::optional<std::string> model;
  std::vector<std::string> fallbacks;
  std::optional<std::string> override_;
  std::size_t index = 0;
  const char* chosen;   // the configured model name, or nothing when `error`
  const char* error;
};

// Over the scripted provider's configuration: models tiny and small, the group fast of both.
TEST(SelectSubagentModel, FollowsOverrideModelFallbacksThenTheFirstModel) {
  const project_fs::TestTree tree;
  const config::EffectiveConfig config = load_config(tree);
  const auto catalog = model_routing::ModelRoutingCatalog::from_config(config, 1);
  const Row rows[] = {
      {"the definition's model", "small", {}, std::nullopt, 0, "small", nullptr},
      {"the second fallback", "ghost", {"phantom", "small"}, std::nullopt, 0, "small", nullptr},
      {"the first configured model", "ghost", {"phantom", "wraith"}, std::nullopt, 0, "tiny", nullptr},
      {"no model at all", std::nullopt, {}, std::nullopt, 0, "tiny", nullptr},
      {"the override wins", "small", {}, "tiny", 0, "tiny", nullptr},
      {"a blank override is absent", "small", {}, "   ", 0, "small", nullptr},
      {"an empty override is absent", "small", {}, "", 0, "small", nullptr},
      {"an unconfigured override never falls back", "small", {"tiny"}, "ghost", 0, nullptr,
       "model override 'ghost' is not configured"},
      {"a group model", "@mg:fast", {}, std::nullopt, 0, "tiny", nullptr},
      {"a group model for the second member", "@mg:fast", {}, std::nullopt, 1, "small", nullptr},
      {"a group override", "tiny", {}, "mg:fast", 1, "small", nullptr},
      {"a group model with a fallback", "@mg:fast", {"small"}, std::nullopt, 0, nullptr,
       "group-valued model cannot be combined with fallback_models"},
      {"a group override with the definition's fallback", "tiny", {"small"}, "@modelgroup:fast", 0, nullptr,
       "group-valued model_override cannot be combined with fallback_models"},
      {"a malformed fallback stops the search", "ghost", {"fast", "small"}, std::nullopt, 0, nullptr,
       "model group references require a prefix: use '@mg:fast', '@modelgroup:fast', 'mg:fast', or "
       "'modelgroup:fast'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    services::SubagentDefinition definition;
    definition.name = "helper";
    definition.model = row.model;
    definition.fallback_models = row.fallbacks;
    const auto selected =
        select_subagent_model_with_catalog(config, catalog, definition, row.override_, row.index, nullptr);
    if (row.chosen) {
      ASSERT_TRUE(selected.has_value()) << selected.error();
      EXPECT_EQ(selected->model.name, row.chosen);
    } else {
      ASSERT_FALSE(selected.has_value()) << selected->model.name;
      EXPECT_EQ(selected.error(), row.error);
    }
  }
}

TEST(SelectSubagentModel, GroupSelectionsCarryTheirGroupAndCandidate) {
  const project_fs::TestTree tree;
  const config::EffectiveConfig config = load_config(tree);
  const auto catalog = model_routing::ModelRoutingCatalog::from_config(config, 1);
  services::SubagentDefinition definition;
  definition.model = "@mg:fast";
  const auto second = select_subagent_model_with_catalog(config, catalog, definition, std::nullopt, 1, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto group = selected_group(*second);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->name, "fast");
  EXPECT_EQ(group->candidate_index, 1u);
  EXPECT_EQ(group->candidate_count, 2u);

  definition.model = "small";
  const auto plain = select_subagent_model_with_catalog(config, catalog, definition, std::nullopt, 0, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(selected_group(*plain));
  // The first configured model comes with its one-candidate snapshot, still no group.
  definition.model = "ghost";
  const auto first = select_subagent_model_with_catalog(config, catalog, definition, std::nullopt, 0, nullptr);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->initial_route);
  EXPECT_FALSE(selected_group(*first));
}

TEST(SelectSubagentModel, AConfigurationWithoutModelsHasNoneToOffer) {
  const project_fs::TestTree tree;
  config::EffectiveConfig config = load_config(tree);
  config.config.models.clear();
  const auto catalog = model_routing::ModelRoutingCatalog::from_config(config, 1);
  services::SubagentDefinition definition;
  definition.model = "tiny";
  const auto selected = select_subagent_model_with_catalog(config, catalog, definition, std::nullopt, 0, nullptr);
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error(), "no configured model is available for subagent");
}

}  // namespace
}  // namespace ow::daemon::subagent
