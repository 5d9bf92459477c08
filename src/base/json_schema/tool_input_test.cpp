#include "base/json_schema/tool_input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/json_schema/json_text.hpp"

namespace ow::json_schema {
namespace {

namespace json = boost::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct TransformCase {
  const char* name;
  json::value (*transform)(const json::value& schema, const json::value& input);
  const char* schema;
  const char* input;
  const char* expected;
};

class InputTransforms : public ::testing::TestWithParam<TransformCase> {};

TEST_P(InputTransforms, GiveTheExpectedValue) {
  const auto& c = GetParam();
  json::value out = c.transform(json::parse(c.schema), json::parse(c.input));
  EXPECT_EQ(to_compact_json(out), to_compact_json(json::parse(c.expected)));
}

json::value strip(const json::value&, const json::value& input) { return strip_nullish_values(input); }
json::value path_array(const json::value&, const json::value& input) {
  return normalize_stringified_path_array(input);
}

const TransformCase kTransforms[] = {
    {"strip_null_and_null_text", strip, "{}", R"({"path":null,"limit":"null","x":1})", R"({"x":1})"},
    {"strip_leaves_nested", strip, "{}", R"({"a":{"b":null}})", R"({"a":{"b":null}})"},
    {"strip_keeps_non_objects", strip, "{}", "null", "null"},
    {"path_text_array", path_array, "{}", R"({"path":" [\"src\",\"lib\"]"})", R"({"path":["src","lib"]})"},
    {"path_broken_array_stays", path_array, "{}", R"({"path":"[src"})", R"({"path":"[src"})"},
    {"path_number_array_stays", path_array, "{}", R"({"path":"[1,2]"})", R"({"path":"[1,2]"})"},
    {"path_plain_text_stays", path_array, "{}", R"({"path":"src"})", R"({"path":"src"})"},
    {"null_for_object_without_required", normalize_tool_input_for_schema, R"({"type":"object","required":[]})",
     "null", "{}"},
    {"null_stays_when_required", normalize_tool_input_for_schema, R"({"type":"object","required":["path"]})", "null",
     "null"},
    {"null_stays_for_non_object_schema", normalize_tool_input_for_schema, R"({"type":"string"})", "null", "null"},
    {"integer_text", coerce_types_from_schema, R"({"properties":{"n":{"type":"integer"}}})", R"({"n":"42"})",
     R"({"n":42})"},
    {"negative_integer_text", coerce_types_from_schema, R"({"properties":{"n":{"type":"integer"}}})",
     R"({"n":"-7"})", R"({"n":-7})"},
    {"integer_fraction_stays", coerce_types_from_schema, R"({"properties":{"n":{"type":"integer"}}})",
     R"({"n":"4.0"})", R"({"n":"4.0"})"},
    {"integer_exponent_stays", coerce_types_from_schema, R"({"properties":{"n":{"type":"integer"}}})",
     R"({"n":"1e3"})", R"({"n":"1e3"})"},
    {"number_exponent", coerce_types_from_schema, R"({"properties":{"n":{"type":"number"}}})", R"({"n":"1e3"})",
     R"({"n":1000.0})"},
    {"boolean_exact_only", coerce_types_from_schema,
     R"({"properties":{"a":{"type":"boolean"},"b":{"type":"boolean"}}})", R"({"a":"true","b":"True"})",
     R"({"a":true,"b":"True"})"},
    {"type_list_not_coerced", coerce_types_from_schema, R"({"properties":{"n":{"type":["integer","null"]}}})",
     R"({"n":"3"})", R"({"n":"3"})"},
    {"nested_not_coerced", coerce_types_from_schema,
     R"({"properties":{"o":{"type":"object","properties":{"n":{"type":"integer"}}}}})", R"({"o":{"n":"3"}})",
     R"({"o":{"n":"3"}})"},
    {"timeout_dropped_when_undeclared", tool_input_without_unowned_timeout, R"({"properties":{"a":{}}})",
     R"({"a":1,"timeout_seconds":5})", R"({"a":1})"},
    {"timeout_kept_when_declared", tool_input_without_unowned_timeout,
     R"({"properties":{"timeout_seconds":{"type":"integer"}}})", R"({"timeout_seconds":5})",
     R"({"timeout_seconds":5})"},
};

INSTANTIATE_TEST_SUITE_P(Table, InputTransforms, ::testing::ValuesIn(kTransforms),
                         [](const auto& info) { return std::string(info.param.name); });

// The detail of the first violation of `input` against `schema` (of the given keyword).
json::object first_detail(std::string_view schema_text, std::string_view input, std::string_view keyword = "") {
  json::value schema = json::parse(schema_text);
  auto validator = Validator::compile(schema);
  EXPECT_TRUE(validator.has_value());
  for (const auto& error : validator->validate(json::parse(input)))
    if (keyword.empty() || error.keyword == keyword) return validation_error_detail(schema, error);
  ADD_FAILURE() << "no violation";
  return {};
}

std::string required_schema(int count, std::size_t name_length = 1) {
  json::array names;
  for (int i = 0; i < count; ++i) names.emplace_back(std::string(name_length, 'a') + std::to_string(i));
  json::object schema;
  schema["type"] = "object";
  schema["required"] = names;
  return to_compact_json(schema);
}

TEST(ValidationErrorDetail, RequiredListUpToTwentyNames) {
  auto twenty = first_detail(required_schema(20), "{}");
  EXPECT_EQ(twenty.at("effective_required_fields").as_array().size(), 20u);
  EXPECT_EQ(twenty.at("effective_required_fields_truncated"), false);
  auto twenty_one = first_detail(required_schema(21), "{}");
  EXPECT_EQ(twenty_one.at("effective_required_fields").as_array().size(), 20u);
  EXPECT_EQ(twenty_one.at("effective_required_fields_truncated"), true);
}

TEST(ValidationErrorDetail, RequiredNamesAreCutAndBoundedInBytes) {
  // Names of 200 bytes are cut to 128; 16 cut names fill 2048 bytes, the 17th would pass it.
  auto detail = first_detail(required_schema(18, 200), "{}");
  const auto& names = detail.at("effective_required_fields").as_array();
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names[0].as_string().size(), 128u);
  EXPECT_EQ(detail.at("effective_required_fields_truncated"), true);

  // A cut never splits a character: "é" is two bytes, so 128 bytes of "xé..." end before it.
  std::string name = "x";
  while (name.size() < 140) name += "é";
  json::value schema = {{"required", json::array{json::value(name)}}};
  auto d = first_detail(to_compact_json(schema), "{}");
  EXPECT_EQ(d.at("effective_required_fields").as_array()[0].as_string().size(), 127u);
}

TEST(ValidationErrorDetail, MemberOrderAndEnumValues) {
  auto detail = first_detail(R"({"properties":{"mode":{"enum":["a",1.5]}}})", R"({"mode":"c"})");
  std::vector<std::string> keys;
  for (const auto& member : detail) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"keyword", "schema_location", "instance_location", "message",
                                            "allowed_values"}));
  EXPECT_EQ(to_compact_json(detail.at("allowed_values")), R"(["a",1.5])");
}

struct ConditionalCase {
  const char* name;
  const char* schema;
  const char* input;
  bool has_effective_fields;
};

class RequiredDetail : public ::testing::TestWithParam<ConditionalCase> {};

TEST_P(RequiredDetail, EffectiveFieldsOnlyForUnconditionalRequirements) {
  const auto& c = GetParam();
  auto detail = first_detail(c.schema, c.input, "required");
  EXPECT_EQ(detail.contains("effective_required_fields"), c.has_effective_fields);
  EXPECT_EQ(detail.contains("effective_required_fields_truncated"), c.has_effective_fields);
}

const ConditionalCase kConditionalCases[] = {
    {"top_level", R"({"required":["a"]})", "{}", true},
    {"nested_property", R"({"properties":{"anyOf":{"required":["a"]}}})", R"({"anyOf":{}})", true},
    {"through_defs", R"({"$ref":"#/$defs/x","$defs":{"x":{"required":["a"]}}})", "{}", true},
    {"any_of_branch", R"({"anyOf":[{"required":["a"]},{"required":["b"]}]})", "{}", false},
    {"then_branch", R"({"if":true,"then":{"required":["a"]}})", "{}", false},
    {"ref_inside_one_of", R"({"oneOf":[{"$ref":"#/$defs/x"},{"type":"string"}],"$defs":{"x":{"required":["a"]}}})",
     "{}", false},
};

INSTANTIATE_TEST_SUITE_P(Table, RequiredDetail, ::testing::ValuesIn(kConditionalCases),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kFileReadSchema =
    R"({"type":"object","properties":{"path":{"type":"string"},"mode":{"enum":["a","b"]}},"required":["path"]})";

TEST(CheckToolInput, WritesTheInvalidInputText) {
  json::value schema = json::parse(kFileReadSchema);
  json::value example = json::parse(R"({"path":"src/main.rs"})");
  ToolInputExampleView examples[] = {{"Read a file", &example}};
  auto text = validate_tool_input_schema("wrap_", "file_read", schema, examples, json::parse(R"({"mode":"c"})"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"(wrap_file_read invalid input: input does not match the tool JSON schema

Recovery guidance:
- Retry the tool call using the declared schema and only the documented fields.
- Use one of these known-working input examples as a shape reference:
- Read a file: {"path":"src/main.rs"}

Details:
{
  "error": "invalid_tool_input",
  "tool_name": "file_read",
  "message": "input does not match the tool JSON schema",
  "errors": [
    {
      "keyword": "enum",
      "schema_location": "/properties/mode/enum",
      "instance_location": "/mode",
      "message": "\"c\" is not one of [\"a\",\"b\"]",
      "allowed_values": [
        "a",
        "b"
      ]
    },
    {
      "keyword": "required",
      "schema_location": "/required",
      "instance_location": "",
      "message": "\"path\" is a required property",
      "effective_required_fields": [
        "path"
      ],
      "effective_required_fields_truncated": false
    }
  ]
})");
}

TEST(CheckToolInput, ValidInputGivesNothing) {
  EXPECT_FALSE(validate_tool_input_schema("", "file_read", json::parse(kFileReadSchema), {},
                                          json::parse(R"({"path":"a","mode":"b"})")));
}

TEST(CheckToolInput, NullInputIsAnEmptyObjectOnlyWithoutRequiredMembers) {
  EXPECT_FALSE(validate_tool_input_schema("", "popd", json::parse(R"({"type":"object","properties":{}})"), {},
                                          json::value(nullptr)));
  auto text = validate_tool_input_schema("", "file_read", json::parse(kFileReadSchema), {}, json::value(nullptr));
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("\"keyword\": \"type\""));
}

TEST(CheckToolInput, UndeclaredTimeoutIsNotValidated) {
  json::value closed = json::parse(R"({"type":"object","properties":{"a":{}},"additionalProperties":false})");
  EXPECT_FALSE(validate_tool_input_schema("", "t", closed, {}, json::parse(R"({"a":1,"timeout_seconds":5})")));
  json::value owns = json::parse(R"({"type":"object","properties":{"timeout_seconds":{"type":"integer"}}})");
  auto text = validate_tool_input_schema("", "t", owns, {}, json::parse(R"({"timeout_seconds":"soon"})"));
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("\"instance_location\": \"/timeout_seconds\""));
}

TEST(CheckToolInput, HintsWithoutExamples) {
  auto text = validate_tool_input_schema("", "grep", json::parse(R"({"type":"object","required":["pattern"]})"),
                                         {}, json::parse("{}"));
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("Recovery guidance:\n- Retry the tool call using the declared schema and only the "
                               "documented fields.\n- `pattern` must be a regex string or a flat array of regex "
                               "strings. Do not pass nested arrays.\n"));
  EXPECT_THAT(*text, HasSubstr("retry with a simpler literal regex string.\n\nDetails:\n{"));
}

TEST(CheckToolInput, UncompilableSchemaGivesTheInvalidSchemaText) {
  auto text = validate_tool_input_schema("p_", "exec_structured_output",
                                         json::parse(R"({"type":"object","required":"output"})"), {},
                                         json::parse("{}"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"txt(p_exec_structured_output invalid schema: tool JSON schema is invalid
{
  "error": "invalid_tool_schema",
  "tool_name": "exec_structured_output",
  "message": "tool JSON schema is invalid",
  "errors": [
    {
      "schema_location": "",
      "instance_location": "",
      "message": "required must be an array of unique strings (at /required)"
    }
  ]
})txt");
}

TEST(InvalidToolInputText, ParseFailureOfWritePlanEndsWithHintAndExamples) {
  json::value example = json::parse(R"({"content":"# Plan\n1. Do it"})");
  ToolInputExampleView examples[] = {{"Write the plan", &example}};
  std::string text = tool_input_parse_failure_text("", "write_plan", "missing field `content`", examples);
  EXPECT_THAT(text, StartsWith("write_plan invalid input: input does not match the tool schema: missing field "
                               "`content`\n\nRecovery guidance:\n"));
  EXPECT_THAT(text, HasSubstr("- `content` is required and must contain the full plan document as a single string.\n"));
  EXPECT_THAT(text, EndsWith("- Write the plan: {\"content\":\"# Plan\\n1. Do it\"}"));
}

TEST(InvalidToolInputText, NoGuidanceWithoutHintsOrExamples) {
  EXPECT_EQ(invalid_tool_input_text("x_", "file_delete", "bad path", {}), "x_file_delete invalid input: bad path");
}

}  // namespace
}  // namespace ow::json_schema
