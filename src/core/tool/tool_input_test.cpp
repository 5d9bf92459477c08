#include "core/tool/tool_input.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/define.hpp"

namespace ow::core {
namespace {

const std::string& text_of(const ToolOutput& o) { return std::get<ToolResultContent::kText>(o.content.value); }

ToolDefinition definition_with(std::string_view schema) {
  return ToolDefinition{"probe", "Probe.", boost::json::parse(schema), {}, {}};
}

TEST(ToolInputValidatorCache, CompilesOncePerSchema) {
  ToolInputValidatorCache cache;
  auto d = definition_with(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  EXPECT_FALSE(cache.validate("", d, boost::json::parse(R"({"path":"a"})")));
  EXPECT_FALSE(cache.validate("", d, boost::json::parse(R"({"path":"b"})")));
  EXPECT_EQ(cache.size(), 1u);
  auto rejected = cache.validate("wrap_", d, boost::json::parse(R"({"path":3})"));
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(rejected->is_error);
  EXPECT_TRUE(text_of(*rejected).starts_with("wrap_probe invalid input: input does not match the tool JSON schema"));
  EXPECT_TRUE(rejected->is_invalid_input_rejection_with_display("wrap_", "probe"));
  // A changed schema compiles a second validator.
  d.input_schema.as_object()["required"] = boost::json::array{};
  EXPECT_FALSE(cache.validate("", d, boost::json::parse(R"({})")));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ToolInputValidatorCache, InvalidSchemaIsNotCached) {
  ToolInputValidatorCache cache;
  auto d = definition_with(R"({"type":"object","properties":{"n":{"type":"integer","minimum":"zero"}}})");
  auto first = cache.validate("", d, boost::json::object{});
  ASSERT_TRUE(first);
  EXPECT_TRUE(text_of(*first).starts_with("probe invalid schema: tool JSON schema is invalid\n")) << text_of(*first);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.validate("", d, boost::json::object{}));
  EXPECT_TRUE(validate_tool_input_schema("", d, boost::json::object{}));
}

TEST(ToolInputValidation, TimeoutAndNullInputPreparation) {
  auto undeclared = definition_with(R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})");
  EXPECT_FALSE(validate_tool_input_schema("", undeclared, boost::json::parse(R"({"a":"x","timeout_seconds":5})")));
  EXPECT_FALSE(validate_tool_input_schema("", undeclared, boost::json::value(nullptr)));
  auto requires_path = definition_with(R"({"type":"object","required":["path"]})");
  EXPECT_TRUE(validate_tool_input_schema("", requires_path, boost::json::value(nullptr)));
}

struct PlanInput {
  std::string content;
  friend bool operator==(const PlanInput&, const PlanInput&) = default;
};
OW_RL_DECLARE(PlanInput);
OW_RL_DEFINE(PlanInput, record<PlanInput>("WritePlanInput", field<&PlanInput::content>("content")))

TEST(ParseToolInput, ReadsOrExplains) {
  auto ok = parse_tool_input<PlanInput>("", "write_plan", boost::json::parse(R"({"content":"x","extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->content, "x");
  auto bad = parse_tool_input<PlanInput>("", "write_plan", boost::json::parse(R"({"body":"x"})"));
  ASSERT_FALSE(bad);
  const std::string& text = text_of(bad.error());
  EXPECT_TRUE(text.starts_with(
      "write_plan invalid input: input does not match the tool schema: missing field `content`\n\nRecovery guidance:\n"))
      << text;
  EXPECT_NE(text.find("- `content` is required and must contain the full plan document as a single string."),
            std::string::npos);
  EXPECT_NE(text.find("- Append a plan entry: {\"content\":"), std::string::npos);
  // A tool without hints or examples gets no guidance.
  auto plain = invalid_tool_input("p_", "no_such_tool", "boom");
  EXPECT_EQ(text_of(plain), "p_no_such_tool invalid input: boom");
}

}  // namespace
}  // namespace ow::core
