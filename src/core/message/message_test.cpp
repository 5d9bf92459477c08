#include "core/message/message.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

constexpr const char* kP = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
constexpr const char* kT = "2025-01-02T03:04:05Z";

// Carried records of other subsystems, as their own writers produce them.
std::string selection_json() {
  ResolvedSelectionSnapshotV1 s;
  s.to_model = "m";
  return rl::to_json(s);
}

std::string sub(std::string text) {
  const std::pair<std::string, std::string> vars[] = {
      {"$P", kP},
      {"$T", kT},
      {"$S", selection_json()},
      {"$L", rl::to_json(SubagentLaunchContextV1{})},
      {"$O", rl::to_json(InferenceOutcomeV1{})},
      {"$M", rl::to_json(PermissionMonitor{PermissionMonitor::Bypass{}})},
  };
  for (const auto& [name, value] : vars)
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

std::string round_trip(const std::string& text) {
  auto v = rl::try_from_json<Message>(text);
  if (!v) return "ERROR " + v.error().message;
  return rl::to_json(*v);
}

struct Case {
  const char* input;
  const char* expected;   // $P: a prompt id, $T: a timestamp; "ERROR ..." for read errors
};

TEST(Message, ConversationKindsRoundTrip) {
  const Case cases[] = {
      // defaults are written back; type may come last
      {R"({"content":"hi","prompt_id":"$P","type":"user"})",
       R"({"type":"user","content":"hi","prompt_id":"$P","kind":"human","emitted_at":"1970-01-01T00:00:00Z"})"},
      {R"({"type":"user","content":"hi","prompt_id":"$P","kind":"reiterated","emitted_at":"2025-01-02T05:04:05+02:00","x":[1]})",
       R"({"type":"user","content":"hi","prompt_id":"$P","kind":"reiterated","emitted_at":"$T"})"},
      {R"({"type":"assistant","blocks":[{"type":"text","text":"a"}],"prompt_id":"$P","harness_generated":false,"thinking_run_durations":null})",
       R"({"type":"assistant","blocks":[{"type":"text","text":"a"}],"prompt_id":"$P","emitted_at":"1970-01-01T00:00:00Z"})"},
      {R"({"type":"assistant","blocks":[],"prompt_id":"$P","emitted_at":"$T","thinking_run_durations":[],"harness_generated":true})",
       R"({"type":"assistant","blocks":[],"prompt_id":"$P","emitted_at":"$T","thinking_run_durations":[],"harness_generated":true})"},
      {R"({"type":"assistant","blocks":[],"prompt_id":"$P","thinking_run_durations":[{"duration_ms":5,"first_block_index":0,"x":1}]})",
       R"({"type":"assistant","blocks":[],"prompt_id":"$P","emitted_at":"1970-01-01T00:00:00Z","thinking_run_durations":[{"first_block_index":0,"duration_ms":5}]})"},
      {R"({"type":"tool_result","results":[],"prompt_id":"$P"})",
       R"({"type":"tool_result","results":[],"prompt_id":"$P","emitted_at":"1970-01-01T00:00:00Z"})"},
      {R"({"type":"reminder","notifications":[],"emitted_at":"$T"})", R"({"type":"notification","notifications":[],"emitted_at":"$T"})"},
      {R"({"type":"notification","notifications":[{"summary":"s","id":"0190f5d2-7a1b-7c3d-8e4f-000000000001","source":"hook","notification_type":{"type":"hook_result"},"timestamp":"$T","z":1}],"emitted_at":"$T"})",
       R"({"type":"notification","notifications":[{"id":"0190f5d2-7a1b-7c3d-8e4f-000000000001","notification_type":{"type":"hook_result"},"source":"hook","summary":"s","timestamp":"$T"}],"emitted_at":"$T"})"},
      {R"({"type":"tool_exposure_reminder","text":"t","emitted_at":"$T"})", R"({"type":"tool_exposure_reminder","text":"t","emitted_at":"$T"})"},
      {R"({"type":"image_reference","path":"a.png","media_type":"image/png","data":"","file_size_bytes":0,"prompt_id":"$P","emitted_at":"$T"})",
       R"({"type":"image_reference","path":"a.png","media_type":"image/png","data":"","file_size_bytes":0,"prompt_id":"$P","emitted_at":"$T"})"},
      {R"({"type":"image_reference","path":"a.png","media_type":"image/png","data":"YWJj","file_size_bytes":3,"prompt_id":"$P","emitted_at":"$T"})",
       R"({"type":"image_reference","path":"a.png","media_type":"image/png","data":"YWJj","file_size_bytes":3,"prompt_id":"$P","emitted_at":"$T"})"},
      {R"({"type":"turn_outcome_v1","prompt_id":"$P","outcome":"Completed","ended_at":"$T"})",
       R"({"type":"turn_outcome_v1","prompt_id":"$P","outcome":"Completed","ended_at":"$T"})"},
      {R"({"type":"turn_outcome_v1","prompt_id":"$P","outcome":"","ended_at":"$T","superseded_by":"$P"})",
       R"({"type":"turn_outcome_v1","prompt_id":"$P","outcome":"","ended_at":"$T","superseded_by":"$P"})"},
      {R"({"type":"local_command","command":"ls","stdout":"a\n","stderr":"","shared_with_agent":true,"prompt_id":"$P"})",
       R"({"type":"local_command","command":"ls","stdout":"a\n","stderr":"","exit_code":null,"shared_with_agent":true,"prompt_id":"$P","emitted_at":"1970-01-01T00:00:00Z"})"},
      {R"({"type":"local_command","command":"x","stdout":"","stderr":"","exit_code":-1,"shared_with_agent":false,"prompt_id":"$P","emitted_at":"$T"})",
       R"({"type":"local_command","command":"x","stdout":"","stderr":"","exit_code":-1,"shared_with_agent":false,"prompt_id":"$P","emitted_at":"$T"})"},
      {R"({"type":"session_lifecycle","kind":"created","session_id":"0k3a9z-amber","emitted_at":"$T"})",
       R"({"type":"session_lifecycle","kind":"created","session_id":"0k3a9z-amber","emitted_at":"$T"})"},
      {R"({"type":"subagent_spawn_v2","handle":"h","subagent_type":"t","model":"m","selection":$S,"launch":$L,"emitted_at":"$T"})",
       R"({"type":"subagent_spawn_v2","handle":"h","subagent_type":"t","model":"m","selection":$S,"launch":$L,"emitted_at":"$T"})"},
      {R"({"type":"subagent_complete","handle":"h","outcome":{"kind":"success"},"result_summary":"ok","emitted_at":"$T"})",
       R"({"type":"subagent_complete","handle":"h","outcome":{"kind":"success"},"result_summary":"ok","emitted_at":"$T"})"},
      {R"({"type":"system_reminder","reminder":{"slug":"s","display_name":"d","body":"b","reason":{"type":"later_reason","detail":1},"emitted_at":"$T"}})",
       R"({"type":"system_reminder","reminder":{"slug":"s","display_name":"d","body":"b","reason":{"type":"later_reason"},"emitted_at":"$T"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(sub(c.input)), sub(c.expected)) << c.input;
}

TEST(Message, SettingAndAuditKindsRoundTrip) {
  const Case cases[] = {
      {R"({"type":"state_update","delta":{"type":"popd"}})",
       R"({"type":"state_update","delta":{"type":"popd"},"emitted_at":"1970-01-01T00:00:00Z"})"},
      {R"({"type":"facet_switch","from_facet":"a","to_facet":"b","prompt_id":"$P"})",
       R"({"type":"facet_switch","from_facet":"a","to_facet":"b","prompt_id":"$P","emitted_at":"1970-01-01T00:00:00Z"})"},
      {R"({"type":"model_switch","from_model":"a","from_reasoning_effort":null,"to_model":"b","emitted_at":"$T"})",
       R"({"type":"model_switch","from_model":"a","to_model":"b","emitted_at":"$T"})"},
      {R"({"type":"model_switch","from_model":"a","from_reasoning_effort":"two words","to_model":"b","to_reasoning_effort":"t","emitted_at":"$T"})",
       R"({"type":"model_switch","from_model":"a","from_reasoning_effort":"two words","to_model":"b","to_reasoning_effort":"t","emitted_at":"$T"})"},
      {R"({"type":"model_switch_v2","selection":$S,"facet_from":"plan","emitted_at":"$T"})",
       R"({"type":"model_switch_v2","selection":$S,"facet_from":"plan","emitted_at":"$T"})"},
      {R"({"type":"model_switch_v2","selection":$S,"edit_format_snapshot":{"retained_edit_formats":[]},"emitted_at":"$T"})",
       R"({"type":"model_switch_v2","selection":$S,"edit_format_snapshot":{"edit_format":null,"retained_edit_formats":[]},"emitted_at":"$T"})"},
      {R"({"type":"mcp_server_switch_v1","server_name":"s","enabled":true,"switched_at":"$T","action_seq":7,"emitted_at":"$T"})",
       R"({"type":"mcp_server_switch_v1","server_name":"s","enabled":true,"switched_at":"$T","action_seq":7})"},
      {R"({"type":"rewind_reask_disclosure_v1","rewound_to_index":4,"question_call_id":"q","correlation_id":"$P","emitted_at":"$T"})",
       R"({"type":"rewind_reask_disclosure_v1","rewound_to_index":4,"question_call_id":"q","correlation_id":"$P","emitted_at":"$T"})"},
      {R"({"type":"plugin_card_v1","plugin":"p","markdown":"# m","id":"$P","emitted_at":"$T"})",
       R"({"type":"plugin_card_v1","plugin":"p","markdown":"# m","id":"$P","emitted_at":"$T"})"},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"bash","outcome":"deny","reason":"why","user_authorization_level":"high","emitted_at":"$T"})",
       R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"bash","outcome":"deny","user_permissiveness_level":"high","explanation":"why","emitted_at":"$T"})"},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"bash","outcome":"allow","emitted_at":"$T"})",
       R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"bash","outcome":"allow","emitted_at":"$T"})"},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","risk_level":"extreme","user_permissiveness_level":null,"emitted_at":"$T"})",
       R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","emitted_at":"$T"})"},
      {R"({"type":"classifier_decision_v1","prompt_id":"$P","call_id":"c","tool_name":"t","command":"rm","outcome":"unsure","risk_level":"high","user_authorization_level":"unknown","explanation":"  two \t words ","emitted_at":"$T","subagent_handle":"h"})",
       R"({"type":"classifier_decision_v1","prompt_id":"$P","call_id":"c","tool_name":"t","command":"rm","outcome":"unsure","risk_level":"high","user_permissiveness_level":"unknown","explanation":"two words","emitted_at":"$T","subagent_handle":"h"})"},
      {R"({"type":"inference_outcome_v1","prompt_id":"$P","outcome":$O,"emitted_at":"$T"})",
       R"({"type":"inference_outcome_v1","prompt_id":"$P","outcome":$O,"emitted_at":"$T"})"},
      {R"({"type":"permission_mode_switch_v1","monitor":$M,"source":"interactive","emitted_at":"$T"})",
       R"({"type":"permission_mode_switch_v1","monitor":$M,"source":"interactive","emitted_at":"$T"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(sub(c.input)), sub(c.expected)) << c.input;
}

TEST(Message, BoundaryKindsRoundTrip) {
  const Case cases[] = {
      {R"({"type":"context_cleared","facet":"code","emitted_at":"$T"})",
       R"({"type":"context_cleared","facet":"code","plan_path":null,"emitted_at":"$T"})"},
      {R"({"type":"context_cleared","facet":"code","plan_path":"/p/plan.md","emitted_at":"$T"})",
       R"({"type":"context_cleared","facet":"code","plan_path":"/p/plan.md","emitted_at":"$T"})"},
      {R"({"type":"compaction_fencepost","compaction_id":"$P","summary":"s","reattachment":{"todos":[],"included_files":[],"referenced_paths":[],"agents_md":[]},"emitted_at":"$T"})",
       R"({"type":"compaction_fencepost","compaction_id":"$P","summary":"s","reattachment":{"todos":[],"included_files":[],"referenced_paths":[],"agents_md":[]},"emitted_at":"$T"})"},
      {R"({"type":"compaction_fencepost","compaction_projection":{},"continuation_prompt":"c","compaction_prompt":"p","compaction_id":"$P","summary":"s","reattachment":{"todos":[],"included_files":[],"referenced_paths":[],"agents_md":[]},"emitted_at":"$T"})",
       R"({"type":"compaction_fencepost","compaction_id":"$P","summary":"s","reattachment":{"todos":[],"included_files":[],"referenced_paths":[],"agents_md":[]},"emitted_at":"$T","compaction_prompt":"p","continuation_prompt":"c","compaction_projection":{"version":0,"compaction_epoch":0,"earlier_user_entries":[],"recent_turns":[],"literal_message_count":0}})"},
      {R"({"type":"native_measurement_marker_v1","marker":{"boundary_id":"$P","request_fingerprint":"f"}})",
       R"({"type":"native_measurement_marker_v1","marker":{"boundary_id":"$P","request_fingerprint":"f"}})"},
      {R"({"type":"native_measurement_observation_v1","observation":{"boundary_id":"$P","request_fingerprint":"f","input_tokens":4294967295,"suffix_baseline_tokens":0}})",
       R"({"type":"native_measurement_observation_v1","observation":{"boundary_id":"$P","request_fingerprint":"f","input_tokens":4294967295,"suffix_baseline_tokens":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(sub(c.input)), sub(c.expected)) << c.input;
}

TEST(Message, ReadErrors) {
  const std::string all_tags =
      "`session_lifecycle`, `user`, `assistant`, `tool_result`, `state_update`, `facet_switch`, `model_switch`, "
      "`model_switch_v1`, `model_switch_v2`, `model_options_changed_v1`, `permission_mode_switch_v1`, "
      "`mcp_server_switch_v1`, `rewind_reask_disclosure_v1`, `model_routing_v1`, `context_cleared`, `notification`, "
      "`reminder`, `plugin_card_v1`, `compaction_fencepost`, `native_compaction_boundary_v1`, "
      "`portable_context_transition_v1`, `native_measurement_marker_v1`, `native_measurement_observation_v1`, "
      "`tool_exposure_reminder`, `system_reminder`, `classifier_decision`, `classifier_decision_v1`, "
      "`image_reference`, `subagent_spawn`, `subagent_spawn_v1`, `subagent_spawn_v2`, `inference_outcome_v1`, "
      "`turn_outcome_v1`, `subagent_complete`, `local_command`";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"content":"x"})", "missing field `type`"},
      {R"({"type":"User","content":"x","prompt_id":"$P"})", "unknown variant `User`, expected one of " + all_tags},
      {R"({"type":"user"})", "missing field `content`"},
      {R"({"type":"user","content":"x"})", "missing field `prompt_id`"},
      {R"({"type":"user","content":"x","content":"y","prompt_id":"$P"})", "duplicate field `content`"},
      {R"({"type":"user","type":"user","content":"x","prompt_id":"$P"})", "duplicate field `type`"},
      {R"({"type":"user","content":"x","prompt_id":"$P","kind":"Human"})", "unknown variant `Human`, expected `human` or `reiterated`"},
      {R"({"type":"user","content":"x","prompt_id":"nope"})", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
      {R"({"type":"session_lifecycle","kind":"deleted","session_id":"0k3a9z-amber","emitted_at":"$T"})",
       "unknown variant `deleted`, expected `created`"},
      {R"({"type":"compaction_fencepost","compaction_id":"$P","summary":"s","reattachment":{"todos":[],"included_files":[],"referenced_paths":[],"agents_md":[]}})",
       "missing field `emitted_at`"},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","explanation":"a","reason":"b","emitted_at":"$T"})",
       "duplicate field `explanation`"},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","risk_level":2,"emitted_at":"$T"})",
       "expected a string or null for classifier level, got 2"},
      {R"({"type":"classifier_decision_v1","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","user_permissiveness_level":"low","explanation":"e","emitted_at":"$T"})",
       "missing field `risk_level`"},
      {R"({"type":"classifier_decision_v1","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","risk_level":"low","user_permissiveness_level":"low","reason":"e","emitted_at":"$T"})",
       "missing field `explanation`"},
      {R"({"type":"classifier_decision_v1","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","risk_level":"low","user_permissiveness_level":"low","explanation":" \n ","emitted_at":"$T"})",
       "classifier explanation must not be empty"},
      {R"({"type":"image_reference","path":"a","media_type":"m","data":"YWI","file_size_bytes":2,"prompt_id":"$P","emitted_at":"$T"})", "Invalid padding"},
      {R"({"type":"image_reference","path":"a","media_type":"m","data":"YWI=\n","file_size_bytes":2,"prompt_id":"$P","emitted_at":"$T"})",
       "Invalid symbol 10, offset 4."},
      {R"({"type":"image_reference","path":"a","media_type":"m","data":"YWJ=","file_size_bytes":2,"prompt_id":"$P","emitted_at":"$T"})",
       "Invalid last symbol 74, offset 2."},
      {R"({"type":"local_command","command":"x","stdout":"","stderr":"","exit_code":2147483648,"shared_with_agent":true,"prompt_id":"$P"})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"subagent_spawn_v2","handle":"h","subagent_type":"t","model":"m","selection":$S,"emitted_at":"$T"})",
       "missing field `launch`"},
      {R"({"type":"system_reminder","reminder":{"slug":"s","display_name":"d","body":"b","reason":"session_start","emitted_at":"$T"}})",
       "system reminder reason must be an object"},
      {R"({"type":"compaction_fencepost","compaction_id":"$P","summary":"s","reattachment":{"todos":[],"included_files":[],"referenced_paths":[],"agents_md":[]},"emitted_at":"$T","compaction_projection":{"literal_messages":[{"type":"bogus"}]}})",
       "unknown variant `bogus`, expected one of " + all_tags},
      {R"([1])", "invalid type: integer `1`, expected variant identifier"},
      {R"("user")", "invalid type: string \"user\", expected internally tagged enum Message"},
  };
  for (const auto& [input, expected] : cases) {
    auto v = rl::try_from_json<Message>(sub(input));
    ASSERT_FALSE(v.has_value()) << input;
    EXPECT_EQ(v.error().message, expected) << input;
  }
}

TEST(Message, ImageBytesSurviveAndTypeTagMatchesTheWire) {
  Message m{Message::ImageReference{"p", "image/png", rl::Bytes{{0, 1, 2, 250, 255}}, 5, *PromptId::parse(kP), {}}};
  std::string text = rl::to_json(m);
  EXPECT_NE(text.find("\"data\":\"AAEC+v8=\""), std::string::npos) << text;
  EXPECT_EQ(rl::from_json<Message>(text), m);
  EXPECT_EQ(m.type_tag(), "image_reference");
  EXPECT_EQ(rl::to_value(m), rl::from_json<boost::json::value>(text));
}

TEST(Message, WritingABadPlanPathFails) {
  Message m{Message::ContextCleared{"f", std::filesystem::path("/tmp/\xff.md"), {}}};
  auto text = rl::try_to_json(m);
  ASSERT_FALSE(text.has_value());
  EXPECT_STREQ(text.error().what(), "path contains invalid UTF-8 characters");
}

// ---- provider visibility -------------------------------------------------------------------

Message user(std::string text) { return {Message::User{std::move(text), *PromptId::parse(kP), {}, {}}}; }
Message cleared() { return {Message::ContextCleared{"f", std::nullopt, {}}}; }
Message fence() { return {Message::CompactionFencepost{}}; }
Message marker() { return {Message::NativeMeasurementMarkerV1{}}; }

TEST(Message, ProviderVisibleStartsAtLatestBoundary) {
  struct Row {
    std::vector<Message> log;
    std::size_t start;
  };
  const Row rows[] = {
      {{}, 0},
      {{user("a"), user("b")}, 0},
      {{user("a"), cleared()}, 2},
      {{user("a"), fence()}, 1},
      {{user("a"), cleared(), user("b"), fence(), user("c")}, 3},
      {{user("a"), fence(), user("b"), cleared(), user("c"), marker()}, 4},
      {{cleared(), user("b"), {Message::PortableContextTransitionV1{}}, user("c")}, 2},
  };
  for (const auto& r : rows) EXPECT_EQ(provider_visible_start(r.log), r.start);
}

TEST(Message, EntriesSentToProviders) {
  EXPECT_TRUE(is_sent_to_provider(user("hi")));
  EXPECT_FALSE(is_sent_to_provider(user(" \n\t")));
  EXPECT_FALSE(is_sent_to_provider(cleared()));
  EXPECT_TRUE(is_sent_to_provider(fence()));
  EXPECT_FALSE(is_sent_to_provider(marker()));
  Message shared{Message::LocalCommand{"ls", "", "", 0, true, {}, {}}};
  Message solo{Message::LocalCommand{"ls", "", "", 0, false, {}, {}}};
  EXPECT_TRUE(is_sent_to_provider(shared));
  EXPECT_FALSE(is_sent_to_provider(solo));
  EXPECT_TRUE(is_sent_to_provider({Message::ToolExposureReminder{"t", {}}}));
  EXPECT_FALSE(is_sent_to_provider({Message::ClassifierDecision{}}));
  EXPECT_EQ(kind_visibility({Message::PortableContextTransitionV1{}}).visibility, ProviderVisibility::projected);
}

// ---- schema ----------------------------------------------------------------------------------

TEST(Message, OpenApiComponent) {
  const rl::TypeOps* roots[] = {&rl::ops_of<Message>()};
  auto schemas = rl::openapi_components(roots).as_object().at("schemas").as_object();
  const auto& alts = schemas.at("Message").at("oneOf").as_array();
  ASSERT_EQ(alts.size(), 34u);
  EXPECT_FALSE(schemas.at("Message").as_object().contains("description"));
  EXPECT_EQ(rl::schema_text(alts[1], false),
            R"({"type":"object","required":["content","prompt_id","type"],"properties":{"content":{"type":"string"},)"
            R"("emitted_at":{"type":"string","format":"date-time"},"kind":{"$ref":"#/components/schemas/MessageUserKind"},)"
            R"("prompt_id":{"$ref":"#/components/schemas/PromptId"},"type":{"type":"string","enum":["user"]}}})");
  EXPECT_EQ(rl::schema_text(alts[33].at("properties").at("exit_code"), false),
            R"({"type":["integer","null"],"format":"int32"})");
  EXPECT_EQ(rl::schema_text(alts[12].at("properties").at("rewound_to_index"), false), R"({"type":"integer","minimum":0})");
  for (const char* name : {"SessionLifecycleKind", "SessionId", "PromptId", "MessageUserKind", "ContentBlock",
                           "ThinkingRunDuration", "ToolResult", "StateDelta", "ReasoningEffort",
                           "ResolvedSelectionSnapshotV1", "ModelSwitchEditFormatSnapshotV1", "ModelOptionMutation",
                           "PermissionMonitor", "PendingTurnInputId", "SelectionRoutingSnapshotV1", "Notification",
                           "NotificationId", "CompactionId", "ReattachmentState", "CompactionProjection",
                           "NativeCompactionBoundaryV1", "PortableContextTransitionV1", "NativeMeasurementMarkerV1",
                           "NativeMeasurementObservationV1", "SystemReminder", "ClassifierOutcome", "ClassifierRiskLevel",
                           "ClassifierPermissivenessLevel", "ClassifierExplanation", "SubagentLaunchContextV1",
                           "InferenceOutcomeV1", "TurnOutcome", "SubagentOutcome"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  EXPECT_EQ(rl::schema_text(schemas.at("TurnOutcome"), false),
            R"({"type":"string","description":"How a main-session turn ended. Known values (open set; other strings are forward-compatible): completed, cancelled, errored."})");
}

}  // namespace
}  // namespace ow::core
