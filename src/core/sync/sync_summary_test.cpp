#include "core/sync/sync_summary.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

TEST(SyncSummary, MembersInOrderAndAbsentOnesLeftOut) {
  const std::string zeros(22, 'A');
  SyncSummaryV1 idle;
  idle.daemon_epoch = SyncEpochId{};
  idle.cursor = *RevisionString::parse("s.x.1");
  idle.history_checkpoint = SyncCheckpointId{};
  SyncSummaryV1 full = idle;
  full.title = "fix \"it\"";
  full.busy = true;
  full.attention = true;
  full.activity_revision = RevisionString::from_counter(7);
  full.activity_at = base::Timestamp{1'700'000'000, 0};
  full.history_total_items = 18'446'744'073'709'551'615u;
  const struct {
    const SyncSummaryV1* summary;
    std::string json;
  } rows[] = {
      {&idle, R"({"version":1,"daemon_epoch":")" + zeros + R"(","cursor":"s.x.1","busy":false,"attention":false,)"
              R"("history_checkpoint":")" + zeros + R"(","history_total_items":0})"},
      {&full, R"({"version":1,"daemon_epoch":")" + zeros + R"(","cursor":"s.x.1","title":"fix \"it\"","busy":true,)"
              R"("attention":true,"activity_revision":"7","activity_at":"2023-11-14T22:13:20Z",)"
              R"("history_checkpoint":")" + zeros + R"(","history_total_items":18446744073709551615})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rl::to_json(*row.summary), row.json);
    EXPECT_EQ(rl::try_from_json<SyncSummaryV1>(row.json), *row.summary);
  }
}

TEST(SyncSummary, SchemaRequiresEveryMemberButTheOptionalOnes) {
  const boost::json::value doc = rl::json_schema_document(rl::ops_of<SyncSummaryV1>(), "SyncSummaryV1");
  std::vector<std::string> required;
  for (const auto& name : doc.at("required").as_array()) required.emplace_back(name.as_string());
  EXPECT_EQ(required, (std::vector<std::string>{"version", "daemon_epoch", "cursor", "busy", "attention",
                                                "history_checkpoint", "history_total_items"}));
  EXPECT_EQ(doc.at("properties").at("busy").at("description"), "Whether a turn is currently active.");
}

}  // namespace
}  // namespace ow::core
