#include "core/message/system_reminder.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core::system_reminder_test {
namespace {

std::string round_trip(std::string_view text) {
  auto v = rl::try_from_json<SystemReminderReason>(text);
  if (!v) return "ERROR " + v.error().message;
  return rl::to_json(*v);
}

TEST(SystemReminderReason, ReadsKnownAndUnknownReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"session_start"})", R"({"type":"session_start"})"},
      {R"({"type":"session_start","extra":[1]})", R"({"type":"session_start"})"},
      {R"({"type":"conversation_update_nudge"})", R"({"type":"conversation_update_nudge"})"},
      {R"({"turn_detections":3,"type":"reasoning_loop_turn_escalation"})", R"({"type":"reasoning_loop_turn_escalation","turn_detections":3})"},
      {R"({"type":"reasoning_loop_turn_escalation"})", R"({"type":"reasoning_loop_turn_escalation","turn_detections":0})"},
      {R"({"type":"reasoning_loop_detected","consecutive_blocks":2})", R"({"type":"reasoning_loop_detected","consecutive_blocks":2,"opaque_blocks":0})"},
      {R"({"type":"skill_reference","name":"review","prompt_id":null})", R"({"type":"skill_reference","name":"review"})"},
      {R"({"type":"skill_reference","prompt_id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b","name":"review"})",
       R"({"type":"skill_reference","name":"review","prompt_id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"})"},
      {R"({"type":"file_reference","path":"a","kind":"file","x":1})", R"({"type":"file_reference","path":"a","kind":"file"})"},
      {R"({"type":"lsp_server_missing","server_id":"s","command":"c","file_type":"rs"})",
       R"({"type":"lsp_server_missing","server_id":"s","command":"c","aliases":[],"file_type":"rs"})"},
      {R"({"type":"repeated_identical_tool_calls","consecutive_calls":4294967295})",
       R"({"type":"repeated_identical_tool_calls","consecutive_calls":4294967295})"},
      {R"({"type":"post_compaction","compaction_id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"})",
       R"({"type":"post_compaction","compaction_id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"})"},
      {R"({"type":"agents_md_discovery_injected","file":{"content":"c","path":"/p/AGENTS.md"}})",
       R"({"type":"agents_md_discovery_injected","file":{"path":"/p/AGENTS.md","content":"c"}})"},
      {R"({"type":"agents_md_chain","paths":[]})", R"({"type":"agents_md_chain","paths":[]})"},
      {R"({"type":"empty_response_nudge"})", R"({"type":"empty_response_nudge"})"},
      {R"({"type":"later_reason","detail":1})", R"({"type":"later_reason"})"},
      {R"({"type":"Session_Start"})", R"({"type":"Session_Start"})"},
      {R"({"type":"session_start "})", R"({"type":"session_start "})"},
      // A reason is taken whole first: of repeated members the last counts.
      {R"({"type":"later","type":"session_start"})", R"({"type":"session_start"})"},
      // errors
      {R"({"type":5})", "ERROR system reminder reason type must be a string"},
      {R"({})", "ERROR system reminder reason type must be a string"},
      {R"([])", "ERROR system reminder reason must be an object"},
      {R"("session_start")", "ERROR system reminder reason must be an object"},
      {R"(3)", "ERROR system reminder reason must be an object"},
      {R"({"type":"lsp_server_missing","command":"c"})", "ERROR missing field `server_id`"},
      {R"({"type":"file_reference","path":"a"})", "ERROR missing field `kind`"},
      {R"({"type":"repeated_identical_tool_calls","consecutive_calls":-1})",
       "ERROR invalid value: integer `-1`, expected u32"},
      {R"({"type":"repeated_identical_tool_calls","consecutive_calls":4294967296})",
       "ERROR invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hook_additional_context","hook_name":null})", "ERROR invalid type: null, expected a string"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip(in), out) << in;
}

TEST(SystemReminderReason, ConversionsAndTags) {
  SystemReminderReason known = KnownSystemReminderReason::SkillReference{"review", std::nullopt};
  ASSERT_TRUE(known.to_known().has_value());
  EXPECT_EQ(SystemReminderReason(*known.to_known()), known);
  EXPECT_EQ(known.tag(), "skill_reference");
  auto unknown = SystemReminderReason::unknown("later_reason");
  auto refused = unknown.to_known();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), unknown);
  EXPECT_TRUE(is_known_system_reminder_reason_tag("agents_md_reattach_paths"));
  EXPECT_TRUE(is_known_system_reminder_reason_tag("conversation_update_nudge"));
  EXPECT_FALSE(is_known_system_reminder_reason_tag(""));
  EXPECT_FALSE(is_known_system_reminder_reason_tag("Session_start"));
}

TEST(SystemReminder, RecordReadsAndWrites) {
  auto r = rl::from_json<SystemReminder>(
      R"({"x":1,"emitted_at":"2025-01-02T03:04:05.120Z","reason":{"type":"goal_reminder"},"body":"","display_name":"","slug":""})");
  EXPECT_EQ(rl::to_json(r),
            R"({"slug":"","display_name":"","body":"","reason":{"type":"goal_reminder"},"emitted_at":"2025-01-02T03:04:05.120Z"})");
  auto missing = rl::try_from_json<SystemReminder>(R"({"display_name":"d","body":"b","reason":{"type":"x"}})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `slug`");
}

TEST(SystemReminder, Schemas) {
  const rl::TypeOps* roots[] = {&rl::ops_of<SystemReminder>()};
  auto schemas = rl::openapi_components(roots).as_object().at("schemas").as_object();
  EXPECT_FALSE(schemas.contains("KnownSystemReminderReason"));
  const auto& reason = schemas.at("SystemReminderReason").at("oneOf").as_array();
  ASSERT_EQ(reason.size(), 2u);
  const auto& known = reason[0].at("oneOf").as_array();
  ASSERT_EQ(known.size(), 49u);
  EXPECT_FALSE(known[13].as_object().contains("description"));
  EXPECT_EQ(rl::schema_text(known[30], false),
            R"({"type":"object","description":"The provider stream was stuck in a reasoning-only loop.","required":["consecutive_blocks","type"],)"
            R"("properties":{"consecutive_blocks":{"type":"integer","format":"int32","minimum":0},)"
            R"("opaque_blocks":{"type":"integer","format":"int32","minimum":0},"type":{"type":"string","enum":["reasoning_loop_detected"]}}})");
  EXPECT_EQ(rl::schema_text(reason[1], false),
            R"({"type":"object","description":"The daemon-owned reason for a system reminder.","required":["type"],)"
            R"("properties":{"type":{"type":"string","description":"Known values are documented; additional values are forward-compatible."}}})");
  EXPECT_TRUE(schemas.contains("AgentsMdEntry"));

  auto doc = rl::json_schema_document(rl::ops_of<SystemReminderReason>());
  const auto& defs = doc.at("$defs").as_object();
  ASSERT_TRUE(defs.contains("KnownSystemReminderReason"));
  EXPECT_EQ(defs.at("KnownSystemReminderReason").at("oneOf").as_array().size(), 49u);
  EXPECT_EQ(rl::schema_text(defs.at("KnownSystemReminderReason").at("oneOf").at(6), false),
            R"({"type":"object","properties":{"name":{"type":"string"},"prompt_id":{"anyOf":[{"$ref":"#/$defs/PromptId"},{"type":"null"}],)"
            R"("description":"Identifies the prompt that caused this reference to be added."},"type":{"type":"string","const":"skill_reference"}},)"
            R"("required":["type","name"],"description":"A referenced skill was added to the prompt context."})");
  EXPECT_EQ(rl::schema_text(doc.at("anyOf").at(0), false), R"({"$ref":"#/$defs/KnownSystemReminderReason"})");
  EXPECT_EQ(rl::schema_text(doc.at("description"), false), R"("The daemon-owned reason for a system reminder.")");
}

}  // namespace
}  // namespace ow::core::system_reminder_test
