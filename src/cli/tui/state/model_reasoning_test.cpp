#include "cli/tui/state/model_reasoning.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"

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

TEST(ModelReasoning, ModelLabels) {
  EXPECT_EQ(model_label_with_effort("gpt", std::nullopt), "gpt");
  EXPECT_EQ(model_label_with_effort("gpt", "high"), "gpt(high)");
  core::ResolvedSelectionV1 selection;
  EXPECT_EQ(model_label_with_options("gpt", "high", selection), "gpt(high)");  // no assignment, no brackets
  selection.effective_options.map.insert(*core::RequestOptionKey::from_str("fast"), core::RequestOptionValue::boolean(true));
  selection.effective_options.map.insert(*core::RequestOptionKey::from_str("verbosity"),
                                         core::RequestOptionValue::enum_value(*core::BoundedRequestOptionString::make("low")));
  EXPECT_EQ(model_label_with_options("gpt", "high", selection), "gpt(high)[fast=true,verbosity=low]");
  EXPECT_EQ(model_label_with_options("gpt", std::nullopt, std::nullopt), "gpt");
}

TEST(ModelReasoning, ModelWithOptions) {
  struct Row {
    const char* selection;  // JSON of the selection, or null for none
    std::optional<std::string> effort;
    std::string label;
  };
  const Row rows[] = {
      {nullptr, "high", "gpt(high)"},
      {R"({"model":"gpt","effective_options":{}})", std::nullopt, "gpt"},
      // Byte order of the keys; a string shows as written, not as JSON.
      {R"({"model":"gpt","effective_options":{"verbosity":"lo\"w","cache":true,"beta":false}})", "high",
       "gpt(high)[beta=false,cache=true,verbosity=lo\"w]"},
  };
  for (const Row& row : rows) {
    std::optional<core::ResolvedSelectionV1> selection;
    if (row.selection) {
      auto read = rl::try_from_json<core::ResolvedSelectionV1>(row.selection);
      ASSERT_TRUE(read) << read.error().display();
      selection = std::move(*read);
    }
    EXPECT_EQ(model_label_with_options("gpt", row.effort, selection), row.label) << row.label;
  }
}

}  // namespace
}  // namespace ow::cli::tui::model_reasoning
