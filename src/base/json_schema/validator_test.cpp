#include "base/json_schema/validator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <thread>

#include "base/json_schema/ecma_regex.hpp"
#include "base/json_schema/json_text.hpp"

namespace ow::json_schema {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

Validator compiled(std::string_view schema) {
  auto v = Validator::compile(json::parse(schema));
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return *v;
}

struct ErrorCase {
  const char* name;
  const char* schema;
  const char* instance;
  std::vector<ValidationError> expected;  // keyword, schema_location, evaluation_path, instance_location, message
};

class ValidationErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ValidationErrors, ReportsKeywordLocationsAndMessage) {
  const auto& c = GetParam();
  Validator v = compiled(c.schema);
  auto errors = v.validate(json::parse(c.instance));
  EXPECT_EQ(errors, c.expected);
  EXPECT_EQ(v.is_valid(json::parse(c.instance)), c.expected.empty());
}

const ErrorCase kErrorCases[] = {
    {"nested_type", R"({"properties":{"a":{"type":"string"}}})", R"({"a":5})",
     {{"type", "/properties/a/type", "/properties/a/type", "/a", "5 is not of type \"string\""}}},
    {"type_list", R"({"type":["string","null"]})", "1.5",
     {{"type", "/type", "/type", "", "1.5 is not of types \"string\", \"null\""}}},
    {"whole_float_is_integer", R"({"type":"integer"})", "3.0", {}},
    {"required_each_missing_name", R"({"type":"object","required":["path","mode"]})", "{}",
     {{"required", "/required", "/required", "", "\"path\" is a required property"},
      {"required", "/required", "/required", "", "\"mode\" is a required property"}}},
    {"additional_properties_listed_together",
     R"({"properties":{"a":{}},"patternProperties":{"^x-":{}},"additionalProperties":false})",
     R"({"a":1,"x-ok":2,"b":3,"c":4})",
     {{"additionalProperties", "/additionalProperties", "/additionalProperties", "",
       "Additional properties are not allowed (\"b\", \"c\" were unexpected)"}}},
    {"enum", R"({"enum":["read","write",1]})", R"("delete")",
     {{"enum", "/enum", "/enum", "", "\"delete\" is not one of [\"read\",\"write\",1]"}}},
    {"enum_numbers_by_value", R"({"enum":[1,2.5]})", "1.0", {}},
    {"const", R"({"const":{"a":[1]}})", R"({"a":[2]})",
     {{"const", "/const", "/const", "", "{\"a\":[1]} was expected"}}},
    {"bounds", R"({"minimum":1,"exclusiveMaximum":10})", "10",
     {{"exclusiveMaximum", "/exclusiveMaximum", "/exclusiveMaximum", "",
       "10 is greater than or equal to the maximum of 10"}}},
    {"minimum_float", R"({"minimum":0.5})", "0.25",
     {{"minimum", "/minimum", "/minimum", "", "0.25 is less than the minimum of 0.5"}}},
    {"length_counts_code_points", R"({"minLength":4,"maxLength":4})", "\"日本語\"",
     {{"minLength", "/minLength", "/minLength", "", "\"日本語\" is shorter than 4 characters"}}},
    {"length_two_byte_char_is_one", R"({"maxLength":1})", "\"é\"", {}},
    {"pattern", R"({"pattern":"^\\d+$"})", R"("12a")",
     {{"pattern", "/pattern", "/pattern", "", "\"12a\" does not match \"^\\\\d+$\""}}},
    {"ref_reports_both_paths",
     R"({"properties":{"n":{"$ref":"#/$defs/positive"}},"$defs":{"positive":{"minimum":1}}})", R"({"n":0})",
     {{"minimum", "/$defs/positive/minimum", "/properties/n/$ref/minimum", "/n", "0 is less than the minimum of 1"}}},
    {"escaped_names_in_pointers", R"({"properties":{"a/b~c":{"items":{"type":"integer"}}}})",
     R"({"a/b~c":[1,"x"]})",
     {{"type", "/properties/a~1b~0c/items/type", "/properties/a~1b~0c/items/type", "/a~1b~0c/1",
       "\"x\" is not of type \"integer\""}}},
    {"any_of_summary_then_branches", R"({"anyOf":[{"type":"string"},{"required":["a"]}]})", "{}",
     {{"anyOf", "/anyOf", "/anyOf", "", "{} is not valid under any of the schemas listed in \"anyOf\""},
      {"type", "/anyOf/0/type", "/anyOf/0/type", "", "{} is not of type \"string\""},
      {"required", "/anyOf/1/required", "/anyOf/1/required", "", "\"a\" is a required property"}}},
    {"one_of_more_than_one", R"({"oneOf":[{"type":"integer"},{"minimum":0},{"type":"string"}]})", "3",
     {{"oneOf", "/oneOf", "/oneOf", "", "3 is valid under more than one of the schemas listed in \"oneOf\" (0 and 1)"}}},
    {"not", R"({"not":{"type":"null"}})", "null",
     {{"not", "/not", "/not", "", "null must not be valid under the \"not\" schema"}}},
    {"false_property", R"({"properties":{"x":false}})", R"({"x":1})",
     {{"false", "/properties/x", "/properties/x", "/x", "False schema does not allow 1"}}},
    {"items_after_prefix_refused", R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a",1])",
     {{"items", "/items", "/items", "", "[\"a\",1] has more than 1 item (further items are not allowed)"}}},
    {"contains", R"({"contains":{"type":"integer"}})", R"(["a"])",
     {{"contains", "/contains", "/contains", "",
       "[\"a\"] does not contain an item that matches the \"contains\" schema"}}},
    {"min_contains", R"({"contains":{"type":"integer"},"minContains":2})", R"([1,"a"])",
     {{"minContains", "/minContains", "/minContains", "", "[1,\"a\"] contains fewer than 2 matching items"}}},
    {"dependent_required", R"({"dependentRequired":{"start":["end"]}})", R"({"start":1})",
     {{"dependentRequired", "/dependentRequired", "/dependentRequired", "", "\"end\" is a dependency of \"start\""}}},
    {"if_then", R"({"if":{"properties":{"kind":{"const":"file"}}},"then":{"required":["path"]}})",
     R"({"kind":"file"})", {{"required", "/then/required", "/then/required", "", "\"path\" is a required property"}}},
    {"unevaluated_properties", R"({"allOf":[{"properties":{"a":{}}}],"unevaluatedProperties":false})",
     R"({"a":1,"b":2})",
     {{"unevaluatedProperties", "/unevaluatedProperties", "/unevaluatedProperties", "",
       "Unevaluated properties are not allowed (\"b\" was unexpected)"}}},
    {"property_count", R"({"maxProperties":1})", R"({"a":1,"b":2})",
     {{"maxProperties", "/maxProperties", "/maxProperties", "", "{\"a\":1,\"b\":2} has more than 1 property"}}},
    {"unique_items", R"({"uniqueItems":true})", R"([1,{"a":1},1.0])",
     {{"uniqueItems", "/uniqueItems", "/uniqueItems", "", "[1,{\"a\":1},1.0] has non-unique elements"}}},
    {"multiple_of", R"({"multipleOf":0.5})", "1.25",
     {{"multipleOf", "/multipleOf", "/multipleOf", "", "1.25 is not a multiple of 0.5"}}},
    {"default_is_not_applied_or_checked", R"({"properties":{"n":{"type":"integer","default":"x"}}})", "{}", {}},
    {"format_is_an_annotation", R"({"format":"email"})", R"("not an email")", {}},
    {"generated_schema_with_unknown_format",
     R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Input","type":"object",
         "properties":{"count":{"type":"integer","format":"uint","minimum":0},"prompt_id":{"$ref":"#/$defs/PromptId"}},
         "required":["count","prompt_id"],"$defs":{"PromptId":{"type":"string","format":"uuid","description":"x"}}})",
     R"({"count":-1,"prompt_id":7})",
     {{"minimum", "/properties/count/minimum", "/properties/count/minimum", "/count",
       "-1 is less than the minimum of 0"},
      {"type", "/$defs/PromptId/type", "/properties/prompt_id/$ref/type", "/prompt_id", "7 is not of type \"string\""}}},
    {"anchor_ref", R"({"$ref":"#pos","$defs":{"p":{"$anchor":"pos","minimum":0}}})", "-1",
     {{"minimum", "/$defs/p/minimum", "/$ref/minimum", "", "-1 is less than the minimum of 0"}}},
};

INSTANTIATE_TEST_SUITE_P(Table, ValidationErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ValidationErrors, LongInstancesAreCutInMessages) {
  Validator v = compiled(R"({"type":"integer"})");
  std::string long_text(1000, 'x');
  auto errors = v.validate(json::value(long_text));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_LT(errors[0].message.size(), 200u);
  EXPECT_THAT(errors[0].message, HasSubstr("xxx... is not of type"));
}

struct CompileErrorCase {
  const char* name;
  const char* schema;
  const char* message_part;
  const char* location;
};

class CompileErrors : public ::testing::TestWithParam<CompileErrorCase> {};

TEST_P(CompileErrors, RefusesTheSchemaNamingTheKeyword) {
  const auto& c = GetParam();
  auto v = Validator::compile(json::parse(c.schema));
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().message, HasSubstr(c.message_part));
  EXPECT_EQ(v.error().schema_location, c.location);
}

const CompileErrorCase kCompileErrorCases[] = {
    {"required_not_a_list", R"({"type":"object","required":"path"})", "required must be an array of unique strings",
     "/required"},
    {"required_repeats", R"({"required":["a","a"]})", "unique strings", "/required"},
    {"unknown_type", R"({"type":"strin"})", "type must be one of", "/type"},
    {"negative_length", R"({"properties":{"a":{"minLength":-1}}})", "minLength must be a non-negative integer",
     "/properties/a/minLength"},
    {"property_not_a_schema", R"({"properties":{"a":5}})", "a schema must be an object or a boolean", "/properties/a"},
    {"zero_multiple", R"({"multipleOf":0})", "multipleOf must be a number greater than 0", "/multipleOf"},
    {"empty_any_of", R"({"anyOf":[]})", "anyOf must be a non-empty array of schemas", "/anyOf"},
    {"items_array_form", R"({"items":[{}]})", "items must be a schema", "/items"},
    {"lookahead", R"js({"pattern":"^(?!tmp)"})js", "lookaround assertions are not supported", "/pattern"},
    {"backreference", R"js({"patternProperties":{"(a)\\1":{}}})js", "back-references are not supported",
     "/patternProperties/(a)\\1"},
    {"broken_regex", R"({"pattern":"a("})", "is not a supported regular expression", "/pattern"},
    {"missing_pointer_target", R"({"$ref":"#/$defs/missing"})", "cannot resolve reference \"#/$defs/missing\"",
     "/$ref"},
    {"missing_anchor", R"({"properties":{"a":{"$ref":"#nowhere"}}})", "no anchor \"nowhere\"", "/properties/a/$ref"},
    {"no_network", R"({"$ref":"https://example.com/schema.json"})", "no schema is known under https://example.com/schema.json",
     "/$ref"},
    {"bad_anchor_name", R"({"$anchor":"1st"})", "$anchor must be a plain name", "/$anchor"},
    {"id_with_fragment", R"({"$id":"http://example.com/a#frag"})", "$id must not contain a non-empty fragment", "/$id"},
    {"not_a_schema", "5", "a schema must be an object or a boolean", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, CompileErrors, ::testing::ValuesIn(kCompileErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Validator, ReferenceCycleWithoutProgressEndsWithAnError) {
  Validator v = compiled(R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})");
  EXPECT_FALSE(v.is_valid(json::value(1)));
  auto errors = v.validate(json::value(1));
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors[0].message, HasSubstr("nested too deeply"));
}

TEST(Validator, DeeplyNestedInstanceEndsWithAnError) {
  Validator v = compiled(R"({"items":{"$ref":"#"}})");
  json::value deep = json::array();
  for (int i = 0; i < 5000; ++i) {
    json::array outer;
    outer.emplace_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_FALSE(v.is_valid(deep));
  EXPECT_FALSE(v.validate(deep).empty());
  // Let the value go without a 5000-deep recursive destructor.
  while (deep.is_array() && !deep.get_array().empty()) {
    json::value inner = std::move(deep.get_array()[0]);
    deep = std::move(inner);
  }
}

TEST(Validator, ConcurrentValidationGivesTheSameResults) {
  Validator v = compiled(
      R"({"type":"object","properties":{"name":{"type":"string","pattern":"^[a-z]+$"},
          "tags":{"type":"array","items":{"enum":["a","b"]},"uniqueItems":true}},
          "required":["name"],"unevaluatedProperties":false})");
  std::vector<json::value> inputs = {json::parse(R"({"name":"abc","tags":["a"]})"),
                                     json::parse(R"({"name":"ABC","tags":["a","a","c"],"x":1})"),
                                     json::parse(R"({"tags":[]})")};
  std::vector<std::vector<ValidationError>> expected;
  for (const auto& input : inputs) expected.push_back(v.validate(input));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round)
        for (std::size_t i = 0; i < inputs.size(); ++i)
          if (v.validate(inputs[i]) != expected[i] || v.is_valid(inputs[i]) != expected[i].empty()) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Validator, RetrievesOtherDocumentsOnlyThroughTheCallback) {
  CompileOptions options;
  std::vector<std::string> asked;
  options.retrieve = [&](std::string_view uri, json::value& document) {
    asked.emplace_back(uri);
    if (uri != "https://example.com/defs.json") return false;
    document = json::parse(R"({"$defs":{"id":{"type":"string","minLength":3}}})");
    return true;
  };
  auto v = Validator::compile(
      json::parse(R"({"$id":"https://example.com/tool.json","properties":{"id":{"$ref":"defs.json#/$defs/id"}}})"),
      options);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(asked, std::vector<std::string>{"https://example.com/defs.json"});
  auto errors = v->validate(json::parse(R"({"id":"ab"})"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].schema_location, "/$defs/id/minLength");
  EXPECT_EQ(errors[0].evaluation_path, "/properties/id/$ref/minLength");
}

struct RegexCase {
  const char* pattern;
  const char* text;
  bool matches;
};

class EcmaRegex : public ::testing::TestWithParam<RegexCase> {};

TEST_P(EcmaRegex, MatchesAsEcmaScriptDoes) {
  const auto& c = GetParam();
  auto regex = compile_ecma_regex(c.pattern);
  ASSERT_TRUE(regex.has_value()) << regex.error();
  EXPECT_EQ(regex_search(**regex, c.text), c.matches) << c.pattern << " on " << c.text;
}

const RegexCase kRegexCases[] = {
    {"^\\d{3}$", "123", true},
    {"^\\d{3}$", "12\n", false},          // "$" is the end of input only
    {"a.c", "a\nc", false},               // "." stops at line terminators
    {"a.c", "a\u2028c", false},
    {"a.c", "abc", true},
    {"^\\s$", "\u00a0", true},            // ECMA white space includes no-break space
    {"^\\S+$", "ab\u00a0", false},
    {"^\\u00e9$", "é", true},
    {"^\\uD83D\\uDE00$", "😀", true},    // surrogate pair escape is one code point
    {"^(?<year>\\d{4})-\\d{2}$", "2024-05", true},
    {"^[^]$", "\n", true},
    {"^\\p{Letter}+$", "Ωmega", true},
    {"^\\p{Lu}", "lower", false},
    {"^\\/path$", "/path", true},
    {"^\\cJ$", "\n", true},
    {"^[\\s,]+$", " ,\t", true},
};

INSTANTIATE_TEST_SUITE_P(Table, EcmaRegex, ::testing::ValuesIn(kRegexCases));

TEST(JsonText, WritesFloatsInShortestFormWithAWholeNumberMark) {
  struct Case {
    double value;
    const char* text;
  };
  for (auto [value, text] : {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{1000.0, "1000.0"}, Case{-0.0, "-0.0"},
                             Case{1e16, "1e16"}, Case{1.5e300, "1.5e300"}, Case{1e-7, "1e-7"},
                             Case{0.0001, "0.0001"}, Case{123456.789, "123456.789"}})
    EXPECT_EQ(to_compact_json(json::value(value)), text);
}

TEST(JsonText, PrefixStopsSoonAfterTheLimit) {
  json::array big;
  for (int i = 0; i < 10000; ++i) big.push_back(json::object{{"k", i}, {"v", 0.5}});
  const json::value v{{"a", big}, {"b", "end"}};
  const std::string full = to_compact_json(v);
  const std::string prefix = to_compact_json_prefix(v, 40);
  EXPECT_GT(prefix.size(), 40u);
  EXPECT_LT(prefix.size(), 80u);
  EXPECT_EQ(full.compare(0, prefix.size(), prefix), 0);
  EXPECT_EQ(to_compact_json_prefix(v, full.size()), full);
}

TEST(JsonText, PrettyFormIndentsTwoSpacesAndKeepsEmptyContainersShort) {
  EXPECT_EQ(to_pretty_json(json::parse(R"({"a":[1,{"b":"\u0001"}],"c":{},"d":[]})")),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"\\u0001\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

}  // namespace
}  // namespace ow::json_schema
