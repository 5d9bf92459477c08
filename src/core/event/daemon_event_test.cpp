#include "core/event/daemon_event.hpp"
#include "core/event/event_test_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

using event_test::kind_rows;
using event_test::kP;
using event_test::kQ;
using event_test::subst;

std::string dom_text(const boost::json::value& v) { return rl::schema_text(v, false); }


TEST(DaemonEvent, EveryKindWritesReadsAndRoundTripsExactly) {
  std::set<std::string_view> covered;
  for (const auto& row : kind_rows()) {
    const std::string text = subst(row.json);
    SCOPED_TRACE(text);
    auto event = rl::try_from_json<DaemonEvent>(text);
    ASSERT_TRUE(event) << event.error().display();
    EXPECT_EQ(event->type_name(), row.type);
    EXPECT_EQ(rl::to_json(*event), text);
    const boost::json::value dom = rl::to_value(*event);
    EXPECT_EQ(dom_text(dom), text);
    auto again = rl::try_from_value<DaemonEvent>(dom);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, *event);
    covered.insert(row.type);
  }
  EXPECT_EQ(covered.size(), DaemonEvent::kKindCount);
  EXPECT_EQ(daemon_event_type_names().size(), DaemonEvent::kKindCount);
}

TEST(DaemonEvent, BuiltValuesWriteTheirMembersInOrder) {
  const auto p = *PromptId::parse(kP);
  struct Row {
    DaemonEvent event;
    std::string json;
  };
  ToolExposureReason relocked{ToolExposureReason::SessionEditFormatRelocked{"search_replace", "hashline"}};
  std::vector<Row> rows = {
      {DaemonEvent::ReloadQueued{}, R"({"type":"reload_queued"})"},
      {DaemonEvent::Heartbeat{{1735787045, 0}, {}}, R"({"type":"heartbeat","timestamp":"2025-01-02T03:04:05Z"})"},
      {DaemonEvent::SessionTitleChanged{"t", TitleChangeSource::inferred, false, {}},
       R"({"type":"session_title_changed","title":"t","source":"inferred","title_applied":false})"},
      {DaemonEvent::CompactionStarted{CompactionId{}, CompactionReason::manual, {}, false, false},
       R"({"type":"compaction_started","compaction_id":"00000000-0000-0000-0000-000000000000","reason":"manual","provider_fired":false,"estimate_fired":false})"},
      {DaemonEvent::ToolCall{p, "c", "n", boost::json::value(nullptr), std::nullopt, std::nullopt},
       subst(R"({"type":"tool_call","prompt_id":"$P","call_id":"c","name":"n"})")},
      {DaemonEvent::ServiceStateChanged{"web", ServiceState{ServiceState::Stopped{}}, std::nullopt, 0, std::nullopt},
       R"({"type":"service_state_changed","service_name":"web","state":{"type":"stopped"},"restarts":0})"},
      {DaemonEvent::CacheWarmResultV1{"m", CacheWarmOutcomeV1::unknown, 1, {}, 0u, {}, {}, {}, {}},
       R"({"type":"cache_warm_result_v1","model":"m","outcome":"unknown","duration_ms":1,"cached_tokens":0})"},
      {DaemonEvent::ToolExposureChanged{relocked, ToolLoading::NoTools, 0, 0, 0, {}},
       R"({"type":"tool_exposure_changed","reason":{"type":"session_edit_format_relocked","from":"search_replace","to":"hashline"},"provider_capability_mode":"no_tools","revealed_count":0,"exposed_count":0,"catalog_count":0})"},
  };
  for (const auto& row : rows) EXPECT_EQ(rl::to_json(row.event), row.json);
}

struct ReadRow {
  std::string input;
  std::string expected;   // the written form, or the error text (position stripped)
  bool ok = true;
};

std::string without_position(std::string s) {
  if (auto at = s.find(" at line "); at != std::string::npos) s.erase(at);
  return s;
}

void check_reads(const std::vector<ReadRow>& rows) {
  for (const auto& row : rows) {
    const std::string input = subst(row.input);
    SCOPED_TRACE(input);
    auto event = rl::try_from_json<DaemonEvent>(input);
    if (row.ok) {
      ASSERT_TRUE(event) << event.error().display();
      EXPECT_EQ(rl::to_json(*event), subst(row.expected));
    } else {
      ASSERT_FALSE(event) << rl::to_json(*event);
      EXPECT_EQ(without_position(event.error().display()), subst(row.expected));
    }
  }
}

std::string unknown_kind_text(std::string_view tag) {
  std::string s = "unknown variant `" + std::string(tag) + "`, expected one of ";
  bool first = true;
  for (auto name : daemon_event_type_names()) {
    if (name == "plugin_registered") {
      s += ", `extension_registered`";
    }
    s += first ? "" : ", ";
    s += "`" + std::string(name) + "`";
    first = false;
  }
  return s;
}

TEST(DaemonEvent, ReadingFollowsTheEnumerationRules) {
  check_reads({
      {R"({"foo":1,"type":"reload_queued"})", R"({"type":"reload_queued"})"},
      {R"({"missed":3,"type":"stream_discontinuity"})", R"({"type":"stream_discontinuity","missed":3})"},
      {R"({"type":"extension_registered","name":"demo"})",
       R"({"type":"plugin_registered","name":"demo","version":"","package_digest":"","tool_count":0,"hook_count":0})"},
      {R"({"type":"heartbeat","timestamp":"2025-01-02T05:04:05+02:00","subagent_handle":null})",
       R"({"type":"heartbeat","timestamp":"2025-01-02T03:04:05Z"})"},
      // A known plugin event is read into its record and written back in the record's member order.
      {R"({"type":"plugin_event","plugin_event":{"version":"v1","type":"surface_event","plugin_name":"demo","surface_id":"panel","generation":"01890a5d-ac96-774b-bcce-b302099a8057","revision":"7","source":{"type":"plugin_http","path":"/ui"}}})",
       R"({"type":"plugin_event","plugin_event":{"type":"surface_event","plugin_name":"demo","surface_id":"panel","generation":"01890a5d-ac96-774b-bcce-b302099a8057","revision":"7","source":{"type":"plugin_http","path":"/ui"},"version":"v1"}})"},
      {R"({"type":"session_idle","prompt_id":"$P","subagent_handle":"h"})",
       R"({"type":"session_idle","prompt_id":"$P"})"},
      {R"({"type":"turn_outcome_v1","prompt_id":"$P","outcome":"errored","ended_at":"2025-01-02T03:04:05Z","subagent_handle":"h"})",
       R"({"type":"turn_outcome_v1","prompt_id":"$P","outcome":"errored","ended_at":"2025-01-02T03:04:05Z"})"},
      {R"({"type":"message_complete","prompt_id":"$P","cache_miss_alert":null})",
       R"({"type":"message_complete","prompt_id":"$P"})"},
      {R"({"type":"tool_call","prompt_id":"$P","call_id":"c","name":"n","input":null})",
       R"({"type":"tool_call","prompt_id":"$P","call_id":"c","name":"n"})"},
      {R"({"type":"agent_block_violation","prompt_id":null,"path":"p","tool_name":"t"})",
       R"({"type":"agent_block_violation","path":"p","tool_name":"t"})"},
      {R"({"type":"pending_turn_input_discarded","item_ids":[],"queue_revision":1,"reason":"r","reason_code":null})",
       R"({"type":"pending_turn_input_discarded","item_ids":[],"queue_revision":1,"reason":"r"})"},
      {R"({"type":"tool_exposure_changed","reason":{"type":"model_changed","from":"a"},"provider_capability_mode":"eager","revealed_count":0,"exposed_count":1})",
       R"({"type":"tool_exposure_changed","reason":{"type":"model_changed"},"provider_capability_mode":"eager","revealed_count":0,"exposed_count":1,"catalog_count":0})"},
      {R"({"type":"model_switch","from_model":"a","to_model":"b"})",
       R"({"type":"model_switch","from_model":"a","to_model":"b","recommend_autonomous_mode":false})"},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","risk_level":"extreme","user_authorization_level":"high","reason":"fine"})",
       R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","user_permissiveness_level":"high","explanation":"fine"})"},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","risk_level":null})",
       R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow"})"},
      {R"({"type":"interrogative_withdrawn","interrogative_id":"$Q","reason":"turn_cancelled","prompt_id":"$P"})",
       R"({"type":"interrogative_withdrawn","interrogative_id":"$Q","reason":"turn_cancelled"})"},
      {R"({"type":"cache_warm_result_v1","model":"m","outcome":"exploded","duration_ms":1})",
       R"({"type":"cache_warm_result_v1","model":"m","outcome":"unknown","duration_ms":1})"},
      {R"({"type":"cache_warming_paused_v1","model":"m","reason":"unknown","refreshes_completed":0})",
       R"({"type":"cache_warming_paused_v1","model":"m","reason":"unknown","refreshes_completed":0})"},
      {R"({"type":"subagent_completed","handle":"a","outcome":{"kind":"exploded","message":null},"result_summary":"r","subagent_handle":"x"})",
       R"({"type":"subagent_completed","handle":"a","outcome":{"kind":"unknown"},"result_summary":"r"})"},
      {R"({"type":"service_state_changed","service_name":"s","state":{"attempt":1,"type":"running"}})",
       R"({"type":"service_state_changed","service_name":"s","state":{"type":"running"},"restarts":0})"},
      {R"({"type":"compaction_failed","compaction_id":"$Q","reason":{"type":"no_model_fits","detail":"x"}})",
       R"({"type":"compaction_failed","compaction_id":"$Q","reason":{"type":"no_model_fits"}})"},
      {R"({"type":"compaction_failed","compaction_id":"$Q","reason":{"type":2,"retry_after_seconds":null},"method":null})",
       R"({"type":"compaction_failed","compaction_id":"$Q","reason":{"type":"rate_limited"}})"},
      {R"({"type":"model_error","prompt_id":"$P","error":{"type":"brand_new","message":"m","extra":1}})",
       R"({"type":"model_error","prompt_id":"$P","error":{"type":"other","code":"brand_new","message":"m"}})"},
      {R"({"type":"plugin_health_changed","health":{"plugin_name":"demo","state":"healthy","queue_depth":0,"dropped_count":0,"last_error":null},"subagent_handle":"h"})",
       R"({"type":"plugin_health_changed","health":{"plugin_name":"demo","state":"healthy","queue_depth":0,"dropped_count":0}})"},
      {R"({"type":"compaction_started","compaction_id":"$Q","reason":{"manual":null}})",
       R"({"type":"compaction_started","compaction_id":"$Q","reason":"manual"})"},
      {R"({"type":"notification_autodrain_switch","enabled":false,"subagent_handle":"h"})",
       R"({"type":"notification_autodrain_switch","enabled":false})"},
  });
}

TEST(DaemonEvent, ReadErrorsUseTheReadersTexts) {
  check_reads({
      {R"({"type":"Heartbeat"})", unknown_kind_text("Heartbeat"), false},
      {R"({"type":"heartbeat","type":"heartbeat"})", "duplicate field `type`", false},
      {R"({})", "missing field `type`", false},
      {R"("heartbeat")", "invalid type: string \"heartbeat\", expected internally tagged enum DaemonEvent", false},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier", false},
      {R"({"type":"content_block_stop","prompt_id":"$P"})", "missing field `block_index`", false},
      {R"({"type":"content_block_stop","prompt_id":"$P","block_index":4294967296})",
       "invalid value: integer `4294967296`, expected u32", false},
      {R"({"type":"content_block_stop","prompt_id":"$P","block_index":-1})",
       "invalid value: integer `-1`, expected u32", false},
      {R"({"type":"content_block_stop","prompt_id":"$P","block_index":1.5})",
       "invalid type: floating point `1.5`, expected u32", false},
      {R"({"type":"message_complete","prompt_id":"$P","cache_miss_alert":{}})", "missing field `occupancy_tokens`",
       false},
      {R"({"type":"content_block_delta","prompt_id":"$P","block_index":1,"delta":{"text":"x"}})",
       "missing field `type`", false},
      {R"({"type":"turn_cancelled","prompt_id":"$P","reason":"timeout"})",
       "unknown variant `timeout`, expected one of `user_cancelled`, `shutdown`, `hook_blocked`", false},
      {R"({"type":"model_error","prompt_id":"$P","error":{"message":"m"}})",
       "provider error has no string type discriminator", false},
      {R"({"type":"pending_turn_input_queued","item_id":"$Q","admission_prompt_id":"$P","queue_revision":1})",
       "missing field `content`", false},
      {R"({"type":"pending_turn_input_drained","item_ids":[],"final_prompt_id":"$P","queue_revision":1,"content":"","raw_history_index":0})",
       "missing field `admission_prompt_ids`", false},
      {R"({"type":"pending_turn_input_dequeued","item_id":"$Q","item_id":"$Q","queue_revision":1})",
       "duplicate field `item_id`", false},
      {R"({"type":"goal_control_failed","goal_id":"g","error":"e"})", "missing field `kind`", false},
      {R"({"type":"goal_control_failed","kind":1,"goal_id":"g","error":"e"})",
       "invalid type: integer `1`, expected a string", false},
      {R"({"type":"goal_resume_queued","goal_id":"g"})", "missing field `lifecycle`", false},
      {R"({"type":"job_cancelled"})", "missing field `job_id`", false},
      {R"({"type":"job_completed","job_id":"j","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32", false},
      {R"({"type":"tool_result","prompt_id":"$P","is_error":"no"})", "invalid type: string \"no\", expected a boolean",
       false},
      {R"({"type":"tool_exposure_changed","reason":"compaction_reset","provider_capability_mode":"eager","revealed_count":0,"exposed_count":0})",
       "invalid type: string \"compaction_reset\", expected internally tagged enum ToolExposureReason", false},
      {R"({"type":"tool_exposure_changed","reason":{"type":"session_edit_format_relocked","from":"a"},"provider_capability_mode":"eager","revealed_count":0,"exposed_count":0})",
       "missing field `to`", false},
      {R"({"type":"tool_exposure_changed","reason":{"type":"x"},"provider_capability_mode":"eager","revealed_count":0,"exposed_count":0})",
       "unknown variant `x`, expected one of `model_changed`, `facet_changed`, `reload_affected_tool_loading`, "
       "`compaction_reset`, `eager_fallback_activated`, `session_edit_format_relocked`",
       false},
      {R"({"type":"tool_exposure_changed","reason":{"type":"model_changed"},"provider_capability_mode":"eager","revealed_count":0,"exposed_count":0,"catalog_count":null})",
       "invalid type: null, expected u32", false},
      {R"({"type":"tool_reveal","prompt_id":"$P","source":{"type":"tool_search"}})", "missing field `tool_names`",
       false},
      {R"({"type":"session_state_changed"})", "missing field `domains`", false},
      {R"({"type":"session_title_changed","title":"t","source":"Operator"})",
       "unknown variant `Operator`, expected one of `operator`, `inferred`, `fallback`", false},
      {R"({"type":"model_switch","from_model":"a","to_model":"b","recommend_autonomous_mode":null})",
       "invalid type: null, expected a boolean", false},
      {R"({"type":"model_options_changed","action":{"type":"remove","key":"k"}})", "missing field `selection`", false},
      {R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"q","interrogative_type":"Permission"})",
       "unknown variant `Permission`, expected one of `permission`, `confirmation`, `clarification`, `capability`, "
       "`plan_handoff`, `goal_proposal`",
       false},
      {R"({"type":"interrogative_withdrawn","interrogative_id":"$Q","reason":3})",
       "invalid type: integer `3`, expected a string", false},
      {R"({"type":"interrogative_withdrawn","interrogative_id":"$Q"})", "missing field `reason`", false},
      {R"({"type":"ask_user_question","prompt_id":"$P","interrogative_id":"$Q"})", "missing field `payload`", false},
      {R"({"type":"hook_fired","event_type":"e","hook_name":"h","outcome":"allow"})",
       "unknown variant `allow`, expected one of `allowed`, `blocked`, `suppressed`, `error`", false},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","risk_level":3})",
       "expected a string or null for classifier level, got 3", false},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","user_permissiveness_level":"low","user_authorization_level":"low"})",
       "duplicate field `user_permissiveness_level`", false},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"allow","explanation":"a","reason":"b"})",
       "duplicate field `explanation`", false},
      {R"({"type":"compaction_started","compaction_id":"$Q","reason":"Threshold"})",
       "unknown variant `Threshold`, expected one of `threshold`, `manual`, `capacity_rejection`, `agent_requested`, "
       "`model_switch`",
       false},
      {R"({"type":"compaction_complete","compaction_id":"$Q","summary_length":0,"preserved_files_count":0})",
       "missing field `todos_count`", false},
      {R"({"type":"compaction_retry","compaction_id":"$Q","attempt":4294967296,"max_attempts":1,"reason":{"type":"empty_summary"}})",
       "invalid value: integer `4294967296`, expected u32", false},
      {R"({"type":"compaction_failed","compaction_id":"$Q","reason":{"type":9}})",
       "invalid value: integer `9`, expected variant index 0 <= i < 5", false},
      {R"({"type":"compaction_failed","compaction_id":"$Q","reason":{"detail":"d"}})", "missing field `type`", false},
      {R"({"type":"compaction_failed","compaction_id":"$Q","reason":{"type":"provider_error"}})",
       "missing field `detail`", false},
      {R"({"type":"compaction_failed","compaction_id":"$Q","reason":"no_model_fits"})",
       "invalid type: string \"no_model_fits\", expected internally tagged enum FailureReason", false},
      {R"({"type":"notification_autodrain_switch","enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean", false},
      {R"({"type":"notifications_drained","count":-1})", "invalid value: integer `-1`, expected u32", false},
      {R"({"type":"subagent_messaged","handle":"a","message_preview":"m"})", "missing field `emitted_at`", false},
      {R"({"type":"mcp_server_connected","server_name":"s","transport":"sse","tool_count":0,"resource_count":0})",
       "unknown variant `sse`, expected `stdio` or `http`", false},
      {R"({"type":"mcp_server_reconnecting","server_name":"s","transport":"http","attempt":4294967296,"next_retry_in_ms":1})",
       "invalid value: integer `4294967296`, expected u32", false},
      {R"({"type":"service_state_changed","service_name":"s","state":{"type":"paused"}})",
       "unknown variant `paused`, expected one of `running`, `restarting`, `stopped`, `failed`", false},
      {R"({"type":"service_state_changed","service_name":"s","state":{}})", "missing field `type`", false},
      {R"({"type":"service_state_changed","service_name":"s","state":{"type":"restarting","attempt":256,"max":1}})",
       "invalid value: integer `256`, expected u8", false},
      {R"({"type":"cache_warming_paused_v1","model":"m","reason":"cache_miss"})",
       "missing field `refreshes_completed`", false},
      {R"({"type":"cache_warming_paused_v1","model":"m","reason":"cache_miss","refreshes_completed":4294967296})",
       "invalid value: integer `4294967296`, expected u32", false},
      {R"({"type":"plugin_registered","version":"1"})", "missing field `name`", false},
      {R"({"type":"plugin_card_emitted","plugin":"p","markdown":"m","id":"$Q","emitted_at":"2025-01-02T03:04:05Z"})",
       "missing field `durable`", false},
      {R"({"type":"plugin_load_failed","stage":1,"reason":"r"})", "invalid type: integer `1`, expected a string",
       false},
      {R"({"type":"plugin_health_changed","health":{"plugin_name":"Demo","state":"healthy","queue_depth":0,"dropped_count":0}})",
       "plugin name must start with a lowercase letter", false},
      {R"({"type":"plugin_health_changed","health":{"plugin_name":"demo","state":1,"queue_depth":0,"dropped_count":0}})",
       "invalid type: integer `1`, expected a string", false},
      {R"({"type":"plugin_event","plugin_event":[1]})", "missing field `version`", false},
      {R"({"type":"plugin_event","plugin_event":{"type":"x"}})", "missing field `version`", false},
      {R"({"type":"plugin_event","plugin_event":{"version":"v1","type":"surface_event","plugin_name":"demo","surface_id":"panel","generation":"01890a5d-ac96-774b-bcce-b302099a8057","revision":"1","source":{"type":"plugin_http","path":"/a/../b"}}})",
       "surface source path is not a safe plugin-local HTTP path", false},
      {R"({"type":"heartbeat","timestamp":"yesterday"})", "input contains invalid characters", false},
  });
}

TEST(DaemonEvent, PluginEventOverTheBoundedSizeFailsToRead) {
  std::string big(16384, 'x');
  auto event = rl::try_from_json<DaemonEvent>(R"({"type":"plugin_event","plugin_event":{"version":"v1","type":"t","pad":")" +
                                              big + R"("}})");
  ASSERT_FALSE(event);
  EXPECT_EQ(without_position(event.error().display()), "plugin event exceeds bounded receive size");
}

TEST(DaemonEvent, ArrayFormFollowsTheDeclarationOrder) {
  check_reads({
      {R"(["session_idle","$P"])", R"({"type":"session_idle","prompt_id":"$P"})"},
      {R"(["session_idle"])", "invalid length 0, expected struct variant DaemonEvent::SessionIdle with 1 element",
       false},
      {R"([])", "missing field `type`", false},
      {R"(["heartbeat","2025-01-02T03:04:05Z"])", R"({"type":"heartbeat","timestamp":"2025-01-02T03:04:05Z"})"},
      {R"(["goal_driver_update","cleared"])", R"({"type":"goal_driver_update","transition":"cleared"})"},
      {R"(["goal_control_failed","clear","g"])",
       "invalid length 2, expected struct variant DaemonEvent::GoalControlFailed with 3 elements", false},
      {R"(["pending_turn_input_dequeued","$Q"])",
       "invalid length 1, expected struct variant DaemonEvent::PendingTurnInputDequeued with 3 elements", false},
      {R"(["reload_completed"])", "invalid length 0, expected struct variant DaemonEvent::ReloadCompleted with 1 element",
       false},
  });
  // Too many elements: the exact text differs by input path, both name the element count.
  auto extra = rl::try_from_value<DaemonEvent>(boost::json::parse(R"(["stream_discontinuity",1,null,3])"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().display(), "invalid length 3, expected 2 elements in sequence");
}

TEST(DaemonEvent, StampingFillsOnlyAbsentHandlesOfStampedKinds) {
  const auto p = *PromptId::parse(kP);
  DaemonEvent heartbeat = DaemonEvent::Heartbeat{{1, 0}, {}};
  heartbeat.stamp_subagent_scope("h");
  EXPECT_EQ(heartbeat.get_if<DaemonEvent::Heartbeat>()->subagent_handle, "h");
  heartbeat.stamp_subagent_scope("other");
  EXPECT_EQ(heartbeat.get_if<DaemonEvent::Heartbeat>()->subagent_handle, "h");

  DaemonEvent interrogative = DaemonEvent::Interrogative{};
  interrogative.stamp_subagent_scope("h");
  EXPECT_EQ(interrogative.get_if<DaemonEvent::Interrogative>()->subagent_handle, "h");

  DaemonEvent paused = DaemonEvent::CacheWarmingPausedV1{"m", {}, CacheWarmingPauseReasonV1::cache_miss, 1};
  paused.stamp_subagent_scope("h");
  EXPECT_EQ(rl::to_json(paused),
            R"({"type":"cache_warming_paused_v1","model":"m","subagent_handle":"h","reason":"cache_miss","refreshes_completed":1})");

  for (DaemonEvent unchanged : {DaemonEvent{DaemonEvent::SubagentCompactionNotice{}},
                                DaemonEvent{DaemonEvent::SessionIdle{p}},
                                DaemonEvent{DaemonEvent::SessionStateChanged{}},
                                DaemonEvent{DaemonEvent::TurnOutcomeV1{}},
                                DaemonEvent{DaemonEvent::PluginEvent{}},
                                DaemonEvent{DaemonEvent::NotificationAutodrainSwitch{}}}) {
    DaemonEvent before = unchanged;
    unchanged.stamp_subagent_scope("h");
    EXPECT_EQ(unchanged, before) << unchanged.type_name();
  }
}

// Every kind in declaration order, and whether stamping fills its `subagent_handle`. Left alone:
// subagent_compaction_notice (its producer names the sub-agent) and the kinds without the member.
struct StampRow {
  std::string_view type;
  bool stamped;
};
constexpr StampRow kStamping[] = {
    {"plugin_event", false}, {"heartbeat", true}, {"content_block_start", true}, {"content_block_delta", true},
    {"content_block_stop", true}, {"message_start", true}, {"message_complete", true},
    {"turn_outcome_v1", false}, {"session_idle", false}, {"pending_turn_input_queued", true},
    {"pending_turn_input_dequeued", true}, {"pending_turn_input_drained", true}, {"reload_queued", false},
    {"goal_resume_queued", false}, {"goal_clear_queued", false}, {"goal_control_failed", false},
    {"reload_completed", false}, {"pending_turn_input_discarded", true}, {"turn_cancelled", true},
    {"model_error", true}, {"harness_error", true}, {"stream_discontinuity", true}, {"tool_call", true},
    {"tool_result", true}, {"job_promoted", true}, {"job_completed", true}, {"job_expiring", true},
    {"job_cancelled", true}, {"job_updated", true}, {"session_rewound", true}, {"session_state_changed", false},
    {"daemon_catalog_changed", false}, {"session_title_changed", true}, {"facet_switch", true},
    {"context_cleared", true}, {"model_switch", true}, {"model_options_changed", true},
    {"permission_monitor_switch", true}, {"interrogative", true}, {"ask_user_question", true},
    {"hook_fired", true}, {"context_loaded", true}, {"compaction_started", true}, {"compaction_complete", true},
    {"compaction_cancelled", true}, {"compaction_failed", true}, {"compaction_retry", true},
    {"subagent_compaction_notice", false}, {"notification_queued", true}, {"notifications_drained", true},
    {"notification_autodrain_switch", false}, {"system_reminder", true}, {"tool_reveal", true},
    {"tool_exposure_changed", true}, {"goal_driver_update", true}, {"classifier_decision", true},
    {"permission_classifier_failed", true}, {"plugin_registered", true}, {"plugin_load_failed", false},
    {"subagent_started", false}, {"subagent_completed", false}, {"subagent_model_failover", false},
    {"subagent_messaged", false}, {"mcp_server_connected", false}, {"mcp_server_disconnected", false},
    {"mcp_server_reconnecting", false}, {"mcp_server_disabled", false}, {"mcp_server_catalog_shrank", false},
    {"image_reference_resolved", true}, {"retry_wait", true}, {"provider_cooldown_wait", true},
    {"agent_block_violation", true}, {"interrogative_withdrawn", true}, {"cache_warm_result_v1", true},
    {"cache_warming_paused_v1", true}, {"service_state_changed", false}, {"plugin_card_emitted", false},
    {"plugin_health_changed", false},
};

TEST(DaemonEvent, StampingFillsExactlyTheListedKinds) {
  ASSERT_EQ(std::size(kStamping), DaemonEvent::kKindCount);
  EXPECT_EQ(std::ranges::count_if(kStamping, &StampRow::stamped), 53);
  std::map<std::string_view, bool> stamped;
  for (std::size_t i = 0; i < DaemonEvent::kKindCount; ++i) {
    EXPECT_EQ(kStamping[i].type, daemon_event_type_names()[i]);
    stamped.emplace(kStamping[i].type, kStamping[i].stamped);
  }
  std::set<std::string_view> seen;
  for (const auto& row : kind_rows()) {
    if (!seen.insert(row.type).second) continue;
    boost::json::value unscoped = boost::json::parse(subst(row.json));
    unscoped.as_object().erase("subagent_handle");
    auto event = rl::from_value<DaemonEvent>(unscoped);
    event.stamp_subagent_scope("zz");
    // Nothing but the handle may change (a sibling member such as source_subagent_handle stays).
    boost::json::value expected = unscoped;
    if (stamped.at(row.type)) expected.as_object()["subagent_handle"] = "zz";
    EXPECT_EQ(rl::to_value(event), expected) << row.type;
  }
  EXPECT_EQ(seen.size(), DaemonEvent::kKindCount);
}

TEST(DaemonEvent, SizesStaySmall) {
  // Large, rare kinds are boxed; the enumeration is as large as its largest inline kind.
  std::printf("sizeof(DaemonEvent) = %zu\n", sizeof(DaemonEvent));
  EXPECT_LE(sizeof(DaemonEvent), 144u);
}

}  // namespace
}  // namespace ow::core
