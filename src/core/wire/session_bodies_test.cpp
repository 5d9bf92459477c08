#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "core/wire/feedback_bodies.hpp"
#include "core/wire/goal_bodies.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/session_history_item.hpp"
#include "core/wire/session_history_item_ops.hpp"
#include "core/wire/tui_attachment.hpp"
#include "core/wire/wire_test_support.hpp"

namespace ow::core {

// A small known item for the history element codec: tagged, with the meta flattened in.
struct SampleKnownItem {
  struct Note {
    std::string text;
    HistoryItemMeta meta;
    friend bool operator==(const Note&, const Note&) = default;
  };
  std::variant<Note> v;
  friend bool operator==(const SampleKnownItem&, const SampleKnownItem&) = default;
};
OW_RL_DECLARE(SampleKnownItem);
OW_RL_DEFINE(SampleKnownItem,
  tagged_union<&SampleKnownItem::v>("SampleKnownItem",
    alt<0>("note", "Note",
      field<&SampleKnownItem::Note::meta>("meta", flatten),
      field<&SampleKnownItem::Note::text>("text"))))
OW_WIRE_DEFINE_SESSION_HISTORY_ITEM(SampleKnownItem)

namespace {

using wire_test::Row;
using wire_test::rt;

const std::string kLease = "0191e4a8-0000-7000-8000-00000000000c";

std::string base64_error(std::string_view text) { return base::base64_decode(text).error().message; }

TEST(TuiAttachment, ReadWriteAndConflict) {
  const std::string snap = R"({"active_pid":42,"last_seen_at":"2026-01-02T03:04:05Z","expires_at":"2026-01-02T03:09:05Z"})";
  const std::vector<Row> rows = {
      {"claim minimal", rt<TuiAttachClaimRequest>(), R"({"pid":7,"process_start_token":null,"terminal_label":null})",
       R"({"pid":7})"},
      {"claim full", rt<TuiAttachClaimRequest>(), R"({"terminal_label":"kitty","process_start_token":9,"pid":7})",
       R"({"pid":7,"process_start_token":9,"terminal_label":"kitty"})"},
      {"claim no pid", rt<TuiAttachClaimRequest>(), "{}", "error: missing field `pid`"},
      {"heartbeat", rt<TuiAttachHeartbeatRequest>(), R"({"pid":7,"lease_id":")" + kLease + R"("})",
       R"({"lease_id":")" + kLease + R"(","pid":7})"},
      {"heartbeat no lease", rt<TuiAttachHeartbeatRequest>(), R"({"pid":7})", "error: missing field `lease_id`"},
      {"snapshot none", rt<TuiAttachmentSnapshotResponse>(), R"({"active":null})", "{}"},
      {"snapshot some", rt<TuiAttachmentSnapshotResponse>(), R"({"active":)" + snap + "}", R"({"active":)" + snap + "}"},
      {"claim response", rt<TuiAttachClaimResponse>(),
       R"({"lease_id":")" + kLease + R"(","heartbeat_interval_seconds":20,"expires_after_seconds":300,"expires_at":"2026-01-02T03:09:05Z"})",
       R"({"lease_id":")" + kLease + R"(","heartbeat_interval_seconds":20,"expires_after_seconds":300,"expires_at":"2026-01-02T03:09:05Z"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  auto active = rl::from_json<TuiAttachmentSnapshot>(snap);
  EXPECT_EQ(TuiAttachmentConflictResponse::for_lease(active).message,
            "an interactive TUI is already attached to this daemon (pid 42)");
  active.active_terminal_label = "WezTerm 2024";
  const auto conflict = TuiAttachmentConflictResponse::for_lease(active);
  EXPECT_EQ(conflict.message, "an interactive TUI is already attached to this daemon from WezTerm 2024 (pid 42)");
  EXPECT_EQ(rl::to_json(conflict).find(R"("code")"), std::string::npos);
  EXPECT_EQ(TuiAttachClaimResponse{}.heartbeat_interval_seconds, 20u);
  EXPECT_EQ(TuiAttachClaimResponse{}.expires_after_seconds, 300u);
  EXPECT_EQ(wire_test::openapi_of<TuiAttachmentSnapshotResponse>(),
            R"({"type":"object","description":"Body of `GET /tui-attachment`.","properties":{"active":{"oneOf":[{"type":"null"},)"
            R"({"$ref":"#/components/schemas/TuiAttachmentSnapshot"}]}}})");
  const std::string claim = wire_test::openapi_of<TuiAttachClaimResponse>();
  EXPECT_NE(claim.find(R"("lease_id":{"$ref":"#/components/schemas/TuiAttachmentLeaseId"})"), std::string::npos) << claim;
  EXPECT_NE(claim.find(R"("expires_at":{"type":"string","format":"date-time"})"), std::string::npos) << claim;
}

TEST(GoalBodies, ReadWrite) {
  const std::string goal =
      R"({"id":"g1","lifecycle":"active","summary":"s","file":{"path":"p","display_path":"d"},)"
      R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z","activated_at":"2026-01-02T03:04:05Z",)"
      R"("source":"user","continuation_count":0,"agent_resume_count":0})";
  auto parsed = rl::try_from_json<CurrentGoal>(goal);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const std::string goal_out = rl::to_json(*parsed);
  const std::vector<Row> rows = {
      {"set request", rt<GoalSetRequest>(), R"({"summary":"do it","x":1})", R"({"summary":"do it"})"},
      {"set response goal only", rt<GoalSetResponse>(), R"({"goal":)" + goal + "}", R"({"goal":)" + goal_out + "}"},
      {"lifecycle response cursor", rt<GoalLifecycleResponse>(), R"({"goal":)" + goal + R"(,"resulting_cursor":"5"})",
       R"({"goal":)" + goal_out + R"(,"resulting_cursor":"5"})"},
      {"status empty", rt<GoalStatusResponse>(), "{}", "{}"},
      {"status null", rt<GoalStatusResponse>(), R"({"current_goal":null})", "{}"},
      {"clear queued", rt<GoalClearQueued>(), R"({"goal_id":"g1","pending":true})", R"({"goal_id":"g1","pending":true})"},
      {"resume queued unknown lifecycle", rt<GoalResumeQueued>(), R"({"goal_id":"g1","lifecycle":"dormant","pending":true})",
       R"({"goal_id":"g1","lifecycle":"dormant","pending":true})"},
      {"dependent extra key", rt<TodoDeleteDependent>(), R"({"id":1,"title":"t","status":"done","x":1})",
       "error: unknown field `x`, expected one of `id`, `title`, `status`"},
      {"conflict extra key outside", rt<TodoDeleteConflictResponse>(),
       R"({"x":1,"type":"dependents_exist","code":"todo_has_dependents","message":"m","dependents":[{"id":1,"title":"t","status":"blocked"}]})",
       R"({"type":"dependents_exist","code":"todo_has_dependents","message":"m","dependents":[{"id":1,"title":"t","status":"blocked"}]})"},
      {"conflict extra key inside dependent", rt<TodoDeleteConflictResponse>(),
       R"({"type":"dependents_exist","code":"c","message":"m","dependents":[{"id":1,"title":"t","status":"done","x":1}]})",
       "error: unknown field `x`, expected one of `id`, `title`, `status`"},
      {"conflict no type", rt<TodoDeleteConflictResponse>(), R"({"code":"c","message":"m"})", "error: missing field `type`"},
      {"conflict other type", rt<TodoDeleteConflictResponse>(), R"({"type":"gone"})",
       "error: unknown variant `gone`, expected `dependents_exist` or `turn_in_flight`"},
      {"conflict turn null retry", rt<TodoDeleteConflictResponse>(),
       R"({"type":"turn_in_flight","code":"c","message":"m","retry_after_seconds":null})",
       R"({"type":"turn_in_flight","code":"c","message":"m"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  EXPECT_EQ(rl::to_json(TodoDeleteConflictResponse::turn_in_flight()),
            R"({"type":"turn_in_flight","code":"turn_in_flight","message":"a turn is already in flight"})");
  EXPECT_EQ(rl::to_json(TodoDeleteConflictResponse::dependents_exist({{3, "write docs", TodoStatus::in_progress}})),
            R"({"type":"dependents_exist","code":"todo_has_dependents","message":"todo cannot be deleted while other )"
            R"(todos depend on it","dependents":[{"id":3,"title":"write docs","status":"in_progress"}]})");
  EXPECT_EQ(rl::to_json(GoalClearQueued{GoalId("g"), true}), R"({"goal_id":"g","pending":true})");
  const std::string conflict = wire_test::openapi_of<TodoDeleteConflictResponse>();
  EXPECT_EQ(conflict.rfind(R"({"oneOf":[{"type":"object","required":["code","message","dependents","type"],)", 0), 0u)
      << conflict;
  EXPECT_EQ(wire_test::openapi_of<TodoDeleteDependent>(),
            R"({"type":"object","required":["id","title","status"],"properties":{"id":{"type":"integer","format":"int64",)"
            R"("minimum":0},"status":{"$ref":"#/components/schemas/TodoStatus"},"title":{"type":"string"}},)"
            R"("additionalProperties":false})");
}

TEST(SessionBodies, ReadWrite) {
  const std::vector<Row> rows = {
      {"title request", rt<SessionTitleRequest>(), R"({"title":"","operation_context":null})", R"({"title":""})"},
      {"title response old daemon", rt<SessionTitleResponse>(), R"({"title":"t"})", R"({"title":"t","overridden":false})"},
      {"title response applied", rt<SessionTitleResponse>(), R"({"title":"t","overridden":true,"title_applied":false})",
       R"({"title":"t","overridden":true,"title_applied":false})"},
      {"star", rt<SessionStarResponse>(), R"({"starred":true})", R"({"starred":true})"},
      {"client context empty", rt<ClientContextRequest>(), R"({"harness_type":null})", "{}"},
      {"client context clear", rt<ClientContextRequest>(), R"({"orchestrators":[],"harness_type":""})",
       R"({"harness_type":"","orchestrators":[]})"},
      {"client context response", rt<ClientContextResponse>(), R"({"harness_type":"tui","orchestrators":["tmux"]})",
       R"({"harness_type":"tui","orchestrators":["tmux"]})"},
      {"files minimal", rt<FileCatalogResponse>(), R"({"files":["a/","b"],"truncated":false,"building":false})",
       R"({"files":["a/","b"]})"},
      {"files flags", rt<FileCatalogResponse>(), R"({"files":[],"truncated":true,"visited_entries":12,"building":true})",
       R"({"files":[],"truncated":true,"visited_entries":12,"building":true})"},
      {"files truncated null", rt<FileCatalogResponse>(), R"({"files":[],"truncated":null})",
       "error: invalid type: null, expected a boolean"},
      {"vfs root", rt<VfsIndexResponse>(), R"({"entries":[{"name":"a","is_dir":true}]})",
       R"({"entries":[{"name":"a","is_dir":true}]})"},
      {"vfs content", rt<VfsContentResponse>(), R"({"path":"p","content":"c"})", R"({"path":"p","content":"c"})"},
      {"meta synthetic", rt<HistoryItemMeta>(), R"({"projected_index":0,"item_id":"synthetic:created:0"})",
       R"({"projected_index":0,"raw_history_index":null,"item_id":"synthetic:created:0"})"},
      {"meta raw", rt<HistoryItemMeta>(), R"({"item_id":"raw:4","raw_history_index":4,"projected_index":2})",
       R"({"projected_index":2,"raw_history_index":4,"item_id":"raw:4"})"},
      {"meta missing id", rt<HistoryItemMeta>(), R"({"projected_index":0})", "error: missing field `item_id`"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  const std::string files = wire_test::openapi_of<FileCatalogResponse>();
  EXPECT_NE(files.find(R"("visited_entries":{"type":["integer","null"],"description":"Number of file-system entries the walker visited; for diagnostics.","minimum":0})"),
            std::string::npos)
      << files;
  EXPECT_NE(files.find(R"("required":["files"])"), std::string::npos) << files;
  EXPECT_EQ(wire_test::openapi_of<HistoryItemMeta>(),
            R"({"type":"object","required":["projected_index","item_id"],"properties":{"item_id":{"type":"string"},)"
            R"("projected_index":{"type":"integer","minimum":0},"raw_history_index":{"type":["integer","null"],"minimum":0}}})");
  const std::string ctx = wire_test::openapi_of<ClientContextRequest>();
  EXPECT_NE(ctx.find(R"("orchestrators":{"type":["array","null"],"description":)"), std::string::npos) << ctx;
}

TEST(SessionBodies, HistoryItemKnownOrRaw) {
  using Item = SessionHistoryItemOf<SampleKnownItem>;
  const std::vector<Row> rows = {
      {"known", rt<Item>(), R"({"text":"hi","item_id":"raw:0","type":"note","projected_index":0})",
       R"({"type":"note","projected_index":0,"raw_history_index":null,"item_id":"raw:0","text":"hi"})"},
      {"later kind kept", rt<Item>(), R"({"type":"hologram","z":1,"a":{"y":[1,2],"b":null}})",
       R"({"type":"hologram","z":1,"a":{"y":[1,2],"b":null}})"},
      {"not an object kept", rt<Item>(), "[3]", "[3]"},
      {"bad json", rt<Item>(), "{", "error: EOF while parsing an object"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;
  const rl::TypeOps* roots[] = {&rl::ops_of<Item>()};
  const auto doc = rl::openapi_components(roots);
  EXPECT_EQ(rl::schema_text(doc.at("schemas").at("SessionHistoryItem"), false),
            R"({"oneOf":[{"$ref":"#/components/schemas/SampleKnownItem"},{}]})");
}

TEST(FeedbackBodies, ReadWrite) {
  const std::vector<Row> rows = {
      {"request minimal", rt<FeedbackReportRequestV1>(), R"({"text":"t","daemon_log_selected":false})",
       R"({"text":"t","screenshots":[],"daemon_log_selected":false})"},
      {"request no daemon flag", rt<FeedbackReportRequestV1>(), R"({"text":"t"})",
       "error: missing field `daemon_log_selected`"},
      {"request attachments", rt<FeedbackReportRequestV1>(),
       R"({"text":"t","correlation_id":"c","diagnostics":[{"filename":"d","content_type":"text/plain","data":""}],)"
       R"("tui_log":{"filename":"tui.log","content_type":"text/plain","data":"aGk="},"daemon_log_selected":true})",
       R"({"text":"t","tui_log":{"filename":"tui.log","content_type":"text/plain","data":"aGk="},"screenshots":[],)"
       R"("diagnostics":[{"filename":"d","content_type":"text/plain","data":""}],"daemon_log_selected":true,"correlation_id":"c"})"},
      {"bytes unpadded", rt<FeedbackAttachmentV1>(), R"({"filename":"f","content_type":"c","data":"aGk"})",
       "error: Invalid padding"},
      {"bytes surplus padding", rt<FeedbackAttachmentV1>(), R"({"filename":"f","content_type":"c","data":"aGk=="})",
       "error: " + base64_error("aGk==")},
      {"outcome submitted", rt<FeedbackReportOutcomeV1>(), R"({"event_id":"e","type":"submitted"})",
       R"({"type":"submitted","event_id":"e"})"},
      {"outcome not sent", rt<FeedbackReportOutcomeV1>(), R"({"type":"not_sent","reason":"r","x":1})",
       R"({"type":"not_sent","reason":"r"})"},
      {"outcome unknown", rt<FeedbackReportOutcomeV1>(), R"({"type":"queued_offline","eta":5})",
       R"({"type":"unknown","kind":"queued_offline"})"},
      {"outcome unknown round trip", rt<FeedbackReportOutcomeV1>(), R"({"type":"unknown","kind":"queued_offline"})",
       R"({"type":"unknown","kind":"unknown"})"},
      {"outcome no type", rt<FeedbackReportOutcomeV1>(), R"({"event_id":"e"})", "error: feedback outcome missing type"},
      {"outcome numeric type", rt<FeedbackReportOutcomeV1>(), R"({"type":1})", "error: feedback outcome missing type"},
      {"outcome not an object", rt<FeedbackReportOutcomeV1>(), R"("submitted")", "error: feedback outcome missing type"},
      {"submitted without id", rt<FeedbackReportOutcomeV1>(), R"({"type":"submitted"})",
       "error: missing field `event_id`"},
      {"response", rt<FeedbackReportResponseV1>(), R"({"outcome":{"type":"delivery_unconfirmed","event_id":"e"},"attachments":["a"]})",
       R"({"outcome":{"type":"delivery_unconfirmed","event_id":"e"},"attachments":["a"]})"},
      {"log meta", rt<FeedbackDaemonLogMetaV1>(), R"({"filename":"daemon.log","byte_length":5242881,"tail_cap_bytes":5242880})",
       R"({"filename":"daemon.log","byte_length":5242881,"tail_cap_bytes":5242880})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  FeedbackAttachmentBytes all;
  for (int i = 0; i < 256; ++i) all.bytes.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(rl::from_json<FeedbackAttachmentBytes>(rl::to_json(all)), all);
  EXPECT_EQ(rl::to_json(FeedbackAttachmentBytes{}), R"("")");

  const std::string outcome = wire_test::openapi_of<FeedbackReportOutcomeV1>();
  EXPECT_NE(outcome.find(R"({"type":"object","required":["kind","type"],"properties":{"kind":{"type":"string"},"type":{"type":"string","enum":["unknown"]}}})"),
            std::string::npos)
      << outcome;
  EXPECT_NE(wire_test::openapi_of<FeedbackAttachmentV1>().find(R"("data":{"$ref":"#/components/schemas/FeedbackAttachmentBytes"})"),
            std::string::npos);
}

}  // namespace
}  // namespace ow::core
