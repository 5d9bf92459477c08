#include "extensions/plugin_config_validation.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace ow::extensions {
namespace {

namespace json = boost::json;

std::string compile_outcome(const json::value& schema) {
  auto compiled = compile_plugin_schema_v1(schema);
  return compiled ? "ok" : compiled.error().display();
}

// {"a":{"a":...}} with the innermost value at `depth` (the root is depth 1).
json::value nested(std::size_t depth) {
  json::value v = "leaf";
  for (std::size_t d = 1; d < depth; ++d) {
    json::object o;
    o["a"] = std::move(v);
    v = std::move(o);
  }
  return v;
}

TEST(PluginSchema, CompilesWithinEveryBound) {
  json::array enum_4096(4096, json::value(1));
  json::array enum_4097(4097, json::value(1));
  json::object members_4097;
  for (int i = 0; i < 4097; ++i) members_4097[std::to_string(i)] = 1;
  // {"anyOf":[{"enum":[...]},...]}: the root, the array, and per group an object, its "enum"
  // array and at most 4096 elements, so only the node count is at stake.
  const auto many_values = [](std::size_t total) {
    json::array groups;
    for (std::size_t left = total - 2; left > 0;) {
      const std::size_t n = std::min<std::size_t>(left - 2, 4096);
      groups.push_back(json::object{{"enum", json::array(n, json::value(0))}});
      left -= n + 2;
    }
    return json::value(json::object{{"anyOf", std::move(groups)}});
  };
  const struct {
    const char* what;
    json::value schema;
    std::string outcome;
  } rows[] = {
      {"array root", json::array{}, "plugin schema root must be a JSON object"},
      {"string root", "x", "plugin schema root must be a JSON object"},
      {"true root", true, "plugin schema root must be a JSON object"},
      {"empty object", json::object{}, "ok"},
      {"depth 64", json::object{{"const", nested(63)}}, "ok"},
      {"depth 65", json::object{{"const", nested(64)}}, "plugin schema exceeds the depth limit of 64 (65)"},
      {"20000 values", many_values(20000), "ok"},
      {"20001 values", many_values(20001), "plugin schema exceeds the node limit of 20000 (20001 nodes)"},
      {"enum of 4096", json::object{{"enum", enum_4096}}, "ok"},
      {"enum of 4097", json::object{{"enum", enum_4097}},
       "plugin schema array exceeds the item limit of 4096 (4097 items)"},
      {"4097 members", json::object{{"const", members_4097}},
       "plugin schema object exceeds the property limit of 4096 (4097 properties)"},
      {"local ref", json::parse(R"({"$defs":{"a":{}},"$ref":"#/$defs/a"})"), "ok"},
      {"remote ref", json::parse(R"({"$ref":"https://example.com/s.json"})"),
       "plugin schema must use only local fragment references, found remote reference \"https://example.com/s.json\""},
      {"dynamic ref", json::parse(R"({"$dynamicRef":"other#x"})"),
       "plugin schema must use only local fragment references, found remote reference \"other#x\""},
      {"ref inside enum", json::parse(R"({"enum":[{"$ref":"x.json"}]})"),
       "plugin schema must use only local fragment references, found remote reference \"x.json\""},
      {"ref not a string", json::parse(R"({"properties":{"$ref":{"type":"string"}}})"), "ok"},
  };
  for (const auto& row : rows) EXPECT_EQ(compile_outcome(row.schema), row.outcome) << row.what;

  const std::string malformed = compile_outcome(json::parse(R"({"type":5})"));
  EXPECT_TRUE(malformed.starts_with("plugin schema is malformed: ")) << malformed;
  const std::string huge = compile_outcome(json::object{{"const", std::string(kPluginSchemaMaxBytes, 'x')}});
  EXPECT_EQ(huge, "plugin schema exceeds the 1048576-byte limit (1048588 bytes)");
}

std::string validate_outcome(std::string_view schema, const json::value& value) {
  auto compiled = compile_plugin_schema_v1(json::parse(schema));
  if (!compiled) return compiled.error().display();
  auto valid = validate_plugin_config_v1(*compiled, value);
  return valid ? "valid" : valid.error().display();
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PluginConfig, ReportsViolationsInABoundedText) {
  EXPECT_EQ(validate_outcome("{}", json::parse(R"({"any":[1,2]})")), "valid");

  const std::string root = validate_outcome(R"({"type":"object"})", 5);
  EXPECT_TRUE(root.starts_with("plugin config failed schema validation: instance at <root>: ")) << root;
  EXPECT_TRUE(root.ends_with(" (schema at /type)")) << root;

  const std::string three = validate_outcome(
      R"({"properties":{"a":{"type":"string"},"b":{"type":"string"},"c":{"type":"string"}}})",
      json::parse(R"({"a":1,"b":2,"c":3})"));
  EXPECT_EQ(count(three, "; "), 2u) << three;
  EXPECT_NE(three.find("instance at /a: "), std::string::npos) << three;
  EXPECT_NE(three.find("(schema at /properties/c/type)"), std::string::npos) << three;
  EXPECT_EQ(three.find("suppressed"), std::string::npos) << three;

  const auto numbers = [](std::size_t n) { return json::array(n, json::value(1)); };
  const std::string forty = validate_outcome(R"({"items":{"type":"string"}})", numbers(40));
  EXPECT_EQ(count(forty, "instance at "), 32u);
  EXPECT_TRUE(forty.ends_with("; (+8 more suppressed)")) << forty;

  const std::string many = validate_outcome(R"({"items":{"type":"string"}})", numbers(15000));
  EXPECT_EQ(count(many, "instance at "), 32u);
  EXPECT_TRUE(many.ends_with("; (+9969+ more suppressed)")) << many.substr(many.size() - 80);
  EXPECT_LE(many.size(), std::string_view("plugin config failed schema validation: ").size() + kPluginFailureTextMaxBytes);
}

TEST(PluginConfig, MeasuresTheValueFirst) {
  json::value deep = nested(65);
  EXPECT_EQ(validate_outcome("{}", deep), "plugin config exceeds the depth limit of 64 (65)");
  EXPECT_EQ(validate_outcome("{}", nested(64)), "valid");
  EXPECT_EQ(validate_outcome("{}", json::array(19999, json::value(0))), "valid");
  EXPECT_EQ(validate_outcome("{}", json::array(20000, json::value(0))),
            "plugin config exceeds the node limit of 20000 (20001 nodes)");
  EXPECT_EQ(validate_outcome("{}", json::value(std::string(kPluginSchemaMaxBytes, 'x'))),
            "plugin config exceeds the 1048576-byte limit (1048578 bytes)");
  // Member and item counts are not limited for values.
  EXPECT_EQ(validate_outcome("{}", json::array(5000, json::value(0))), "valid");
}

}  // namespace
}  // namespace ow::extensions
