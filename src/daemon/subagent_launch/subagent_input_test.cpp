#include "daemon/subagent_launch/subagent_input.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json_schema/validator.hpp"

namespace ow::daemon::subagent {
namespace {

constexpr std::string_view kGuidance =
    "Guidance: if the failure looks transient and this is the first occurrence, retry the subagent once. Do not keep "
    "retrying indefinitely; if it recurs or looks non-transient, surface it as a concern for the operator.";

std::string text_of(const core::ToolOutput& out) {
  const auto* text = std::get_if<core::ToolResultContent::kText>(&out.content.value);
  return text ? *text : std::string("<not text>");
}

std::string count_message(std::string_view received) {
  return "count must be an integer in the valid range 1..=64 (received " + std::string(received) + ")";
}

TEST(ParseSubagentInput, ReadsTheBatchSizeBesideTheRecord) {
  struct Row {
    const char* input;
    std::optional<int> count;   // none: refused with `message`
    std::string message;
  };
  const Row rows[] = {
      {R"({"subagent_type":"a","prompt":"p"})", 1, ""},
      {R"({"subagent_type":"a","prompt":"p","count":"3"})", 3, ""},
      {R"({"subagent_type":"a","prompt":"p","count":64})", 64, ""},
      {R"({"subagent_type":"a","prompt":"p","count":0})", std::nullopt, count_message("\"0\"")},
      {R"({"subagent_type":"a","prompt":"p","count":65})", std::nullopt, count_message("\"65\"")},
      {R"({"subagent_type":"a","prompt":"p","count":"65"})", std::nullopt, count_message("\"65\"")},
      {R"({"subagent_type":"a","prompt":"p","count":-1})", std::nullopt, count_message("\"-1\"")},
      {R"({"subagent_type":"a","prompt":"p","count":2.5})", std::nullopt, count_message("\"2.5\"")},
      {R"({"subagent_type":"a","prompt":"p","count":true})", std::nullopt, count_message("\"true\"")},
      {R"({"subagent_type":"a","prompt":"p","count":"many"})", std::nullopt, count_message("\"many\"")},
      {R"({"subagent_type":"a","prompt":"p","count":"say \"2\""})", std::nullopt, count_message(R"("say \"2\"")")},
      // The schema coercion reads a padded number first.
      {R"({"subagent_type":"a","prompt":"p","count":" 70 "})", std::nullopt, count_message("\"70\"")},
      {R"({"subagent_type":"a","prompt":"p","count":" 7 "})", 7, ""},
      {R"({"subagent_type":"a","prompt":"p","count":null})", std::nullopt, count_message("\"null\"")},
      {R"({"subagent_type":"a","prompt":"p","count":[2]})", std::nullopt, count_message("\"[2]\"")},
      {R"({"subagent_type":"a","prompt":"p","count":300})", std::nullopt, count_message("\"300\"")},
      {R"({"subagent_type":"   ","prompt":"p"})", std::nullopt, "the payload is not valid subagent input"},
      {R"({"subagent_type":"a","prompt":" \t\n"})", std::nullopt, "the payload is not valid subagent input"},
      {R"({"subagent_type":"a"})", std::nullopt, "the payload is not valid subagent input"},
      {R"({"subagent_type":7,"prompt":"p"})", std::nullopt, "the payload is not valid subagent input"},
      {R"({"subagent_type":"a","prompt":"p","cwd":5})", std::nullopt, "the payload is not valid subagent input"},
      {R"(["subagent_type"])", std::nullopt, "the payload is not valid subagent input"},
      {R"("text")", std::nullopt, "the payload is not valid subagent input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const auto parsed = parse_subagent_input(boost::json::parse(row.input));
    if (row.count) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->count, *row.count);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), row.message);
    }
  }
}

TEST(ParseSubagentInput, KeepsTheFieldsUntrimmedAndIgnoresUnknownOnes) {
  const auto parsed = parse_subagent_input(boost::json::parse(
      R"({"subagent_type":" general-purpose ","prompt":" do it ","model_override":null,"cwd":"sub",)"
      R"("name":"n1","resume_from":"prior","priority":"high","count":2})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const SubagentInput expected{" general-purpose ", " do it ", std::nullopt, "sub", "n1", "prior"};
  EXPECT_EQ(parsed->input, expected);
  EXPECT_EQ(parsed->count, 2);
}

TEST(ValidateSubagentName, TrimsAndChecksTheCharacters) {
  struct Row {
    std::optional<std::string> name;
    bool ok;
    std::optional<std::string> stored;
  };
  const Row rows[] = {
      {std::nullopt, true, std::nullopt},
      {"  my_agent-2  ", true, "my_agent-2"},
      {std::string(64, 'a'), true, std::string(64, 'a')},
      {std::string(65, 'a'), false, std::nullopt},
      {"two words", false, std::nullopt},
      {"caf\xC3\xA9", false, std::nullopt},
      {"   ", false, std::nullopt},
      {"dot.ted", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.value_or("<none>"));
    const auto checked = validate_subagent_name(row.name);
    ASSERT_EQ(checked.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*checked, row.stored);
    } else {
      EXPECT_EQ(checked.error(), "subagent name must be 1\xE2\x80\x93" "64 characters of letters, digits, hyphens, or underscores");
    }
  }
}

TEST(SubagentResults, SuccessObjectAndErrorsWithGuidance) {
  EXPECT_EQ(text_of(subagent_success_result(2, {"h1", "h2"}, {})), R"({"count":2,"handles":["h1","h2"]})");
  const core::ToolOutput queued = subagent_success_result(2, {"h1", "h2"}, {"h2"});
  EXPECT_FALSE(queued.is_error);
  EXPECT_EQ(text_of(queued), R"({"count":2,"handles":["h1","h2"],"queued":["h2"],)"
                             R"("note":"subagent job queued; it starts when a concurrency slot frees"})");

  const core::ToolOutput failure = subagent_failure_result("job registry unavailable");
  EXPECT_TRUE(failure.is_error);
  EXPECT_EQ(text_of(failure), "job registry unavailable\n\n" + std::string(kGuidance));

  const core::ToolOutput invalid = subagent_invalid_input_result("", "unknown subagent 'x'");
  EXPECT_TRUE(invalid.is_error);
  EXPECT_TRUE(invalid.is_invalid_input_rejection_with_display("", "subagent"));
  const std::string text = text_of(invalid);
  EXPECT_NE(text.find("unknown subagent 'x'"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\n" + std::string(kGuidance))) << text;
}

TEST(SubagentToolDefinition, SchemaCompilesAndKeepsItsTexts) {
  const core::ToolDefinition d = subagent_tool_definition();
  EXPECT_EQ(d.name, "subagent");
  EXPECT_TRUE(d.description.starts_with("Run a configured subagent in a background job."));
  const auto& schema = d.input_schema.as_object();
  EXPECT_FALSE(schema.contains("additionalProperties"));
  EXPECT_EQ(schema.at("required"), (boost::json::array{"subagent_type", "prompt"}));
  const auto& props = schema.at("properties").as_object();
  std::vector<std::string> order;
  for (const auto& p : props) order.emplace_back(p.key());
  EXPECT_EQ(order, (std::vector<std::string>{"subagent_type", "prompt", "count", "model_override", "cwd", "name",
                                             "resume_from"}));
  EXPECT_NE(std::string(props.at("subagent_type").at("description").as_string()).find("\"general-purpose\""),
            std::string::npos);
  EXPECT_EQ(props.at("count").at("description"), "Number of independent subagents to admit atomically (1\u201364).");
  EXPECT_TRUE(json_schema::Validator::compile(d.input_schema).has_value());
}

}  // namespace
}  // namespace ow::daemon::subagent
