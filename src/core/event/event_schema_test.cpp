#include "core/event/event_schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "base/json_schema/validator.hpp"
#include "base/record/api.hpp"
#include "base/record/schema.hpp"
#include "core/event/daemon_event.hpp"
#include "core/event/event_test_rows.hpp"

namespace ow::core {
namespace {

namespace json = boost::json;

// Snapshots live beside the code; OW_UPDATE_SNAPSHOTS=1 rewrites them after a reviewed change.
void expect_snapshot(const json::value& doc, const std::string& name) {
  const std::string path = std::string(OW_SOURCE_DIR) + "/src/core/event/testdata/" + name;
  const std::string text = rl::schema_text(doc, true) + "\n";
  if (std::getenv("OW_UPDATE_SNAPSHOTS")) {
    std::ofstream(path) << text;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing snapshot " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(text, expected.str()) << "snapshot " << name << " differs";
}

const json::array& kinds(const json::value& schema) { return schema.at("oneOf").as_array(); }

std::string_view tag_of(const json::object& kind, bool openapi) {
  const auto& tag = kind.at("properties").at("type");
  return openapi ? tag.at("enum").as_array()[0].as_string() : tag.at("const").as_string();
}

TEST(EventSchema, JsonSchemaDocumentMatchesSnapshot) {
  expect_snapshot(daemon_event_json_schema(), "daemon_event.schema.json");
}

TEST(EventSchema, OpenApiComponentsMatchSnapshot) {
  expect_snapshot(daemon_event_openapi_components(), "daemon_event.openapi.json");
}

TEST(EventSchema, JsonSchemaShapeOfTheEnumeration) {
  const json::value doc = daemon_event_json_schema();
  const auto& top = doc.as_object();
  EXPECT_EQ(top.at("title"), "DaemonEvent");
  EXPECT_EQ(top.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_FALSE(top.contains("type"));
  EXPECT_FALSE(top.contains("description"));
  EXPECT_FALSE(top.contains("discriminator"));
  ASSERT_EQ(kinds(doc).size(), 78u);
  std::size_t without_description = 0;
  for (std::size_t i = 0; i < 78; ++i) {
    const auto& k = kinds(doc)[i].as_object();
    EXPECT_EQ(tag_of(k, false), daemon_event_type_names()[i]);
    // type, properties (members, then the tag last), required ("type" first), description.
    auto it = k.begin();
    EXPECT_EQ(it->key(), "type");
    EXPECT_EQ((++it)->key(), "properties");
    EXPECT_EQ(k.at("properties").as_object().rbegin()->key(), "type");
    EXPECT_EQ(k.at("required").as_array()[0], "type");
    EXPECT_FALSE(k.contains("title"));
    EXPECT_FALSE(k.contains("additionalProperties"));
    if (!k.contains("description")) ++without_description;
  }
  EXPECT_EQ(without_description, 28u);
  EXPECT_EQ(json::serialize(kinds(doc)[12]),
            R"({"type":"object","properties":{"type":{"type":"string","const":"reload_queued"}},"required":["type"],)"
            R"("description":"A reload was accepted and will run once the current turn releases its slot."})");
  const auto& gap = kinds(doc)[21].as_object();
  EXPECT_EQ(json::serialize(gap.at("required")), R"(["type","missed"])");
  EXPECT_EQ(json::serialize(gap.at("properties").at("missed")),
            R"({"type":"integer","format":"uint64","minimum":0})");
  EXPECT_EQ(json::serialize(gap.at("properties").at("subagent_handle")), R"({"type":["string","null"]})");
  EXPECT_FALSE(kinds(doc)[22].as_object().contains("description"));   // tool_call
  // A defaulted member is not required and carries its default.
  const auto& exposure = kinds(doc)[53].as_object();
  EXPECT_EQ(exposure.at("properties").at("catalog_count").at("default"), 0);
  EXPECT_EQ(json::serialize(exposure.at("required")),
            R"(["type","reason","provider_capability_mode","revealed_count","exposed_count"])");
  EXPECT_EQ(kinds(doc)[35].at("properties").at("recommend_autonomous_mode").at("default"), false);
  EXPECT_EQ(json::serialize(kinds(doc)[71].at("properties").at("prompt_id")),
            R"({"anyOf":[{"$ref":"#/$defs/PromptId"},{"type":"null"}]})");
  const auto& defs = top.at("$defs").as_object();
  for (auto name : {"PromptId", "FailureReason", "CompactionReason", "ToolExposureReason", "ExtensionContext",
                    "PlanHandoffContext", "PluginHealthSnapshot", "CacheMissAlert", "McpTransportKind"})
    EXPECT_TRUE(defs.contains(name)) << name;
}

TEST(EventSchema, OpenApiShapeOfTheEnumerationAndEnvelope) {
  const json::value doc = daemon_event_openapi_components();
  const auto& schemas = doc.at("schemas").as_object();
  const json::value& event = schemas.at("DaemonEvent");
  ASSERT_EQ(kinds(event).size(), 78u);
  for (std::size_t i = 0; i < 78; ++i) {
    const auto& k = kinds(event)[i].as_object();
    EXPECT_EQ(tag_of(k, true), daemon_event_type_names()[i]);
    EXPECT_EQ(k.at("required").as_array().back(), "type");
    std::string previous;
    for (const auto& p : k.at("properties").as_object()) {
      EXPECT_LT(previous, std::string(p.key()));
      previous = p.key();
    }
  }
  const auto& gap = kinds(event)[21].as_object();
  EXPECT_EQ(json::serialize(gap.at("required")), R"(["missed","type"])");
  EXPECT_EQ(json::serialize(gap.at("properties").at("missed")), R"({"type":"integer","format":"int64","minimum":0})");
  // The members that are always written but not required.
  const auto& service_required = kinds(event)[75].at("required").as_array();
  EXPECT_EQ(std::find(service_required.begin(), service_required.end(), json::value("restarts")),
            service_required.end());
  EXPECT_EQ(json::serialize(kinds(event)[57].at("required")), R"(["name","type"])");

  const auto& envelope = schemas.at("SseEnvelope").as_object();
  EXPECT_EQ(json::serialize(envelope.at("required")), R"(["emitted_at","session_id","event"])");
  EXPECT_EQ(json::serialize(envelope.at("properties").at("event")),
            R"({"$ref":"#/components/schemas/DaemonEvent","description":"The wrapped event."})");
  EXPECT_EQ(envelope.at("properties").at("seq").at("format"), "int64");
  EXPECT_TRUE(schemas.contains("SessionId"));
  EXPECT_TRUE(schemas.contains("PromptId"));
  EXPECT_FALSE(schemas.contains("Envelope"));
}

TEST(EventSchema, EveryWrittenEventValidatesAgainstExactlyOneKind) {
  const json::value doc = daemon_event_json_schema();
  auto validator = json_schema::Validator::compile(doc);
  ASSERT_TRUE(validator) << validator.error().message;
  for (const auto& row : event_test::kind_rows()) {
    auto event = rl::from_json<DaemonEvent>(event_test::subst(row.json));
    const json::value written = rl::to_value(event);
    EXPECT_TRUE(validator->is_valid(written)) << row.json;
  }
}

}  // namespace
}  // namespace ow::core
