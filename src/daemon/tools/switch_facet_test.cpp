// switch_facet hands the name, as given, to the call's facet switcher and reports its answer.
#include "daemon/tools/switch_facet.hpp"

#include <gtest/gtest.h>

#include "core/tool/facet_switch_outcome.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools {
namespace {

class RecordingSwitcher final : public core::FacetSwitcher {
 public:
  explicit RecordingSwitcher(std::expected<void, core::ToolError> answer) : answer_(std::move(answer)) {}
  rt::Task<core::FacetSwitchOutcome> switch_facet(std::string facet) override {
    asked.push_back(std::move(facet));
    co_return core::FacetSwitchOutcome{answer_, false, std::nullopt};
  }
  std::vector<std::string> asked;

 private:
  std::expected<void, core::ToolError> answer_;
};

TEST(SwitchFacet, TheSwitchersAnswerIsTheResult) {
  TestProject p;
  const SwitchFacetTool tool;
  using Answer = std::expected<void, core::ToolError>;
  const struct {
    const char* what;
    std::optional<Answer> switcher;   // none: the context has no switcher
    std::string text;
    bool error;
  } rows[] = {
      {"no switcher", std::nullopt,
       "operation not available in this context: facet switching is unavailable in this context", true},
      {"switched", Answer(), "switched to facet  Plan ", false},
      {"a plain tool error has no prefix", Answer(std::unexpect, core::ToolError{core::ToolError::InvalidInput{}}),
       "invalid input", true},
      {"a message carries the prefix",
       Answer(std::unexpect, core::ToolError{core::ToolError::Unavailable{"unresolved facet model pin: x"}}),
       "operation not available in this context: unresolved facet model pin: x", true},
  };
  for (const auto& row : rows) {
    core::ToolContext context = p.context();
    std::shared_ptr<RecordingSwitcher> switcher;
    if (row.switcher) switcher = std::make_shared<RecordingSwitcher>(*row.switcher);
    context.facet_switcher = switcher;
    const core::ToolOutput out = p.run(tool, R"({"facet":" Plan "})", context);
    EXPECT_EQ(text_of(out), row.text) << row.what;
    EXPECT_EQ(out.is_error, row.error) << row.what;
    if (switcher) {
      EXPECT_EQ(switcher->asked, std::vector<std::string>{" Plan "}) << row.what << ": the name untrimmed";
    }
  }
}

}  // namespace
}  // namespace ow::daemon::tools
