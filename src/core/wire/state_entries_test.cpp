#include <gtest/gtest.h>

#include "core/wire/state_entries.hpp"
#include "core/wire/wire_test_support.hpp"

namespace ow::core {
namespace {

using wire_test::Row;
using wire_test::rt;

TEST(StateEntries, ReadWrite) {
  const std::string backoff =
      R"({"prompt_id":"0191e4a8-0000-7000-8000-00000000000b","attempt":1,"max_retries":5,"delay_ms":2000,)"
      R"("remaining_ms":1500,"error_type":"stream_idle_timeout"})";
  const std::vector<Row> rows = {
      {"model default flag", rt<AvailableModelEntry>(), R"({"name":"m","label":"p/m","reasoning":{"type":"no_reasoning"}})",
       R"({"name":"m","label":"p/m","reasoning":{"type":"no_reasoning"},"recommend_autonomous_mode":false})"},
      {"model missing reasoning", rt<AvailableModelEntry>(), R"({"name":"m","label":"p/m"})",
       "error: missing field `reasoning`"},
      {"effort without default", rt<AvailableModelEntry>(),
       R"({"name":"m","label":"l","reasoning":{"levels":["low"],"can_disable":true,"effort_set":"openai","type":"effort","default_level":null}})",
       R"({"name":"m","label":"l","reasoning":{"type":"effort","effort_set":"openai","can_disable":true,"levels":["low"]},"recommend_autonomous_mode":false})"},
      {"effort without set", rt<AvailableModelEntry>(),
       R"({"name":"m","label":"l","reasoning":{"type":"effort","can_disable":true,"levels":[]}})",
       "error: missing field `effort_set`"},
      {"thinking with levels", rt<AvailableModelEntry>(),
       R"({"name":"m","label":"l","reasoning":{"type":"thinking","can_disable":false,"levels":["x"]}})",
       R"({"name":"m","label":"l","reasoning":{"type":"thinking","can_disable":false},"recommend_autonomous_mode":false})"},
      {"catalog no groups", rt<ModelGroupCatalogV1>(), R"({"version":1,"generation":7})",
       R"({"version":1,"generation":7,"groups":[]})"},
      {"catalog version 256", rt<ModelGroupCatalogV1>(), R"({"version":256,"generation":7})",
       "error: invalid value: integer `256`, expected u8"},
      {"group entry", rt<ModelGroupCatalogEntry>(), R"({"name":"fast"})", R"({"name":"fast","candidates":[]})"},
      {"group bad name", rt<ModelGroupCatalogEntry>(), R"({"name":"Fast","candidates":["a"]})",
       "error: " + ModelGroupName::make("Fast").error().display()},
      {"cooldown", rt<ActiveCooldown>(), R"({"remaining_ms":10,"provider":"p"})", R"({"provider":"p","remaining_ms":10})"},
      {"backoff entry", rt<SubagentBackoffEntry>(), R"({"subagent_handle":"h","backoff":)" + backoff + "}",
       R"({"subagent_handle":"h","backoff":)" + backoff + "}"},
      {"rule stat empty", rt<TestRuleStat>(), "{}", R"({"index":0,"matcher":"","hits":0})"},
      {"usage capitalised", rt<UsageSource>(), R"("Provider")",
       "error: unknown variant `Provider`, expected `provider` or `estimated`"},
      {"flag", rt<FlagEntry>(), R"({"mode":"referenced","path":"a.rs"})", R"({"path":"a.rs","mode":"referenced"})"},
      {"source control hg", rt<SourceControlKind>(), R"("hg")",
       "error: unknown variant `hg`, expected one of `git`, `jj`, `sapling`"},
      {"goal limits zero", rt<GoalDriverLimitsSnapshot>(),
       R"({"max_continuations_per_goal":0,"max_agent_resumes_per_goal":0})",
       R"({"max_continuations_per_goal":0,"max_agent_resumes_per_goal":0})"},
      {"symlink extra key dropped", rt<SymlinkWarningInfo>(), R"({"path":"p","description":"d","extra":[1]})",
       R"({"path":"p","description":"d"})"},
      {"notice without flag", rt<ProviderNoticeInfo>(), R"({"provider":"p","code":"c","message":"m"})",
       "error: missing field `cached_models_available`"},
      {"notice odd code", rt<ProviderNoticeInfo>(),
       R"({"provider":"p","code":"brand_new","message":"m","cached_models_available":true})",
       R"({"provider":"p","code":"brand_new","message":"m","cached_models_available":true})"},
      {"mcp too many tools", rt<McpServerStatusEntry>(),
       R"({"server_name":"s","status":"connected","tool_count":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"mcp failed", rt<McpServerStatus>(), R"("failed")",
       "error: unknown variant `failed`, expected one of `connected`, `disconnected`, `reconnecting`, `disabled`"},
      {"mcp capital", rt<McpServerStatus>(), R"("Connected")",
       "error: unknown variant `Connected`, expected one of `connected`, `disconnected`, `reconnecting`, `disabled`"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;
}

TEST(StateEntries, Schemas) {
  EXPECT_EQ(wire_test::openapi_of<UsageSource>(),
            R"({"type":"string","description":"Provenance of a stable context-usage snapshot.","enum":["provider","estimated"]})");
  EXPECT_EQ(wire_test::json_schema_of<UsageSource>(),
            R"({"type":"string","enum":["provider","estimated"],"description":"Provenance of a stable context-usage snapshot."})");
  EXPECT_EQ(wire_test::openapi_names<AvailableModelEntry>(), "AvailableModelEntry,WireModelReasoningCapability");
  EXPECT_EQ(wire_test::openapi_names<ModelGroupCatalogV1>(), "ModelGroupCatalogEntry,ModelGroupCatalogV1,ModelGroupName");
  const std::string stat = wire_test::openapi_of<TestRuleStat>();
  EXPECT_EQ(stat.find("required"), std::string::npos) << stat;
  EXPECT_NE(stat.find(R"("index":{"type":"integer","description":"Zero-based position of the rule in the authored rule list.","minimum":0})"),
            std::string::npos)
      << stat;
  const std::string catalog = wire_test::openapi_of<ModelGroupCatalogV1>();
  EXPECT_NE(catalog.find(R"("required":["version","generation"])"), std::string::npos) << catalog;
  EXPECT_NE(catalog.find(R"("version":{"type":"integer","format":"int32","minimum":0})"), std::string::npos) << catalog;
  EXPECT_NE(wire_test::openapi_of<GoalDriverLimitsSnapshot>().find(
                R"("max_agent_resumes_per_goal":{"type":"integer","description":"Most agent-started resumes per goal; 0 switches agent resumes off.","minimum":0})"),
            std::string::npos);
  EXPECT_EQ(wire_test::openapi_of<McpServerStatusEntry>(),
            R"({"type":"object","description":"One configured MCP server with its connection state, for client display and\n)"
            R"(slash-command typeahead.","required":["server_name","status","tool_count"],"properties":{"server_name":)"
            R"({"type":"string"},"status":{"$ref":"#/components/schemas/McpServerStatus"},"tool_count":{"type":"integer",)"
            R"("format":"int32","minimum":0}}})");
}

}  // namespace
}  // namespace ow::core
