#include <gtest/gtest.h>

#include <limits>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/state/context_usage.hpp"
#include "core/state/pending_input.hpp"
#include "core/state/state_snapshot.hpp"

namespace ow::core::snapshots_test {
namespace {

constexpr const char* kP = "0190b3a5-0000-7000-8000-000000000001";
constexpr const char* kQ = "0190b3a5-0000-7000-8000-000000000002";

std::string sub(std::string text) {
  const std::pair<std::string, std::string> vars[] = {{"$P", kP}, {"$Q", kQ}};
  for (const auto& [name, value] : vars)
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

template <class T>
std::string round_trip(const std::string& in) {
  auto v = rl::try_from_json<T>(sub(in));
  if (!v) return "error: " + v.error().message;
  return rl::to_json(*v);
}

struct Row {
  std::string in;
  std::string out;   // "=" for the input unchanged, "error: ..." for a failed read
};

template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(round_trip<T>(r.in), r.out == "=" ? sub(r.in) : sub(r.out)) << r.in;
}

TEST(ContextUsageSnapshot, ReadAndWriteForms) {
  check_rows<ContextUsageSnapshot>({
      {R"({"used_tokens":1,"limit_tokens":2,"source":"estimated","usage_includes_fixed_overhead":false})", "="},
      {R"({"usage_includes_fixed_overhead":true,"fixed_overhead_tokens":4,"effective_limit_tokens":3,)"
       R"("source":"provider","limit_tokens":2,"used_tokens":1})",
       R"({"used_tokens":1,"limit_tokens":2,"source":"provider","effective_limit_tokens":3,"fixed_overhead_tokens":4,)"
       R"("usage_includes_fixed_overhead":true})"},
      {R"({"used_tokens":1,"limit_tokens":2})",
       R"({"used_tokens":1,"limit_tokens":2,"source":"provider","usage_includes_fixed_overhead":false})"},
      {R"({"used_tokens":4294967295,"limit_tokens":2,"effective_limit_tokens":null,"later":{}})",
       R"({"used_tokens":4294967295,"limit_tokens":2,"source":"provider","usage_includes_fixed_overhead":false})"},
      {R"({"used_tokens":4294967296,"limit_tokens":2})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"used_tokens":-1,"limit_tokens":2})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"used_tokens":1,"limit_tokens":2,"source":null})",
       "error: expected value"},
      {R"({"used_tokens":1,"limit_tokens":2,"usage_includes_fixed_overhead":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"used_tokens":1,"limit_tokens":2,"source":"guess"})",
       "error: unknown variant `guess`, expected `provider` or `estimated`"},
      {R"({"limit_tokens":2})", "error: missing field `used_tokens`"},
      {R"({"used_tokens":1,"used_tokens":1,"limit_tokens":2})", "error: duplicate field `used_tokens`"},
  });
}

TEST(NativeContextState, ReadAndWriteForms) {
  check_rows<NativeOccupancyStateV1>({
      {R"({"type":"unmeasured"})", "="},
      {R"({"type":"unmeasured","input_tokens":5})", R"({"type":"unmeasured"})"},
      {R"({"type":"needs_portable_conversion"})", "="},
      {R"({"input_tokens":1,"suffix_baseline_tokens":0,"type":"measured"})",
       R"({"type":"measured","input_tokens":1,"suffix_baseline_tokens":0})"},
      {R"({"type":"measured","input_tokens":1})", "error: missing field `suffix_baseline_tokens`"},
      {R"({"type":"estimated"})",
       "error: unknown variant `estimated`, expected one of `unmeasured`, `needs_portable_conversion`, `measured`"},
      {R"("unmeasured")", "error: invalid type: string \"unmeasured\", expected internally tagged enum NativeOccupancyStateV1"},
  });
  EXPECT_NE(rl::from_json<NativeOccupancyStateV1>(R"({"type":"measured","input_tokens":0,"suffix_baseline_tokens":0})"),
            NativeOccupancyStateV1{});

  const std::string state = R"({"boundary_id":"$P","emitted_at":"2026-01-01T00:00:00.250Z","protocol":"responses_trigger_v1",)"
                            R"("occupancy":{"type":"unmeasured"},"compaction_usage":{"input_tokens":10,"output_tokens":2}})";
  check_rows<NativeContextStateV1>({
      {state, "="},
      {R"({"boundary_id":"$P","emitted_at":"2026-01-01T00:00:00Z","protocol":"p","occupancy":{"type":"unmeasured"}})",
       "error: missing field `compaction_usage`"},
      {R"({"boundary_id":"nope","emitted_at":"2026-01-01T00:00:00Z","protocol":"p","occupancy":{"type":"unmeasured"},)"
       R"("compaction_usage":{"input_tokens":1,"output_tokens":2}})",
       "error: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
  });
}

TEST(PendingTurnInput, ReadAndWriteForms) {
  const std::string item = R"({"id":"$P","admission_prompt_id":"$Q","content":"hi"})";
  check_rows<PendingTurnInputItem>({
      {item, "="},
      {R"({"content":"hi","images":[],"admission_prompt_id":"$Q","id":"$P"})", item},
      {R"({"id":"$P","admission_prompt_id":"$Q","content":"hi","images":[{"media_type":"image/png","data":"AA=="}]})", "="},
      {R"({"id":"$P","admission_prompt_id":"$Q","content":"hi","images":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"id":"$P","admission_prompt_id":"$Q"})", "error: missing field `content`"},
      {R"("hi")", "error: invalid type: string \"hi\", expected struct PendingTurnInputItem"},
  });
  check_rows<PendingTurnInputSnapshot>({
      {R"({"queue_revision":0,"items":[]})", "="},
      {R"({"queue_revision":18446744073709551615,"items":[)" + item + R"(],"dequeued_item":null})",
       R"({"queue_revision":18446744073709551615,"items":[)" + item + "]}"},
      {R"({"queue_revision":3,"items":[],"dequeued_item":)" + item + "}", "="},
      {R"({"queue_revision":-1,"items":[]})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"queue_revision":1.5,"items":[]})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"queue_revision":1,"items":[{"id":"$P","admission_prompt_id":"$Q"}]})", "error: missing field `content`"},
      {R"({"items":[]})", "error: missing field `queue_revision`"},
      {R"([])", "error: invalid length 0, expected struct PendingTurnInputSnapshot with 3 elements"},
  });
}

TEST(SessionStateSnapshot, RequiredDefaultsAndOmission) {
  const std::string minimal =
      R"({"session_title":"ostrawind","todos":[],"flags":[],"env":{},"available_subagents":[],"available_skills":[],)"
      R"("active_facet":"code","adventurous_handoff_active":false,"plugin_config":null})";
  check_rows<SessionStateSnapshot>({
      {minimal, "="},
      {R"({"todos":[],"flags":[],"env":{},"active_facet":"code","plugin_config":null})", minimal},
      {R"({"todos":[],"flags":[],"env":{"TERM":"x","HOME":"/h","PATH":"/b"},"active_facet":"code","plugin_config":{"b":1,"a":2},)"
       R"("title_applied":false,"turn_in_flight":false,"session_starred":false,"context_clear_disabled":false,)"
       R"("conversation_updates":[],"pending_interrogatives":[],"mcp_servers":[],"test_provider_rule_stats":[],)"
       R"("cwd_stack_depth":2,"cwd":"/w","active_model":null})",
       R"({"session_title":"ostrawind","title_applied":false,"todos":[],"flags":[],"env":{"HOME":"/h","PATH":"/b","TERM":"x"},)"
       R"("available_subagents":[],"available_skills":[],"active_facet":"code","cwd":"/w","cwd_stack_depth":2,)"
       R"("adventurous_handoff_active":false,"plugin_config":{"b":1,"a":2},"test_provider_rule_stats":[]})"},
      {R"({"session_title":"t","todos":[],"flags":[{"path":"/a","mode":"included"}],"env":{},"active_facet":"plan",)"
       R"("plugin_config":0,"turn_in_flight":true,"session_starred":true,"context_clear_disabled":true,)"
       R"("context_usage":{"used_tokens":1,"limit_tokens":9},"source_control":{"kind":"jj","label":"main"},)"
       R"("main_provider_wait":{"phase":"compacting"},)"
       R"("subagent_active_backoffs":[{"subagent_handle":"h","backoff":{"prompt_id":"$P","attempt":1,"max_retries":3,)"
       R"("delay_ms":100,"remaining_ms":0,"error_type":"rate_limited"}}]})",
       R"({"session_title":"t","todos":[],"flags":[{"path":"/a","mode":"included"}],"env":{},"available_subagents":[],)"
       R"("available_skills":[],"active_facet":"plan","source_control":{"kind":"jj","label":"main"},)"
       R"("context_usage":{"used_tokens":1,"limit_tokens":9,"source":"provider","usage_includes_fixed_overhead":false},)"
       R"("adventurous_handoff_active":false,"turn_in_flight":true,"session_starred":true,"plugin_config":0,)"
       R"("context_clear_disabled":true,"main_provider_wait":{"phase":"compacting","provider_attempt":0},)"
       R"("subagent_active_backoffs":[{"subagent_handle":"h","backoff":{"prompt_id":"$P","attempt":1,"max_retries":3,)"
       R"("delay_ms":100,"remaining_ms":0,"error_type":"rate_limited"}}]})"},
      {R"({"flags":[],"env":{},"active_facet":"code","plugin_config":null})", "error: missing field `todos`"},
      {R"({"todos":[],"env":{},"active_facet":"code","plugin_config":null})", "error: missing field `flags`"},
      {R"({"todos":[],"flags":[],"active_facet":"code","plugin_config":null})", "error: missing field `env`"},
      {R"({"todos":[],"flags":[],"env":{},"plugin_config":null})", "error: missing field `active_facet`"},
      {R"({"todos":[],"flags":[],"env":{},"active_facet":"code"})", "error: missing field `plugin_config`"},
      {R"({"todos":[],"flags":[],"env":{},"active_facet":"code","plugin_config":null,)"
       R"("source_control":{"kind":"svn","label":"x"}})",
       "error: unknown variant `svn`, expected one of `git`, `jj`, `sapling`"},
  });
}

TEST(StateSnapshotRecords, ReadAndWriteForms) {
  check_rows<SourceControlSnapshot>({
      {R"({"kind":"git","label":"main"})", "="},
      {R"({"behind":2,"ahead":1,"dirty":true,"label":"main","kind":"sapling"})",
       R"({"kind":"sapling","label":"main","dirty":true,"ahead":1,"behind":2})"},
      {R"({"kind":"hg","label":"main"})", "error: unknown variant `hg`, expected one of `git`, `jj`, `sapling`"},
      {R"({"kind":"git"})", "error: missing field `label`"},
  });
  check_rows<ActiveBackoff>({
      {R"({"prompt_id":"$P","attempt":2,"max_retries":5,"delay_ms":1000,"remaining_ms":250,"error_type":"new_kind"})", "="},
      {R"({"prompt_id":"$P","attempt":2,"max_retries":5,"delay_ms":1000,"error_type":"x"})",
       "error: missing field `remaining_ms`"},
  });
  check_rows<MainProviderWaitSnapshot>({
      {R"({"phase":"streaming"})", R"({"phase":"streaming","provider_attempt":0})"},
      {R"({"prompt_id":"$P","phase":"retry_wait","provider_attempt":3,"first_turn_started_at":"2026-01-01T00:00:00Z",)"
       R"("last_activity_at":"2026-01-01T00:00:01.5Z","retry_wait":{"attempt":1,"max_retries":3,"delay_ms":10,)"
       R"("error_type":"overloaded","error_summary":"busy"}})",
       R"({"prompt_id":"$P","phase":"retry_wait","provider_attempt":3,"first_turn_started_at":"2026-01-01T00:00:00Z",)"
       R"("last_activity_at":"2026-01-01T00:00:01.500Z","retry_wait":{"attempt":1,"max_retries":3,"delay_ms":10,)"
       R"("error_type":"overloaded","error_summary":"busy"}})"},
      {R"({"provider_attempt":1})", "error: missing field `phase`"},
  });
  check_rows<ServedModelSnapshot>({
      {R"({"model":"m","route":"fusion"})", "="},
      {R"({"max_output_tokens":2,"max_prompt_tokens":1,"route":"r","display_name":"","model":"m"})",
       R"({"model":"m","display_name":"","route":"r","max_prompt_tokens":1,"max_output_tokens":2})"},
      {R"({"model":"m"})", "error: missing field `route`"},
  });
}

TEST(ServedModelSnapshot, LabelReserveAndWindow) {
  using U = std::optional<std::uint32_t>;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct WindowRow {
    U prompt, output, reserve, window;
  };
  const std::vector<WindowRow> rows = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {0, 20, 20, std::nullopt},
      {100, std::nullopt, std::nullopt, 100},
      {100, 20, 20, 120},
      {100, 0, std::nullopt, 100},
      {kMax - 5, 20, 20, kMax},
  };
  for (const auto& r : rows) {
    ServedModelSnapshot s{"m", std::nullopt, "fusion", r.prompt, r.output};
    EXPECT_EQ(s.output_reserve(), r.reserve);
    EXPECT_EQ(s.context_window(), r.window);
  }
  ServedModelSnapshot s{"model-id", std::nullopt, "r", std::nullopt, std::nullopt};
  EXPECT_EQ(s.label(), "model-id");
  s.display_name = "";
  EXPECT_EQ(s.label(), "");
  s.display_name = "Shown";
  EXPECT_EQ(s.label(), "Shown");
}

std::string component(const boost::json::value& doc, std::string_view name) {
  const auto* c = doc.at("schemas").as_object().if_contains(name);
  return c ? rl::schema_text(*c, false) : "<none>";
}

TEST(SnapshotSchemas, RequiredListsAndReferences) {
  const rl::TypeOps* roots[] = {&rl::ops_of<SessionStateSnapshot>(), &rl::ops_of<PendingTurnInputSnapshot>()};
  auto doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  for (const char* name : {"SessionStateSnapshot", "SourceControlSnapshot", "ServedModelSnapshot", "ActiveBackoff",
                           "MainProviderWaitSnapshot", "ContextUsageSnapshot", "UsageSource", "NativeContextStateV1",
                           "NativeOccupancyStateV1", "NativeCompactionUsageV1", "CompactionId", "TodoSnapshot",
                           "CurrentGoal", "DaemonEvent", "PendingTurnInputItem", "PendingTurnInputId", "PromptId",
                           "PromptImagePart", "SubagentBackoffEntry", "SnapshotRetryWait"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  EXPECT_EQ(rl::schema_text(schemas.at("SessionStateSnapshot").at("required"), false),
            R"(["todos","flags","env","active_facet","plugin_config"])");
  EXPECT_EQ(rl::schema_text(schemas.at("ActiveBackoff").at("required"), false),
            R"(["prompt_id","attempt","max_retries","delay_ms","remaining_ms","error_type"])");
  EXPECT_EQ(rl::schema_text(schemas.at("ContextUsageSnapshot").at("required"), false), R"(["used_tokens","limit_tokens"])");
  EXPECT_EQ(component(doc, "UsageSource"),
            R"({"type":"string","description":"Provenance of a stable context-usage snapshot.","enum":["provider","estimated"]})");
  EXPECT_EQ(rl::schema_text(schemas.at("SessionStateSnapshot").at("properties").at("cwd_stack_depth"), false),
            R"({"type":["integer","null"],"description":"Number of entries on the working-directory stack.","minimum":0})");
  EXPECT_EQ(rl::schema_text(schemas.at("PendingTurnInputSnapshot").at("properties").at("dequeued_item"), false),
            R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/PendingTurnInputItem","description":)"
            R"("The item removed by a successful dequeue request, when present. Lets clients restore the\n)"
            R"(draft from the server-authoritative value."}]})");

  auto usage = rl::json_schema_document(rl::ops_of<ContextUsageSnapshot>());
  EXPECT_EQ(rl::schema_text(usage.at("properties").at("source"), false),
            R"({"$ref":"#/$defs/UsageSource","description":"Whether the snapshot came from provider telemetry or local estimation.","default":"provider"})");
  EXPECT_EQ(rl::schema_text(usage.at("properties").at("usage_includes_fixed_overhead"), false),
            R"({"type":"boolean","default":false})");
}

}  // namespace
}  // namespace ow::core::snapshots_test
