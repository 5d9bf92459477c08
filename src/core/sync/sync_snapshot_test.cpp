#include "core/sync/sync_snapshot.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

SessionSyncSnapshotV1 idle_snapshot() {
  SessionSyncSnapshotV1 s;
  s.daemon_epoch = SyncEpochId{};
  s.cursor = *RevisionString::parse("c-1");
  s.catalog_revision = RevisionString::from_counter(3);
  s.queue.revision = RevisionString::from_counter(0);
  s.selections.facet = "code";
  s.selections.model = "fast";
  s.history.checkpoint_id = SyncCheckpointId{};
  s.history.expires_at = base::Timestamp{1777766400, 0};
  return s;
}

TEST(SessionSyncSnapshot, IdleSessionBody) {
  const std::string zeros(22, 'A');
  EXPECT_EQ(rl::to_json(idle_snapshot()),
            R"({"version":1,"daemon_epoch":")" + zeros + R"(","cursor":"c-1","catalog_revision":"3","features":[],)"
            R"("actions":{"can_submit_prompt":false,"can_cancel_turn":false,"can_queue_input":false,)"
            R"("can_dequeue_newest":false,"can_switch_selection":false,"can_compact":false},"active_blocks":[],)"
            R"("queue":{"revision":"0","items":[]},"interrogatives":[],"selections":{"facet":"code","model":"fast"},)"
            R"("context":{},"jobs":[],"todos":[],"notification_count":0,"history":{"checkpoint_id":")" +
                zeros + R"(","expires_at":"2026-05-03T00:00:00Z","total_items":0}})");
}

TEST(SessionSyncSnapshot, FullBodyKeepsFieldOrderAndLimits) {
  SessionSyncSnapshotV1 s = idle_snapshot();
  s.version = 65535;
  s.features = client_protocol_features();
  s.turn = PublicTurnStateV1{UINT64_MAX, std::nullopt, KnownPublicTurnPhaseV1::streaming, false, std::nullopt};
  s.title_applied = false;
  s.notification_count = UINT64_MAX;
  s.history.total_items = UINT64_MAX;
  const std::string surface = R"({"plugin_name":"p","surface_id":"s","generation":"0190f5d2-7a1b-7c3d-8e4f-000000000001",)"
                              R"("revision":"1","source":{"type":"plugin_http","path":"/ui"}})";
  s.surfaces.push_back(rl::from_json<SurfaceSnapshotV1>(surface));
  s.queue.items.push_back(PublicQueuedInputV1{"q1", "hello", 4294967295u});
  const std::string text = rl::to_json(s);
  EXPECT_NE(text.find(R"("features":["session.sync.v1","session.history.v1","session.attachments.v1",)"
                      R"("session.targeted-mutations.v1","daemon.catalog.v1"],"turn":{"generation":18446744073709551615,)"
                      R"("phase":"streaming","cancel_requested":false},"actions")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("title_applied":false,"selections")"), std::string::npos);
  EXPECT_EQ(text.find(R"("title":)"), std::string::npos);
  EXPECT_NE(text.find(R"("image_count":4294967295)"), std::string::npos);
  EXPECT_NE(text.find(R"("notification_count":18446744073709551615,"surfaces":[)" + surface + R"(],"history")"),
            std::string::npos);
  EXPECT_EQ(text.rfind(R"({"version":65535,)", 0), 0u);
}

TEST(PublicTurnPhase, UnknownPhasesSurvive) {
  auto known = rl::try_from_json<PublicTurnPhaseV1>(R"("waiting_interrogative")");
  ASSERT_TRUE(known.has_value());
  EXPECT_TRUE(*known == KnownPublicTurnPhaseV1::waiting_interrogative);
  auto unknown = rl::try_from_json<PublicTurnPhaseV1>(R"("compacting_v2")");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->is_known());
  EXPECT_EQ(rl::to_json(*unknown), R"("compacting_v2")");
  auto bad = rl::try_from_json<PublicTurnPhaseV1>("1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "data did not match any variant of untagged enum PublicTurnPhaseV1");
}

TEST(PublicRecords, ReadContract) {
  auto preview = rl::try_from_json<PublicInterrogativePreviewV1>(R"({"kind":"permission","display":"rm -rf x"})");
  ASSERT_TRUE(preview.has_value()) << preview.error().display();
  EXPECT_TRUE(preview->allowed_responses.empty());
  EXPECT_EQ(rl::to_json(*preview),
            R"({"kind":"permission","display":"rm -rf x","allowed_responses":[],"persistence_choices":[]})");
  auto missing = rl::try_from_json<PublicInterrogativePreviewV1>(R"({"kind":"permission"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `display`");

  PublicHistoryHandleV1 handle;
  handle.expires_at = base::Timestamp{1777766400, 1};
  EXPECT_EQ(rl::to_json(handle), R"({"checkpoint_id":")" + std::string(22, 'A') +
                                     R"(","expires_at":"2026-05-03T00:00:00.000000001Z","total_items":0})");
  PublicSelectionsV1 sel{"f", "m", "high", std::nullopt};
  EXPECT_EQ(rl::to_json(sel), R"({"facet":"f","model":"m","effort":"high"})");
  PublicTurnStateV1 turn;
  turn.prompt_id = PromptId::parse("0192f0c1-7e2a-7b3c-8d4e-5f6a7b8c9d0e").value();
  turn.retry = PublicRetryStateV1{1, 4294967295u};
  turn.phase = PublicTurnPhaseV1::unknown("later");
  EXPECT_EQ(rl::to_json(turn), R"({"generation":0,"prompt_id":"0192f0c1-7e2a-7b3c-8d4e-5f6a7b8c9d0e","phase":"later",)"
                               R"("cancel_requested":false,"retry":{"attempt":1,"max_retries":4294967295}})");
}

TEST(SessionSyncSnapshot, OpenApiComponents) {
  const rl::TypeOps* roots[] = {&rl::ops_of<SessionSyncSnapshotV1>()};
  const auto doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  for (const char* name :
       {"SessionSyncSnapshotV1", "SyncEpochId", "RevisionString", "ClientFeatureId", "PublicTurnStateV1",
        "PublicActionAvailabilityV1", "PublicBlockV1", "PublicQueueSnapshotV1", "PublicInterrogativeV1",
        "PublicSelectionsV1", "PublicContextStateV1", "GoalStatusResponse", "PublicJobSummaryV1", "TodoSnapshot",
        "SurfaceSnapshotV1", "PublicHistoryHandleV1", "PublicOperationWindowV1", "PromptId", "PublicTurnPhaseV1",
        "PublicRetryStateV1", "KnownPublicTurnPhaseV1", "PublicQueuedInputV1", "PublicInterrogativePreviewV1",
        "ExtensionContext", "ModelOptionsStateSnapshotV1", "ContextUsageSnapshot", "SyncCheckpointId",
        "OpaqueClientToken"}) {
    EXPECT_TRUE(schemas.contains(name)) << name;
  }
  const auto& snap = schemas.at("SessionSyncSnapshotV1").as_object();
  EXPECT_EQ(rl::schema_text(snap.at("required"), false),
            R"(["version","daemon_epoch","cursor","catalog_revision","actions","queue","selections","context",)"
            R"("notification_count","history"])");
  const auto& phases = schemas.at("KnownPublicTurnPhaseV1").as_object();
  EXPECT_EQ(rl::schema_text(phases.at("enum"), false),
            R"(["idle","starting","streaming","tool_execution","waiting_interrogative","finalizing"])");
  EXPECT_EQ(phases.at("description"), "Known turn phases.");
  const auto& phase = schemas.at("PublicTurnPhaseV1").as_object();
  EXPECT_EQ(rl::schema_text(phase.at("oneOf"), false),
            R"([{"$ref":"#/components/schemas/KnownPublicTurnPhaseV1","description":"A phase this version )"
            R"(understands."},{"type":"string","description":"An unknown phase tag."}])");
}

}  // namespace
}  // namespace ow::core
