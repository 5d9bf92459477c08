#include <gtest/gtest.h>

#include "core/wire/lsp_status.hpp"
#include "core/wire/mcp_oauth_bodies.hpp"
#include "core/wire/plugin_status.hpp"
#include "core/wire/reload_report.hpp"
#include "core/wire/switch_bodies.hpp"
#include "core/wire/wire_test_support.hpp"

namespace ow::core {
namespace {

using wire_test::Row;
using wire_test::rt;

const std::string kFourFlags =
    R"("facets_changed":true,"hooks_changed":false,"permissions_changed":false,"context_files_reloaded":false)";

TEST(ReloadReport, ReadWrite) {
  const std::string full_tail =
      R"("extensions_changed":false,"subagents_changed":false,"skills_changed":false,"mcp_servers_changed":false,)"
      R"("permission_monitor_changed":false,"plugins_changed":false,"plugins_deferred":false,"failed":[],"failed_details":[])";
  const std::vector<Row> rows = {
      {"four flags only", rt<ReloadResponse>(), "{" + kFourFlags + "}",
       R"({"queued":false,)" + kFourFlags + "," + full_tail + "}"},
      {"missing hooks", rt<ReloadResponse>(),
       R"({"facets_changed":true,"permissions_changed":false,"context_files_reloaded":false})",
       "error: missing field `hooks_changed`"},
      {"null cursor and unknown key", rt<ReloadResponse>(),
       "{" + kFourFlags + R"(,"resulting_cursor":null,"brand_new":{"x":1}})",
       R"({"queued":false,)" + kFourFlags + "," + full_tail + "}"},
      {"extensions failed", rt<ReloadResponse>(), "{" + kFourFlags + R"(,"failed":["extensions"],"target_revision":"7"})",
       R"({"queued":false,)" + kFourFlags + "," + full_tail.substr(0, full_tail.find(R"("failed")")) +
           R"("failed":["extensions"],"failed_details":[],"target_revision":"7"})"},
      {"unknown subsystem", rt<ReloadResponse>(), "{" + kFourFlags + R"(,"failed":["lsp"]})",
       "error: unknown variant `lsp`, expected one of `facets`, `hooks`, `permissions`, `context_files`, `extensions`, "
       "`subagents`, `skills`, `providers`, `active_model`, `mcp`, `permission_monitor`, `plugins`"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  EXPECT_EQ(rl::to_json(ReloadResponse::queued_acknowledgement()),
            R"({"queued":true,"facets_changed":false,"hooks_changed":false,"permissions_changed":false,)"
            R"("context_files_reloaded":false,)" + full_tail + "}");
  const auto failed = ReloadResponse::queued_run_failed(std::nullopt);
  EXPECT_EQ(failed.failed, std::vector<ReloadSubsystem>{ReloadSubsystem::active_model});
  EXPECT_EQ(failed.failed_details, std::vector<std::string>{"reload failed while loading configuration"});
  EXPECT_EQ(ReloadResponse::queued_run_failed("no default").failed_details, std::vector<std::string>{"no default"});

  ReloadFailures failures;
  failures.fail_with_detail(ReloadSubsystem::plugins, "plugin reload: boom");
  failures.fail_with_detail(ReloadSubsystem::providers, "bad provider");
  failures.fail(ReloadSubsystem::plugins);
  ReloadResponse report;
  failures.write_to(report);
  EXPECT_EQ(report.failed, (std::vector<ReloadSubsystem>{ReloadSubsystem::providers, ReloadSubsystem::plugins}));
  EXPECT_EQ(report.failed_details, (std::vector<std::string>{"plugin reload: boom", "bad provider"}));
}

TEST(ReloadReport, Schemas) {
  const std::string s = wire_test::openapi_of<ReloadResponse>();
  EXPECT_NE(s.find(R"("required":["facets_changed","hooks_changed","permissions_changed","context_files_reloaded"])"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("failed":{"type":"array","items":{"$ref":"#/components/schemas/ReloadSubsystem"}})"),
            std::string::npos)
      << s;
  const std::string js = wire_test::json_schema_of<ReloadResponse>();
  EXPECT_NE(js.find(R"("queued":{"type":"boolean","description":"True when the request was accepted for execution after the current turn\ninstead of being run now.","default":false})"),
            std::string::npos)
      << js;
  EXPECT_NE(js.find(R"("failed":{"type":"array","items":{"$ref":"#/$defs/ReloadSubsystem"},"default":[]})"),
            std::string::npos)
      << js;
  const std::string sub = wire_test::json_schema_of<ReloadSubsystem>();
  EXPECT_EQ(sub.rfind(R"({"oneOf":[{"type":"string","enum":["facets","hooks","permissions","context_files","subagents"]},)"
                     R"({"type":"string","const":"extensions","description":)",
                     0),
            0u)
      << sub;
  EXPECT_NE(wire_test::openapi_of<ReloadSubsystem>().find(
                R"("enum":["facets","hooks","permissions","context_files","extensions","subagents","skills","providers","active_model","mcp","permission_monitor","plugins"])"),
            std::string::npos);
}

TEST(SwitchBodies, ReadWrite) {
  const std::vector<Row> rows = {
      {"model null effort", rt<ModelRequest>(), R"({"model":"m","reasoning_effort":null,"x":1})", R"({"model":"m"})"},
      {"model effort", rt<ModelRequest>(), R"({"reasoning_effort":"high","model":"m"})",
       R"({"model":"m","reasoning_effort":"high"})"},
      {"model missing", rt<ModelRequest>(), R"({"reasoning_effort":"high"})", "error: missing field `model`"},
      {"facet", rt<FacetRequest>(), R"({"facet":"plan","extra":[]})", R"({"facet":"plan"})"},
      {"facet missing", rt<FacetRequest>(), "{}", "error: missing field `facet`"},
      {"switch empty", rt<ModelSwitchResponse>(), "{}", "{}"},
      {"switch cursor", rt<FacetSwitchResponse>(), R"({"resulting_cursor":"4"})", R"({"resulting_cursor":"4"})"},
      {"locator empty strings", rt<ModelLocator>(), R"({"provider_name":"","provider":""})",
       R"({"provider":"","provider_name":""})"},
      {"conflict error body", rt<ModelConflictResponse>(), R"({"code":"no_change","message":"model is already 'm'"})",
       R"({"code":"no_change","message":"model is already 'm'"})"},
      {"conflict locked", rt<ModelConflictResponse>(),
       R"({"code":"edit_format_locked","session_format":"a","target_format":"b","resolution":"r"})",
       R"({"code":"edit_format_locked","session_format":"a","target_format":"b","resolution":"r"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  EXPECT_EQ(wire_test::openapi_of<ModelConflictResponse>(),
            R"({"oneOf":[{"$ref":"#/components/schemas/ErrorBody"},{"$ref":"#/components/schemas/EditFormatLockedResponse"}],)"
            R"("description":"Possible 409 bodies of `POST /model`. `turn_in_flight` and `no_change` use the\nstandard )"
            R"(`ErrorBody`; `edit_format_locked` carries the two normalized edit\nformats and a resolution hint for the operator."})");
  EXPECT_EQ(wire_test::json_schema_of<ModelLocator>(),
            R"({"type":"object","additionalProperties":false,"properties":{"provider":{"type":"string","description":)"
            R"("The configured provider this model runs on."},"provider_name":{"type":"string","description":)"
            R"("The model identifier the system sends to that provider."}},"required":["provider","provider_name"],)"
            R"("description":"A model addressed directly by provider and model identifier."})");
  const std::string model = wire_test::openapi_of<ModelRequest>();
  EXPECT_NE(model.find(R"("reasoning_effort":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ReasoningEffort"}]})"),
            std::string::npos)
      << model;
}

TEST(LspStatus, ReadWrite) {
  const std::string ev = R"({"occurred_at":"2026-01-02T03:04:05Z","kind":"Weird","operation":"other","phase":"Initialize"})";
  std::string many = "[";
  for (int i = 0; i < 9; ++i) many += (i ? "," : "") + ev;
  many += "]";
  const std::vector<Row> rows = {
      {"empty", rt<LspStatusResponse>(), R"({"active":[],"installed":[],"missing":[]})",
       R"({"active":[],"installed":[],"missing":[]})"},
      {"missing installed", rt<LspStatusResponse>(), R"({"active":[],"missing":[]})", "error: missing field `installed`"},
      {"active entry", rt<LspActiveServer>(),
       R"({"server_id":"rust","command":"ra","cwd":"/p","state":"active","failure":null})",
       R"({"server_id":"rust","command":"ra","cwd":"/p","state":"active"})"},
      {"failed entry", rt<LspActiveServer>(),
       R"({"server_id":"rust","command":"ra","cwd":"/p","state":"failed","failure":"exit 1","negative_cache_until":"2026-01-02T03:04:05.5+01:00"})",
       R"({"server_id":"rust","command":"ra","cwd":"/p","state":"failed","failure":"exit 1","negative_cache_until":"2026-01-02T02:04:05.500Z"})"},
      {"unknown state", rt<LspActiveServer>(), R"({"server_id":"s","command":"c","cwd":"/","state":"paused"})",
       R"({"server_id":"s","command":"c","cwd":"/","state":"paused"})"},
      {"state not string", rt<LspActiveServer>(), R"({"server_id":"s","command":"c","cwd":"/","state":1})",
       "error: invalid type: integer `1`, expected a string"},
      {"catalog nulls", rt<LspCatalogServer>(), R"({"server_id":"s","file_types":["rs"],"command":"c"})",
       R"({"server_id":"s","language_id":null,"file_types":["rs"],"command":"c","marker_dir":null})"},
      {"event unknown texts", rt<LspServerFailureEventV1>(), ev, ev},
      {"event rpc code", rt<LspServerFailureEventV1>(),
       R"({"occurred_at":"2026-01-02T03:04:05Z","kind":"","operation":"rename","phase":"request","json_rpc_code":-32603})",
       R"({"occurred_at":"2026-01-02T03:04:05Z","kind":"","operation":"rename","phase":"request","json_rpc_code":-32603})"},
      {"event null code", rt<LspServerFailureEventV1>(),
       R"({"occurred_at":"2026-01-02T03:04:05Z","kind":"spawn","operation":"rename","phase":"request","json_rpc_code":null})",
       R"({"occurred_at":"2026-01-02T03:04:05Z","kind":"spawn","operation":"rename","phase":"request"})"},
      {"event bad time", rt<LspServerFailureEventV1>(),
       R"({"occurred_at":"yesterday","kind":"spawn","operation":"rename","phase":"request"})",
       "error: " + rl::try_from_json<rl::Timestamp>(R"("yesterday")").error().message},
      {"group without events", rt<LspServerFailureGroupV1>(), R"({"server_id":"s","command":"c","root":"/"})",
       "error: missing field `events`"},
      {"group of nine", rt<LspServerFailureGroupV1>(), R"({"server_id":"s","command":"c","root":"/","events":)" + many + "}",
       R"({"server_id":"s","command":"c","root":"/","events":)" + many + "}"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  EXPECT_EQ(rl::from_json<LspFailureKindV1>(R"("other")"), LspFailureKindKnown::other);
  EXPECT_EQ(rl::from_json<LspFailureKindV1>(R"("")"), LspFailureKindV1::unknown(""));
  EXPECT_EQ(as_str(LspFailureOperationV1(LspFailureOperationKnown::type_definition)), "type_definition");
  EXPECT_EQ(as_str(LspFailurePhaseV1::unknown("Initialize")), "Initialize");
  EXPECT_EQ(from_wire(LspPoolStateWire{"retiring"}), LspPoolStateKnown::retiring);
  EXPECT_EQ(to_wire(LspPoolState::unknown("x")).text, "x");
  EXPECT_EQ(from_wire(LspFailureOperationV1Wire{"custom_request"}), LspFailureOperationKnown::custom_request);
  EXPECT_EQ(to_wire(LspFailureKindV1(LspFailureKindKnown::negative_cached)).text, "negative_cached");
}

TEST(LspStatus, Schemas) {
  EXPECT_EQ(wire_test::openapi_of<LspPoolState>(),
            R"({"type":"string","description":"The current state of a language-server pool entry. Known values )"
            R"((open set; other strings are forward-compatible): spawning, active, retiring, failed."})");
  EXPECT_EQ(wire_test::openapi_names<LspStatusResponse>(),
            "LspActiveServer,LspCatalogServer,LspFailureKindV1,LspFailureOperationV1,LspFailurePhaseV1,LspPoolState,"
            "LspServerFailureEventV1,LspServerFailureGroupV1,LspStatusResponse");
  const std::string active = wire_test::openapi_of<LspActiveServer>();
  EXPECT_NE(active.find(R"("negative_cache_until":{"type":["string","null"],"format":"date-time"})"), std::string::npos)
      << active;
  const std::string ev = wire_test::openapi_of<LspServerFailureEventV1>();
  EXPECT_NE(ev.find(R"("json_rpc_code":{"type":["integer","null"],"format":"int64","description":"JSON-RPC error code when the server supplied one."})"),
            std::string::npos)
      << ev;
  const std::string resp = wire_test::openapi_of<LspStatusResponse>();
  EXPECT_NE(resp.find(R"("required":["active","installed","missing"])"), std::string::npos) << resp;
}

TEST(McpOAuthBodies, ReadWrite) {
  const std::vector<Row> rows = {
      {"start empty", rt<McpOAuthStartRequest>(), "{}", "{}"},
      {"start null", rt<McpOAuthStartRequest>(), R"({"redirect_uri":null})", "{}"},
      {"start number", rt<McpOAuthStartRequest>(), R"({"redirect_uri":5})",
       "error: invalid type: integer `5`, expected a string"},
      {"callback wrong key", rt<McpOAuthCallbackRequest>(), R"({"redirect_uri":"http://x"})",
       "error: missing field `redirect_url`"},
      {"start response", rt<McpOAuthStartResponse>(),
       R"({"local_callback":false,"redirect_uri":"r","authorization_url":"a"})",
       R"({"authorization_url":"a","redirect_uri":"r","local_callback":false})"},
      {"callback response", rt<McpOAuthCallbackResponse>(), R"({"access_token_available":true})",
       R"({"access_token_available":true})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;
  EXPECT_EQ(wire_test::openapi_of<McpOAuthStartRequest>(),
            R"({"type":"object","properties":{"redirect_uri":{"type":["string","null"]}}})");
}

TEST(PluginStatus, ReadWrite) {
  const std::string entry_head =
      R"({"name":"p","version":"1.0.0","package_digest":"ab","state":"ready",)";
  const std::string entry_tail =
      R"("capabilities":["net"],"provenance":{"kind":"unsigned_local"},"tool_names":["plugin__p__t"],)"
      R"("skill_count":1,"facet_count":0,"subagent_count":2})";
  const std::vector<Row> rows = {
      {"response empty", rt<PluginsStatusResponse>(), R"({"plugins":[],"approval_path_fingerprint":null})",
       R"({"plugins":[]})"},
      {"response with refusals", rt<PluginsStatusResponse>(),
       R"({"plugins":[],"refused":[{"name":"notes","stage":"approval","reason":"r"},{"stage":"discovery","reason":"x"}]})",
       R"({"plugins":[],"refused":[{"name":"notes","stage":"approval","reason":"r"},{"stage":"discovery","reason":"x"}]})"},
      {"entry null health", rt<PluginStatusEntry>(), entry_head + R"("health":null,)" + entry_tail,
       entry_head + entry_tail},
      {"entry unknown state", rt<PluginStatusEntry>(),
       R"({"name":"p","version":"1","package_digest":"ab","state":"draining",)" + entry_tail,
       R"({"name":"p","version":"1","package_digest":"ab","state":"draining",)" + entry_tail},
      {"entry negative count", rt<PluginStatusEntry>(),
       entry_head + entry_tail.substr(0, entry_tail.find("\"skill_count\"")) +
           R"("skill_count":-1,"facet_count":0,"subagent_count":2})",
       "error: invalid value: integer `-1`, expected u32"},
      {"entry missing provenance", rt<PluginStatusEntry>(),
       entry_head + R"("capabilities":[],"tool_names":[],"skill_count":1,"facet_count":0,"subagent_count":2})",
       "error: missing field `provenance`"},
      {"provenance kind last", rt<PluginProvenanceWireV1>(), R"({"identity":"me","issuer":"https://i","kind":"verified"})",
       R"({"kind":"verified","issuer":"https://i","identity":"me"})"},
      {"provenance signed", rt<PluginProvenanceWireV1>(), R"({"kind":"signed"})",
       "error: unknown variant `signed`, expected `verified` or `unsigned_local`"},
      {"provenance no identity", rt<PluginProvenanceWireV1>(), R"({"kind":"verified","issuer":"i"})",
       "error: missing field `identity`"},
      {"unsigned with issuer", rt<PluginProvenanceWireV1>(), R"({"kind":"unsigned_local","issuer":"i"})",
       R"({"kind":"unsigned_local"})"},
      {"no kind", rt<PluginProvenanceWireV1>(), R"({"issuer":"i"})", "error: missing field `kind`"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  EXPECT_EQ(from_wire(PluginRuntimeStateWireV1{"invalidated"}), PluginRuntimeStateKnown::invalidated);
  EXPECT_EQ(to_wire(PluginRuntimeStateV1::unknown("x")).text, "x");

  ToolsEffectiveResponse tools;
  tools.facet = "build";
  tools.model = "m";
  const std::string text = rl::to_json(tools);
  EXPECT_EQ(text.find("model_selection"), std::string::npos) << text;
  EXPECT_EQ(text.rfind(R"({"facet":"build","model":"m","plan":{)", 0), 0u) << text;

  EXPECT_EQ(wire_test::openapi_names<PluginsStatusResponse>().find("PluginHealthSnapshot") != std::string::npos, true);
  const std::string prov = wire_test::openapi_of<PluginProvenanceWireV1>();
  EXPECT_NE(prov.find(R"({"type":"object","description":"An accepted unsigned-local package. Carries no identity data.","required":["kind"],"properties":{"kind":{"type":"string","enum":["unsigned_local"]}}})"),
            std::string::npos)
      << prov;
  EXPECT_EQ(wire_test::openapi_of<PluginRuntimeStateV1>(),
            R"({"type":"string","description":"Runtime state of one plugin slot. Known values (open set; other strings )"
            R"(are forward-compatible): ready, invalidated."})");
}

}  // namespace
}  // namespace ow::core
