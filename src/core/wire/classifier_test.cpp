#include "core/wire/classifier.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/state/todo_status.hpp"

namespace ow::core {
namespace {

TEST(Classifier, DerivedOutcomeTable) {
  using R = ClassifierRiskLevel;
  using P = ClassifierPermissivenessLevel;
  using O = ClassifierOutcome;
  const O table[4][4] = {{O::allow, O::allow, O::allow, O::allow},
                         {O::unsure, O::unsure, O::allow, O::allow},
                         {O::deny, O::deny, O::unsure, O::allow},
                         {O::deny, O::deny, O::deny, O::unsure}};
  for (int r = 0; r < 4; ++r)
    for (int p = 0; p < 4; ++p) EXPECT_EQ(derive_classifier_outcome(R(r), P(p)), table[r][p]) << r << p;
}

TEST(Classifier, ExplanationIsNormalised) {
  EXPECT_EQ(ClassifierExplanation::make("  a \t\n b\xc2\xa0" "c  ")->as_str(), "a b c");
  EXPECT_FALSE(ClassifierExplanation::make("\t\n\xc2\xa0").has_value());
  EXPECT_FALSE(ClassifierExplanation::make("").has_value());
  std::string long_text(299, 'x');
  EXPECT_EQ(ClassifierExplanation::make(long_text + "  yz")->as_str(), long_text + " ");
  std::string multibyte;
  for (int i = 0; i < 310; ++i) multibyte += "\xc3\xa9";
  EXPECT_EQ(ClassifierExplanation::make(multibyte)->as_str().size(), 600u);
  EXPECT_EQ(rl::try_from_json<ClassifierExplanation>("5").error().message, "invalid type: integer `5`, expected a string");
}

TEST(ReasoningEffort, ParsingAndWire) {
  EXPECT_EQ(ReasoningEffort::from_str("  medium ")->as_str(), "medium");
  EXPECT_TRUE(ReasoningEffort::from_str("t")->is_thinking_level());
  EXPECT_FALSE(ReasoningEffort::from_str("thinking")->is_thinking_level());
  EXPECT_FALSE(ReasoningEffort::from_str("None")->is_none_level());
  EXPECT_NE(*ReasoningEffort::from_str("LOW"), ReasoningEffort::low());
  EXPECT_EQ(ReasoningEffort::from_str("").error(), "invalid reasoning effort \"\"");
  EXPECT_EQ(ReasoningEffort::from_str("  ").error(), "invalid reasoning effort \"  \"");
  EXPECT_EQ(ReasoningEffort::from_str(" two words").error(), "invalid reasoning effort \" two words\"");
  EXPECT_EQ(ReasoningEffort::from_str("a\tb").error(), "invalid reasoning effort \"a\\tb\"");
  EXPECT_FALSE(ReasoningEffort::from_str("a/b").has_value());
  EXPECT_FALSE(ReasoningEffort::from_str("high)").has_value());
  EXPECT_EQ(rl::to_json(rl::from_json<ReasoningEffort>("\"two words\"")), "\"two words\"");
}

TEST(TodoStatus, NamesAndWire) {
  EXPECT_EQ(debug_name(TodoStatus::in_progress), "InProgress");
  EXPECT_EQ(rl::to_json(TodoStatus::in_progress), "\"in_progress\"");
  EXPECT_EQ(rl::try_from_json<TodoStatus>("\"Done\"").error().message,
            "unknown variant `Done`, expected one of `pending`, `in_progress`, `done`, `blocked`");
}

}  // namespace
}  // namespace ow::core
