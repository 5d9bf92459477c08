#include "cli/tui/state/model_reasoning.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui::model_reasoning {
namespace {

using Reasoning = core::WireModelReasoningCapability;

TEST(ModelReasoning, EffortChoices) {
  struct Row {
    const char* name;
    Reasoning reasoning;
    std::vector<std::string> choices;
  };
  const Row rows[] = {
      {"no reasoning", Reasoning{Reasoning::NoReasoning{}}, {}},
      {"thinking switch", Reasoning{Reasoning::Thinking{true}}, {}},
      {"levels", Reasoning{Reasoning::Effort{"set", false, {"low", "high"}, std::nullopt}}, {"low", "high"}},
      {"can be switched off", Reasoning{Reasoning::Effort{"set", true, {"low", "high"}, std::nullopt}},
       {"none", "low", "high"}},
      {"none already listed", Reasoning{Reasoning::Effort{"set", true, {"none", "low"}, std::nullopt}}, {"none", "low"}},
  };
  for (const Row& r : rows) EXPECT_EQ(effort_choices(r.reasoning), r.choices) << r.name;
}

TEST(ModelReasoning, DefaultEffortIndex) {
  const std::vector<std::string> four = {"none", "low", "medium", "high"};
  const std::vector<std::string> two = {"low", "high"};
  const std::vector<std::string> with_none = {"low", "none"};
  EXPECT_EQ(default_effort_index(four, std::nullopt), 2u);
  EXPECT_EQ(default_effort_index(four, "xhigh"), 2u);
  EXPECT_EQ(default_effort_index(four, "high"), 3u);
  EXPECT_EQ(default_effort_index(two, std::nullopt), 0u);
  EXPECT_EQ(default_effort_index(with_none, std::nullopt), 1u);
  EXPECT_EQ(default_effort_index({}, "low"), 0u);
}

}  // namespace
}  // namespace ow::cli::tui::model_reasoning
