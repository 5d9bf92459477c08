// The event registry: names, lookups and the properties of each event, and its schemas as
// python3-jsonschema reads them against one good and one bad document per schema.
#include "daemon/hooks/hook_registry.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "daemon/hooks/hook_output.hpp"

namespace ow::daemon::hooks {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

TEST(EventRegistry, NamesLookupsAndProperties) {
  const EventRegistry registry = EventRegistry::builtin();
  const auto& names = registry.builtin_event_names();
  ASSERT_EQ(names.size(), 17u);
  EXPECT_EQ(names.front(), "facet_switch");
  EXPECT_EQ(names.back(), "subagent_stop");
  EXPECT_TRUE(std::ranges::is_sorted(names));
  ASSERT_EQ(registry.iter().size(), 17u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(registry.iter()[i].first, names[i]);
  EXPECT_FALSE(registry.contains("Stop"));
  EXPECT_EQ(registry.get("pre_tool"), nullptr);

  struct Row {
    const char* event;
    bool blocking;
    bool prompt_scoped;
    MatcherSubjectKind subject;
    const char* output_title;
  };
  const Row rows[] = {
      {"facet_switch", false, false, MatcherSubjectKind::event_name, "SideEffectOutput"},
      {"interrogative_wants_open", false, true, MatcherSubjectKind::event_name, "SideEffectOutput"},
      {"notification", true, true, MatcherSubjectKind::event_name, "Output"},
      {"post_clear", true, false, MatcherSubjectKind::event_name, "Output"},
      {"post_tool_use_failure", false, true, MatcherSubjectKind::tool_name, "SideEffectOutput"},
      {"pre_tool_use", true, true, MatcherSubjectKind::tool_name, "Output"},
      {"session_start", true, false, MatcherSubjectKind::event_name, "Output"},
      {"subagent_stop", false, false, MatcherSubjectKind::subagent_type, "SideEffectOutput"},
  };
  for (const Row& row : rows) {
    const EventSpec* spec = registry.get(row.event);
    ASSERT_NE(spec, nullptr) << row.event;
    EXPECT_EQ(spec->name, row.event);
    EXPECT_EQ(spec->blocking, row.blocking) << row.event;
    EXPECT_EQ(spec->prompt_scoped, row.prompt_scoped) << row.event;
    EXPECT_EQ(spec->matcher_subject_kind, row.subject) << row.event;
    EXPECT_EQ(spec->input_schema.at("title"), "Input") << row.event;
    EXPECT_EQ(spec->output_schema.at("title"), row.output_title) << row.event;
  }
  // A shared input record is a definition the event's root refers to.
  const json::value& tool = registry.get("pre_tool_use")->input_schema;
  EXPECT_EQ(tool.at("$ref"), "#/$defs/ToolInput");
  EXPECT_TRUE(tool.at("$defs").as_object().contains("PromptId"));
}

bool have_python_jsonschema() { return std::system("python3 -c 'import jsonschema' 2>/dev/null") == 0; }

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Writes the registry's 34 schemas and the cases, and returns the checker's complaints.
std::string schema_problems(const fs::path& dir, const json::array& cases) {
  fs::create_directories(dir / "schemas");
  const EventRegistry registry = EventRegistry::builtin();
  for (const auto& [name, spec] : registry.iter()) {
    std::ofstream(dir / "schemas" / (name + ".input.json")) << json::serialize(spec.input_schema);
    std::ofstream(dir / "schemas" / (name + ".output.json")) << json::serialize(spec.output_schema);
  }
  std::ofstream(dir / "cases.json") << json::serialize(cases);
  return run("python3 " OW_SOURCE_DIR "/tests/e2e/hook_schemas.py '" + (dir / "schemas").string() + "' '" +
             (dir / "cases.json").string() + "' 2>&1");
}

TEST(EventRegistry, SchemasAcceptAGoodDocumentAndRefuseABadOne) {
  if (!have_python_jsonschema()) GTEST_SKIP() << "python3-jsonschema is not installed";
  const std::string pid = "0193a4c2-7d3e-7f00-8000-000000000001";
  const std::string sid = "01jz8q0b6m3d4f5g6h7j8k9m0n";
  // Per event: a document its input schema accepts and one it refuses.
  const std::vector<std::tuple<std::string, std::string, std::string>> inputs = {
      {"facet_switch", R"({"session_id":"s","from_facet":"a","to_facet":"b"})", R"({"session_id":"s","from_facet":"a"})"},
      {"interrogative_has_closed",
       R"({"session_id":"s","interrogative_id":"i","kind":"permission","outcome":"answered"})",
       R"({"session_id":"s","interrogative_id":"i","kind":"permission","outcome":"dismissed"})"},
      {"interrogative_wants_open",
       R"({"session_id":"s","prompt_id":"P","interrogative_id":"i","kind":"ask_user_question","question":"q"})",
       R"({"session_id":"s","prompt_id":"P","interrogative_id":"i","kind":"ask_user_question"})"},
      {"notification", R"({"session_id":"s","prompt_id":"P","count":1,"notification_ids":["n"]})",
       R"({"session_id":"s","prompt_id":"P","count":-1,"notification_ids":["n"]})"},
      {"post_clear", R"({"session_id":"s","clear_count":0})", R"({"session_id":"s","clear_count":"1"})"},
      {"post_compaction", R"({"compaction_id":"P","reason":"manual"})", R"({"compaction_id":"P","reason":"bored"})"},
      {"post_model_turn", R"({"prompt_id":"P"})", R"({})"},
      {"post_tool_use", R"({"prompt_id":"P","tool_name":"grep","call_id":"c"})", R"({"prompt_id":"P","tool_name":"grep"})"},
      {"post_tool_use_failure",
       R"({"prompt_id":"P","tool_name":"grep","call_id":"c","failure":{"kind":"execution","error_message":"e"}})",
       R"({"prompt_id":"P","tool_name":"grep","call_id":"c","failure":{"kind":"hook_denied","reason":"r"}})"},
      {"pre_compaction", R"({"compaction_id":"P","reason":"threshold"})", R"({"reason":"threshold"})"},
      {"pre_model_turn", R"({"prompt_id":"P"})", R"({"prompt_id":7})"},
      {"pre_tool_use", R"({"prompt_id":"P","tool_name":"grep","call_id":"c","input":{"pattern":"x"}})",
       R"({"prompt_id":"P","tool_name":1,"call_id":"c"})"},
      {"pre_user_prompt", R"({"prompt_id":"P","prompt":"hi"})", R"({"prompt_id":"P"})"},
      {"session_start", R"({"session_id":"S"})", R"({"session_id":null})"},
      {"stop", R"({"prompt_id":"P"})", R"([])"},
      {"subagent_start", R"({"handle":"h","subagent_type":"t","model":"m","parent_prompt_id":"P"})",
       R"({"handle":"h","subagent_type":"t","parent_prompt_id":"P"})"},
      {"subagent_stop",
       R"({"handle":"h","job_id":"j","subagent_type":"t","result_kind":"success","message":null,"result_summary":null})",
       R"({"handle":"h","job_id":"j","subagent_type":"t","result_kind":"won"})"},
  };
  auto doc = [&](std::string text) {
    for (auto at = text.find("\"P\""); at != std::string::npos; at = text.find("\"P\"")) text.replace(at, 3, '"' + pid + '"');
    for (auto at = text.find("\"S\""); at != std::string::npos; at = text.find("\"S\"")) text.replace(at, 3, '"' + sid + '"');
    return json::parse(text);
  };
  json::array cases;
  auto add = [&](const std::string& schema, json::value document, bool valid) {
    cases.push_back(json::object{{"schema", schema}, {"document", std::move(document)}, {"valid", valid}});
  };
  for (const auto& [event, good, bad] : inputs) {
    add(event + ".input", doc(good), true);
    add(event + ".input", doc(bad), false);
    // Every output schema takes the record's default and error forms, and refuses an unknown
    // outcome and an error without its message.
    add(event + ".output", default_output(event), true);
    add(event + ".output", from_error_message(event, "boom"), true);
    add(event + ".output", json::object{{"outcome", "bogus"}}, false);
    add(event + ".output", json::object{{"outcome", "error"}}, false);
  }
  add("pre_tool_use.output", json::parse(R"({"outcome":"deny","reason":"no","stdout":null})"), true);
  add("pre_tool_use.output", json::parse(R"({"outcome":"deny","why":"no"})"), false);
  add("pre_compaction.output", json::parse(R"({"outcome":"suppress","reason":"later"})"), true);
  add("stop.output", json::parse(R"({"outcome":"acknowledged"})"), false);
  add("subagent_stop.output", json::parse(R"({"outcome":"acknowledged"})"), true);
  const fs::path dir = fs::path(::testing::TempDir()) / "hook-schemas";
  fs::remove_all(dir);
  EXPECT_EQ(schema_problems(dir, cases), "");
}

}  // namespace
}  // namespace ow::daemon::hooks
