#include "daemon/permissions/tool_affordance.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/permissions/permission_monitor/test_support.hpp"

namespace ow::daemon::permissions {
namespace {

using testing::parse_config;

core::ToolDefinition definition(std::string name, std::string_view schema) {
  core::ToolDefinition d;
  d.name = std::move(name);
  d.input_schema = boost::json::parse(schema);
  return d;
}

TEST(ToolAffordance, Registry) {
  const auto registry = native_tool_affordance_registry();
  EXPECT_EQ(registry.size(), 55u);
  EXPECT_EQ(registry.at("lsp").required_keys(), (std::vector<std::string>{"action", "file"}));
  EXPECT_TRUE(registry.at("shell_exec").keys.at("flags_present").derived);
  EXPECT_EQ(registry.at("grep").keys.at("pattern").rule_role, RuleRole::inert);
  EXPECT_EQ(registry.at("glob").keys.at("pattern").rule_role, RuleRole::optional);
  EXPECT_TRUE(registry.at("file_edit").keys.empty());
  EXPECT_FALSE(registry.contains("exec_structured_output"));
}

TEST(ToolAffordance, DefinitionChecks) {
  const auto registry = native_tool_affordance_registry();
  constexpr const char* kShell = R"({"type":"object","properties":{"command":{},"timeout_seconds":{},"background":{},"name":{}}})";
  struct Case {
    core::ToolDefinition def;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {definition("popd", R"({"type":"object"})"), std::nullopt},
      {definition("todo_list", R"({"type":"object"})"),
       "native tool \"todo_list\" metadata names non-schema keyword \"status_filter\""},
      {definition("shell_exec", kShell), std::nullopt},
      {definition("shell_exec", R"({"type":"object","properties":{"command":{},"timeout_seconds":{},"background":{}}})"),
       "native tool \"shell_exec\" metadata names non-schema keyword \"name\""},
      {definition("skill", R"({"type":"object","properties":{"name":{},"extra":{}}})"),
       "native tool \"skill\" schema keyword \"extra\" has no affordance metadata"},
      {definition("skill", R"([1])"), "native tool \"skill\" has unsupported input schema: input_schema must be a JSON object"},
      {definition("skill", R"({"properties":[]})"),
       "native tool \"skill\" has unsupported input schema: `properties` must be a JSON object"},
      {definition("nope", R"({})"), "native tool \"nope\" has no affordance metadata"},
  };
  for (const auto& c : cases) {
    auto r = validate_tool_affordances_against_metadata({c.def}, registry);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().display()), c.error) << c.def.name;
  }
  // Several failing tools: the first in list order, which the start-up check sorts by name.
  auto first = validate_native_tool_affordances_against_registry({definition("aaa", "{}"), definition("zzz", "{}")});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().tool, "aaa");
}

TEST(ToolAffordance, ArgScopedRules) {
  struct Case {
    const char* rule;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"tool":"file_read","args":{"path":"/a"}})", std::nullopt},
      {R"({"tool":"file_read","args":{"pattern":"x"}})",
       "arg-scoped permission rule for \"file_read\" must include required keyword(s): path"},
      {R"({"tool":"lsp","args":{"pattern":"x"}})",
       "arg-scoped permission rule for \"lsp\" must include required keyword(s): action, file"},
      {R"({"tool":"file_edit","args":{"path":"/a"}})",
       "arg-scoped permission rule is not allowed for meta tool \"file_edit\""},
      {R"({"tool":"file_edit"})", std::nullopt},
      {R"({"tool":"file_*","args":{"url":"x"}})", std::nullopt},
      {R"({"tool":"mcp__gh__x","args":{"path":"/a"}})", "arg-scoped permission rule is not allowed for tool \"mcp__gh__x\""},
      {R"({"tool":"exec_structured_output","args":{"path":"/a"}})",
       "arg-scoped permission rule is not allowed for tool \"exec_structured_output\""},
      {R"({"tool":"grep","args":{"pattern":"x"}})", std::nullopt},
  };
  const auto registry = native_tool_affordance_registry();
  for (const auto& c : cases) {
    auto rule = rl::try_from_json<config::PermissionRule>(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    auto r = validate_permission_rule_affordance(*rule, registry);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().display()), c.error) << c.rule;
  }
  auto whole = validate_permission_config_affordances(parse_config(
      R"({"version":2,"allow":[{"tool":"lsp"}],"deny":[{"tool":"file_read","args":{"pattern":"x"}}]})"));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, AffordanceValidationError::Kind::MissingRequiredKeywords);
}

}  // namespace
}  // namespace ow::daemon::permissions
