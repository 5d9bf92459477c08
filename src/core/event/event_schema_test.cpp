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

// Expected texts written by hand, not by the generator, one per kind of union, so a wrong layout
// cannot be frozen into the snapshots above. Where the member order is part of the format the
// text is compared; elsewhere the values (array order still counts).
struct HandWritten {
  const char* pointer;
  bool ordered;
  const char* expected;
};

void expect_hand_written(const json::value& doc, const std::vector<HandWritten>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pointer);
    boost::system::error_code ec;
    const json::value* got = doc.find_pointer(row.pointer, ec);
    ASSERT_NE(got, nullptr) << ec.message();
    if (row.ordered)
      EXPECT_EQ(json::serialize(*got), row.expected);
    else
      EXPECT_EQ(*got, json::parse(row.expected)) << json::serialize(*got);
  }
}

TEST(EventSchema, JsonSchemaShapesMatchHandWrittenTexts) {
  expect_hand_written(daemon_event_json_schema(), {
      // An event kind: members in declaration order, the tag last, "type" first in required.
      {"/oneOf/71", true,
       R"({"type":"object","properties":{"prompt_id":{"anyOf":[{"$ref":"#/$defs/PromptId"},{"type":"null"}]},)"
       R"("path":{"type":"string"},"tool_name":{"type":"string"},"subagent_handle":{"type":["string","null"]},)"
       R"("type":{"type":"string","const":"agent_block_violation"}},"required":["type","path","tool_name"],)"
       R"("description":"Emitted when a tool attempts to access a path blocked by `.agentblock`\nrules. )"
       R"(Renders as a user-visible card in the conversation stream."})"},
      // Tagged by a key of its own.
      {"/$defs/ExtensionSignatureStatus", false,
       R"({"oneOf":[{"type":"object","properties":{"identity":{"type":"string"},)"
       R"("status":{"type":"string","const":"signed"}},"required":["status","identity"]},)"
       R"({"type":"object","properties":{"status":{"type":"string","const":"unsigned"}},"required":["status"]}],)"
       R"("description":"Signature status of a plugin package on a capability interrogative."})"},
      // Closed string enumeration without descriptions.
      {"/$defs/CancellationReason", false, R"({"type":"string","enum":["user_cancelled","shutdown","hook_blocked"]})"},
      // Open string enumeration: no enum, so unknown values stay valid.
      {"/$defs/TurnOutcome", false,
       R"({"type":"string","description":"How a main-session turn ended.","examples":["completed","cancelled","errored"]})"},
      // Untagged: told apart by shape.
      {"/$defs/ToolLiveDisplayContent", false,
       R"({"anyOf":[{"$ref":"#/$defs/ToolResultContent"},{"type":"object","properties":{"diff_preview":)"
       R"({"$ref":"#/$defs/DiffPreviewContent"}},"required":["diff_preview"]}]})"},
      // Externally tagged: one key named by the variant.
      {"/$defs/DiffPreviewLine", false,
       R"({"oneOf":[{"type":"object","properties":{"added":{"type":"string"}},"required":["added"],"additionalProperties":false},)"
       R"({"type":"object","properties":{"removed":{"type":"string"}},"required":["removed"],"additionalProperties":false},)"
       R"({"type":"object","properties":{"context":{"type":"string"}},"required":["context"],"additionalProperties":false},)"
       R"({"type":"object","properties":{"hunk":{"type":"object","properties":{)"
       R"("old_start":{"type":"integer","format":"uint","minimum":0},"old_len":{"type":"integer","format":"uint","minimum":0},)"
       R"("new_start":{"type":"integer","format":"uint","minimum":0},"new_len":{"type":"integer","format":"uint","minimum":0}},)"
       R"("required":["old_start","old_len","new_start","new_len"]}},"required":["hunk"],"additionalProperties":false}]})"},
      // Open tagged union: the known kinds, or any object with a string tag (anyOf: a known
      // reason fits both).
      {"/$defs/SystemReminderReason", true,
       R"({"description":"The daemon-owned reason for a system reminder.","anyOf":[)"
       R"({"$ref":"#/$defs/KnownSystemReminderReason"},{"type":"object","properties":{"type":{"type":"string",)"
       R"("description":"Known values are documented; additional values are forward-compatible."}},)"
       R"("required":["type"],"additionalProperties":true}]})"},
  });
}

TEST(EventSchema, OpenApiShapesMatchHandWrittenTexts) {
  expect_hand_written(daemon_event_openapi_components(), {
      {"/schemas/DaemonEvent/oneOf/71", false,
       R"({"type":"object","description":"Emitted when a tool attempts to access a path blocked by `.agentblock`\n)"
       R"(rules. Renders as a user-visible card in the conversation stream.","required":["path","tool_name","type"],)"
       R"("properties":{"path":{"type":"string"},"prompt_id":{"oneOf":[{"type":"null"},)"
       R"({"$ref":"#/components/schemas/PromptId"}]},"subagent_handle":{"type":["string","null"]},)"
       R"("tool_name":{"type":"string"},"type":{"type":"string","enum":["agent_block_violation"]}}})"},
      {"/schemas/ExtensionSignatureStatus", false,
       R"({"oneOf":[{"type":"object","required":["identity","status"],"properties":{"identity":{"type":"string"},)"
       R"("status":{"type":"string","enum":["signed"]}}},{"type":"object","required":["status"],)"
       R"("properties":{"status":{"type":"string","enum":["unsigned"]}}}],)"
       R"("description":"Signature status of a plugin package on a capability interrogative."})"},
      {"/schemas/CancellationReason", false, R"({"type":"string","enum":["user_cancelled","shutdown","hook_blocked"]})"},
      {"/schemas/TurnOutcome", false,
       R"({"type":"string","description":"How a main-session turn ended. Known values (open set; other strings )"
       R"(are forward-compatible): completed, cancelled, errored."})"},
      {"/schemas/ToolLiveDisplayContent", false,
       R"({"oneOf":[{"$ref":"#/components/schemas/ToolResultContent"},{"type":"object","required":["diff_preview"],)"
       R"("properties":{"diff_preview":{"$ref":"#/components/schemas/DiffPreviewContent"}}}]})"},
      {"/schemas/DiffPreviewLine", false,
       R"({"oneOf":[{"type":"object","required":["added"],"properties":{"added":{"type":"string"}}},)"
       R"({"type":"object","required":["removed"],"properties":{"removed":{"type":"string"}}},)"
       R"({"type":"object","required":["context"],"properties":{"context":{"type":"string"}}},)"
       R"({"type":"object","required":["hunk"],"properties":{"hunk":{"type":"object",)"
       R"("required":["old_start","old_len","new_start","new_len"],"properties":{)"
       R"("new_len":{"type":"integer","minimum":0},"new_start":{"type":"integer","minimum":0},)"
       R"("old_len":{"type":"integer","minimum":0},"old_start":{"type":"integer","minimum":0}}}}}]})"},
      // The fallback alternative; the first is the known kinds' schema inlined.
      {"/schemas/SystemReminderReason/oneOf/1", false,
       R"({"type":"object","description":"The daemon-owned reason for a system reminder.","required":["type"],)"
       R"("properties":{"type":{"type":"string","description":"Known values are documented; additional values )"
       R"(are forward-compatible."}}})"},
  });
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
