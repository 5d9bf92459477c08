#include "core/sync/sync_record.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"

namespace ow::core {
namespace {

const std::string kLineage = std::string(21, 'A') + "w";

std::string envelope(std::string_view record) {
  return R"({"revision":"7","lineage":")" + kLineage + R"(","emitted_at":"2026-05-03T00:00:01Z","record":)" +
         std::string(record) + "}";
}

std::string write_kind(SyncRecordKindV1 kind) { return rl::to_json(SyncRecordPayload{std::move(kind)}); }

TEST(SyncRecord, KindsWriteTypeFirstAndOmitAbsentFields) {
  using K = SyncRecordKindV1;
  struct Row {
    SyncRecordKindV1 kind;
    const char* json;
  };
  const Row rows[] = {
      {K{K::PromptQueued{"q1", std::nullopt}}, R"({"type":"prompt_queued","queue_item_id":"q1"})"},
      {K{K::ContextChanged{}}, R"({"type":"context_changed"})"},
      {K{K::TitleChanged{}}, R"({"type":"title_changed"})"},
      {K{K::TitleChanged{"t", false}}, R"({"type":"title_changed","title":"t","title_applied":false})"},
      {K{K::CatalogPublished{RevisionString::from_counter(2), {}}},
       R"({"type":"catalog_published","catalog_revision":"2","domains":[]})"},
      {K{K::HistoryRewritten{HistoryRewriteReasonV1::rewind}}, R"({"type":"history_rewritten","reason":"rewind"})"},
      {K{K::HistoryRewritten{HistoryRewriteReasonV1::clear}}, R"({"type":"history_rewritten","reason":"clear"})"},
      {K{K::HistoryRewritten{HistoryRewriteReasonV1::compaction}},
       R"({"type":"history_rewritten","reason":"compaction"})"},
      {K{K::HistoryRewritten{HistoryRewriteReasonV1::repair}}, R"({"type":"history_rewritten","reason":"repair"})"},
      {K{K::RetryScheduled{std::nullopt, 1, 4294967295u, 250, "rate_limited"}},
       R"({"type":"retry_scheduled","attempt":1,"max_retries":4294967295,"delay_ms":250,"error_type":"rate_limited"})"},
      {K{K::SubagentModelFailover{"h", "g", "a", "b"}},
       R"({"type":"subagent_model_failover","handle":"h","group":"g","from_selector":"a","to_selector":"b"})"},
      {K{K::Heartbeat{base::Timestamp{1777766400, 5000000}}},
       R"({"type":"heartbeat","at":"2026-05-03T00:00:00.005Z"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(write_kind(row.kind), row.json);
    auto back = rl::try_from_json<SyncRecordPayload>(row.json);
    ASSERT_TRUE(back.has_value()) << row.json;
    ASSERT_TRUE(std::holds_alternative<SyncRecordKindV1>(back->v)) << row.json;
    EXPECT_EQ(std::get<SyncRecordKindV1>(back->v), row.kind) << row.json;
  }
}

TEST(SyncRecord, AbsentDomainsReadAsEmpty) {
  auto r = rl::try_from_json<SyncRecordPayload>(R"({"catalog_revision":"4","type":"catalog_published"})");
  ASSERT_TRUE(r.has_value());
  const auto& kind = std::get<SyncRecordKindV1>(r->v);
  const auto& published = std::get<SyncRecordKindV1::CatalogPublished>(kind.v);
  EXPECT_TRUE(published.domains.empty());
  EXPECT_EQ(published.catalog_revision.as_str(), "4");
}

TEST(SyncRecord, UnknownPayloadsRoundTripInsideTheEnvelope) {
  for (const char* payload : {R"({"type":"galaxy_brain","z":1,"a":[true,null]})",
                              R"({"type":"turn_started","generation":"not a number","prompt_id":"x"})",
                              R"({"no_type":1})", "[1,2]", R"("text")", "42", "-1.5", "true", "null"}) {
    const std::string text = envelope(payload);
    auto rec = rl::try_from_json<SyncRecordV1>(text);
    ASSERT_TRUE(rec.has_value()) << payload << ": " << rec.error().display();
    EXPECT_TRUE(std::holds_alternative<rl::Json>(rec->record.v)) << payload;
    EXPECT_EQ(rl::to_json(*rec), text);
  }
}

TEST(SyncRecord, EnvelopeOrderAndReadErrors) {
  SyncRecordV1 rec;
  rec.revision = RevisionString::from_counter(7);
  rec.lineage = *SyncLineageId::parse(kLineage);
  rec.emitted_at = base::Timestamp{1777766401, 0};
  rec.record.v = SyncRecordKindV1{SyncRecordKindV1::TurnStarted{
      3, *PromptId::parse("0192f0c1-7e2a-7b3c-8d4e-5f6a7b8c9d0e")}};
  const std::string text = rl::to_json(rec);
  EXPECT_EQ(text, envelope(R"({"type":"turn_started","generation":3,"prompt_id":"0192f0c1-7e2a-7b3c-8d4e-5f6a7b8c9d0e"})"));
  EXPECT_EQ(rl::from_json<SyncRecordV1>(text), rec);
  EXPECT_EQ(rl::to_value(rec), boost::json::parse(text));
  auto missing = rl::try_from_json<SyncRecordV1>(R"({"revision":"1","lineage":")" + kLineage + R"("})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `emitted_at`");
  auto bad_revision = rl::try_from_json<SyncRecordV1>(R"({"revision":"a b"})");
  ASSERT_FALSE(bad_revision.has_value());
  EXPECT_EQ(bad_revision.error().message, "invalid revision string (length 3)");
}

TEST(SyncRecord, BoundedStreamDelta) {
  EXPECT_EQ(bounded_stream_delta("short"), "short");
  EXPECT_EQ(bounded_stream_delta(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(bounded_stream_delta(std::string(5000, 'a')), std::string(4096, 'a') + "\u2026");
  // A three-byte character straddling byte 4096 is dropped whole.
  std::string text = std::string(4095, 'a') + "\u20ac" + std::string(900, 'b');
  EXPECT_EQ(bounded_stream_delta(text), std::string(4095, 'a') + "\u2026");
  text = std::string(4093, 'a') + "\u20ac" + std::string(900, 'b');
  EXPECT_EQ(bounded_stream_delta(text), std::string(4093, 'a') + "\u20ac\u2026");
}

TEST(SyncRecord, JsonSchemaDocument) {
  const auto schema = boost::json::parse(sync_record_json_schema()).as_object();
  EXPECT_EQ(schema.at("title"), "SyncRecordV1");
  EXPECT_TRUE(schema.contains("$schema"));
  const auto& defs = schema.at("$defs").as_object();
  for (const char* name : {"RevisionString", "SyncLineageId", "SyncRecordPayload", "SyncRecordKindV1",
                           "HistoryRewriteReasonV1", "PublicQueuedInputV1", "PublicInterrogativePreviewV1",
                           "PublicTurnPhaseV1", "KnownPublicTurnPhaseV1", "SyncEpochId", "PromptId"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
  EXPECT_EQ(defs.at("SyncLineageId"), boost::json::parse(R"({"type":"string","pattern":"^[A-Za-z0-9_-]{22}$"})"));
  const auto& kinds = defs.at("SyncRecordKindV1").at("oneOf").as_array();
  ASSERT_EQ(kinds.size(), 39u);
  const auto& payload = defs.at("SyncRecordPayload").at("oneOf").as_array();
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload[1], boost::json::parse(R"({"type":"object"})"));
  EXPECT_TRUE(defs.at("PublicTurnPhaseV1").as_object().contains("anyOf"));
  const auto& root_required = schema.at("required").as_array();
  EXPECT_EQ(root_required.size(), 4u);
}

}  // namespace
}  // namespace ow::core
