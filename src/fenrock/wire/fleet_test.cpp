#include "fenrock/wire/fleet.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::fenrock::wire {
namespace {

namespace json = boost::json;

TEST(FleetRecords, WritersLeaveAbsentOptionalsOutAndDefaultedMembersIn) {
  FleetSessionV1 session;
  session.id = "s1";
  session.project_id = "p1";
  session.lifecycle_state = "running";
  session.launch_mode = "project_direct";
  FleetSessionV1 described = session;
  described.title = "fix it";
  described.busy = false;
  described.availability.read = true;
  described.freshness = FleetFreshnessV1::fresh;
  FleetProjectV1 project{"p1", "/srv/p", "default", std::nullopt, {}, std::nullopt};
  FleetProjectV1 kinded{"p1", "/srv/p", "default", "git", {"worktree_backed"}, true};

  const struct {
    std::string written;
    std::string expected;
  } rows[] = {
      {rl::to_json(session),
       R"({"id":"s1","project_id":"p1","lifecycle_state":"running","launch_mode":"project_direct",)"
       R"("availability":{"read":false,"history":false,"resume":false,"stop":false,"reap":false},)"
       R"("freshness":"unknown"})"},
      {rl::to_json(described),
       R"({"id":"s1","project_id":"p1","lifecycle_state":"running","launch_mode":"project_direct",)"
       R"("availability":{"read":true,"history":false,"resume":false,"stop":false,"reap":false},)"
       R"("title":"fix it","busy":false,"freshness":"fresh"})"},
      {rl::to_json(project), R"({"id":"p1","path":"/srv/p","configuration_name":"default","launch_modes":[]})"},
      {rl::to_json(kinded),
       R"({"id":"p1","path":"/srv/p","configuration_name":"default","project_kind":"git",)"
       R"("launch_modes":["worktree_backed"],"branch_required":true})"},
      {rl::to_json(FleetAvailabilityV1{}),
       R"({"read":false,"history":false,"resume":false,"stop":false,"reap":false})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.written, row.expected);
  EXPECT_EQ(rl::try_from_json<FleetSessionV1>(rl::to_json(described)), described);
}

TEST(FleetRecords, UnionsReadTheirSmallestForms) {
  auto reset = rl::try_from_json<FleetEventV1>(R"({"type":"reset_required"})");
  ASSERT_TRUE(reset) << reset.error().display();
  EXPECT_EQ(reset->v.index(), 8u);
  auto error = rl::try_from_json<FleetErrorV1>(R"({"code":"invalid_query"})");
  ASSERT_TRUE(error) << error.error().display();
  EXPECT_EQ(error->code(), FleetErrorCode::invalid_query);
  EXPECT_EQ(rl::to_json(*error), R"({"code":"invalid_query"})");

  FleetCatalogV1 catalog;
  catalog.version = 1;
  catalog.name = "fleet";
  FleetEventV1 snapshot{FleetEventV1::CatalogSnapshot{catalog}};
  const std::string written = rl::to_json(snapshot);
  EXPECT_TRUE(written.starts_with(R"({"type":"catalog_snapshot","catalog":{"version":1,)")) << written;
  EXPECT_EQ(rl::try_from_json<FleetEventV1>(written), snapshot);
}

std::vector<std::string> texts(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.emplace_back(v.as_string());
  return out;
}

json::object components_of(const rl::TypeOps& root) {
  const rl::TypeOps* roots[] = {&root};
  return rl::openapi_components(roots).at("schemas").as_object();
}

TEST(FleetSchemas, OpenApiRequiredListsFollowMemberOrder) {
  const json::object events = components_of(rl::ops_of<FleetEventsV1>());
  const json::object page = components_of(rl::ops_of<FleetCatalogPageV1>());
  const struct {
    const json::object* schemas;
    const char* name;
    std::vector<std::string> required;   // empty: no list at all
  } rows[] = {
      {&events, "FleetCatalogV1", {"version", "fleet_epoch", "cursor", "generated_at", "name", "version_name"}},
      {&events, "FleetAvailabilityV1", {}},
      {&events, "FleetEventsV1", {"fleet_epoch", "cursor", "heartbeat_interval_secs"}},
      {&events, "FleetSessionV1", {"id", "project_id", "lifecycle_state", "launch_mode"}},
      {&page, "FleetCatalogPageV1",
       {"catalog", "page", "page_count", "total_projects", "total_sessions", "expires_at", "snapshot_cursor"}},
  };
  for (const auto& row : rows) {
    const json::object& schema = row.schemas->at(row.name).as_object();
    if (row.required.empty()) EXPECT_FALSE(schema.contains("required")) << row.name;
    else EXPECT_EQ(texts(schema.at("required")), row.required) << row.name;
    EXPECT_FALSE(schema.contains("description")) << row.name;
  }
  std::vector<std::string> names;
  for (const auto& kv : events) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"FleetAvailabilityV1", "FleetCatalogV1", "FleetEventV1", "FleetEventsV1",
                                             "FleetFreshnessV1", "FleetProjectV1", "FleetSessionV1", "RevisionString",
                                             "SyncEpochId"}));

  const json::object& page_props = page.at("FleetCatalogPageV1").at("properties").as_object();
  EXPECT_EQ(page_props.at("snapshot_token"),
            json::parse(R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/OpaqueClientToken",)"
                        R"("description":"Signed opaque token fencing the complete captured fleet snapshot."}]})"));
  EXPECT_EQ(page_props.at("total_projects"), json::parse(R"({"type":"integer","format":"int64","minimum":0})"));
  EXPECT_EQ(page_props.at("page"), json::parse(R"({"type":"integer","format":"int32","minimum":0})"));
  const json::object& session = events.at("FleetSessionV1").at("properties").as_object();
  EXPECT_EQ(session.at("title"), json::parse(R"({"type":["string","null"]})"));
  EXPECT_EQ(session.at("activity_at"), json::parse(R"({"type":["string","null"],"format":"date-time"})"));
  EXPECT_FALSE(session.at("freshness").as_object().contains("default"));

  const json::array& kinds = events.at("FleetEventV1").at("oneOf").as_array();
  ASSERT_EQ(kinds.size(), 9u);
  EXPECT_EQ(texts(kinds[0].at("required")), (std::vector<std::string>{"fleet_epoch", "cursor", "type"}));
  EXPECT_EQ(kinds[0].at("properties").at("type"), json::parse(R"({"type":"string","enum":["epoch_started"]})"));
  const json::object errors = components_of(rl::ops_of<FleetErrorV1>());
  const json::array& codes = errors.at("FleetErrorV1").at("oneOf").as_array();
  ASSERT_EQ(codes.size(), 15u);
  EXPECT_EQ(codes[14], json::parse(R"({"type":"object","required":["code"],)"
                                   R"("properties":{"code":{"type":"string","enum":["invalid_query"]}}})"));
}

TEST(FleetSchemas, JsonSchemaCarriesTheDefaultsOfDefaultedMembersOnly) {
  const json::value doc = rl::json_schema_document(rl::ops_of<FleetEventV1>());
  const json::object& defs = doc.at("$defs").as_object();
  const json::object& session = defs.at("FleetSessionV1").at("properties").as_object();
  EXPECT_EQ(session.at("availability").at("default"),
            json::parse(R"({"read":false,"history":false,"resume":false,"stop":false,"reap":false})"));
  EXPECT_EQ(session.at("freshness").at("default"), "unknown");
  for (const char* optional : {"branch_name", "title", "busy", "activity_at", "daemon_epoch"})
    EXPECT_FALSE(session.at(optional).as_object().contains("default")) << optional;
  EXPECT_EQ(defs.at("FleetProjectV1").at("properties").at("launch_modes").at("default"), json::array{});
  for (const char* list : {"features", "projects", "sessions"})
    EXPECT_EQ(defs.at("FleetCatalogV1").at("properties").at(list).at("default"), json::array{}) << list;
  for (const auto& flag : defs.at("FleetAvailabilityV1").at("properties").as_object())
    EXPECT_EQ(flag.value().at("default"), false) << flag.key();
  EXPECT_EQ(defs.at("FleetFreshnessV1"), json::parse(R"({"type":"string","enum":["fresh","stale","unknown"]})"));

  const json::array& kinds = doc.at("oneOf").as_array();
  ASSERT_EQ(kinds.size(), 9u);
  EXPECT_EQ(texts(kinds[0].at("required")), (std::vector<std::string>{"type", "fleet_epoch", "cursor"}));
  EXPECT_EQ(kinds[1].at("properties").at("catalog"), json::parse(R"({"$ref":"#/$defs/FleetCatalogV1"})"));
  EXPECT_EQ(kinds[4].at("properties").at("session"), kinds[6].at("properties").at("session"));
  EXPECT_EQ(kinds[8].at("properties").at("type"), json::parse(R"({"type":"string","const":"reset_required"})"));
  for (const auto& kind : kinds) EXPECT_FALSE(kind.as_object().contains("additionalProperties"));
  EXPECT_TRUE(defs.contains("SyncEpochId"));
  EXPECT_TRUE(defs.contains("RevisionString"));
}

}  // namespace
}  // namespace ow::fenrock::wire
