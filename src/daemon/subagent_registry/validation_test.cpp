#include "daemon/subagent_registry/validation.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/subagent_registry/model_reference.hpp"
#include "daemon/subagent_registry/test_config.hpp"

namespace ow::daemon::subagent_registry {
namespace {

std::string def(std::string_view keys) { return "---\nname: rev\nostrawind:\n" + std::string(keys) + "---\nBody\n"; }

struct ValidationCase {
  std::string label;
  std::string text;
  std::string error;   // empty: valid
};

// Over the scripted provider's models (tiny, small) and the model group fast.
TEST(SubagentValidation, ToolsAndModelsAgainstARealConfiguration) {
  project_fs::TestTree tree;
  const config::EffectiveConfig config = testing::load_config(tree);
  ASSERT_FALSE(config.model_group_routes.empty());
  const std::vector<ValidationCase> cases = {
      {"exit_tool listed", def("  tools: [grep, exit_tool]\n"),
       "subagent 'rev' lists reserved tool 'exit_tool'; exit handling is controlled by exit_tool_schema"},
      {"switch_facet in tools", def("  tools: [switch_facet]\n"),
       "subagent 'rev' lists reserved tool 'switch_facet'; subagents cannot switch facets"},
      {"switch_facet undeferred", def("  tools: [\"tag!ALL\"]\n  undeferred_tools: [switch_facet]\n"),
       "subagent 'rev' lists reserved tool 'switch_facet'; subagents cannot switch facets"},
      {"tag!ALL frees undeferred", def("  tools: [\"tag!ALL\"]\n  undeferred_tools: [grep]\n"), ""},
      {"server shorthand frees undeferred", def("  tools: [mcp__github]\n  undeferred_tools: [grep]\n"), ""},
      {"inherit frees undeferred", def("  inherit_tools: true\n  undeferred_tools: [grep]\n"), ""},
      {"empty tools with undeferred", def("  undeferred_tools: [grep]\n"),
       "subagent 'rev' undefers tool 'grep' which is not in its effective tools list"},
      {"literal tools subset", def("  tools: [grep, glob]\n  undeferred_tools: [glob, web_fetch]\n"),
       "subagent 'rev' undefers tool 'web_fetch' which is not in its effective tools list"},
      {"denied and undeferred", def("  tools: [grep]\n  tools_deny: [grep]\n  undeferred_tools: [grep]\n"),
       "subagent 'rev' has 'grep' in both tools_deny and undeferred_tools; a denied tool cannot be eagerly "
       "schema-exposed"},
      {"exit schema list", def("  tools: [grep]\n  exit_tool_schema: [1]\n"),
       "subagent 'rev' exit_tool_schema must be a JSON object when present"},
      {"configured model", def("  tools: [grep]\n  model: tiny\n  fallback_models: [small]\n"), ""},
      {"unknown model", def("  tools: [grep]\n  model: nope\n"), "subagent 'rev' references unknown model 'nope'"},
      {"group name as a model", def("  tools: [grep]\n  model: fast\n"),
       "subagent 'rev' references unknown model 'fast (a model group; reference it as '@mg:fast', "
       "'@modelgroup:fast', 'mg:fast', or 'modelgroup:fast')'"},
      {"group reference alone", def("  tools: [grep]\n  model: \"@mg:fast\"\n"), ""},
      {"missing group reference alone", def("  tools: [grep]\n  model: \"mg:nowhere\"\n"), ""},
      {"group with fallbacks", def("  tools: [grep]\n  model: \"@mg:fast\"\n  fallback_models: [tiny]\n"),
       "subagent 'rev' cannot combine group model '@mg:fast' with fallback_models"},
      {"unknown fallback", def("  tools: [grep]\n  model: tiny\n  fallback_models: [small, gone]\n"),
       "subagent 'rev' references unknown fallback model 'gone'"},
      {"fallback without a model", def("  tools: [grep]\n  fallback_models: [gone]\n"),
       "subagent 'rev' references unknown fallback model 'gone'"},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_subagent_definition(c.text, "rev.md");
    ASSERT_TRUE(parsed) << parsed.error().display();
    auto valid = validate_subagent_definition(*parsed, config, config.model_group_routes);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().display();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().display(), c.error);
    }
  }
}

TEST(SubagentValidation, ModelReferenceResolvesOnlyConfiguredModels) {
  project_fs::TestTree tree;
  const config::EffectiveConfig config = testing::load_config(tree);
  auto tiny = resolve_subagent_model_reference(config, "tiny");
  ASSERT_TRUE(tiny) << tiny.error().display();
  EXPECT_EQ(tiny->qualified.name, "tiny");
  EXPECT_EQ(tiny->snapshot.current(), "tiny");
  auto missing = resolve_subagent_model_reference(config, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "model \"nope\" is not configured");
}

// The definition check stops at its first error, tool policy before models, and logs the
// exit-schema warnings only when the tool policy passed.
TEST(SubagentValidation, CheckOrderAndLoggedWarnings) {
  project_fs::TestTree tree;
  const config::EffectiveConfig config = testing::load_config(tree);
  const std::string two_bad_enums =
      "  exit_tool_schema: {properties: {status: {enum: [partial]}, outcome: {enum: [maybe]}}}\n";
  const struct {
    std::string label;
    std::string keys;
    std::string error;     // empty: valid
    std::size_t warnings;  // logged with the check's target
  } rows[] = {
      {"tool policy before models", "  tools: [exit_tool]\n  model: nope\n" + two_bad_enums,
       "subagent 'rev' lists reserved tool 'exit_tool'; exit handling is controlled by exit_tool_schema", 0},
      {"warnings, then the model error", "  tools: [grep]\n  model: nope\n" + two_bad_enums,
       "subagent 'rev' references unknown model 'nope'", 2},
      {"two warnings and a pass", "  tools: [grep]\n  model: tiny\n" + two_bad_enums, "", 2},
      {"no schema, nothing logged", "  tools: [grep]\n  model: tiny\n", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    base::log::Capture capture;
    auto parsed = parse_subagent_definition(def(row.keys), "rev.md");
    ASSERT_TRUE(parsed) << parsed.error().display();
    auto valid = validate_subagent_definition(*parsed, config, config.model_group_routes);
    EXPECT_EQ(valid ? std::string() : valid.error().display(), row.error);
    std::size_t logged = 0;
    for (const std::string& line : capture.lines()) {
      if (line.find("exit_tool_schema field") == std::string::npos) continue;
      EXPECT_NE(line.find("\"target\":\"ostrawind_daemon::subagent_registry::validate\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
      ++logged;
    }
    EXPECT_EQ(logged, row.warnings);
  }
  EXPECT_EQ(model_reference_error(config, "tiny"), std::nullopt);
  EXPECT_EQ(model_reference_error(config, "nope"), "model \"nope\" is not configured");
}

TEST(SubagentValidation, EnumWarningsListUnrecognisedValues) {
  const auto schema = boost::json::parse(R"({"properties":{
      "outcome":{"enum":["ok","FAILED"]},
      "status":{"enum":["done","partial",3,"Done"]},
      "kind":{"enum":"not a list"}}})");
  const std::vector<std::string> warnings = exit_schema_enum_warnings("rev", schema);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            R"(subagent 'rev': exit_tool_schema field 'status' declares enum value(s) ["\"partial\"", "3"] outside the )"
            "runtime recognition set (success/ok/done/completed, failure/failed/error, cancelled/canceled/cancel). "
            "Exit calls using them are rejected and retried; after the retry budget the payload is salvaged to the "
            "parent as a nonconforming result. Consider aligning the enum with the recognized families.");
  EXPECT_TRUE(exit_schema_enum_warnings("rev", boost::json::parse(R"({"properties":[]})")).empty());
}

TEST(SubagentValidation, SingleFileCheck) {
  project_fs::TestTree tree;
  const config::EffectiveConfig config = testing::load_config(tree);
  const auto misnamed = tree.write("defs/reviewer.md", "---\nname: review\nostrawind: {tools: [grep]}\n---\n");
  auto mismatch = validate_subagent_file(misnamed, &config, nullptr);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "subagent file " + misnamed.string() +
                                            " has 'name: review' but filename stem is 'reviewer'; they must match");

  const auto unknown = tree.write("defs/critic.md",
                                  "---\nname: critic\nostrawind:\n  tools: [grep]\n  model: nope\n"
                                  "  exit_tool_schema: {properties: {status: {enum: [partial]}}}\n---\nSee @notes.txt\n");
  tree.write("defs/notes.txt", "the notes");
  auto without_config = validate_subagent_file(unknown, nullptr, nullptr);
  ASSERT_TRUE(without_config) << without_config.error().display();
  ASSERT_EQ(without_config->size(), 1u);
  EXPECT_NE((*without_config)[0].find(R"(["\"partial\""])"), std::string::npos);
  auto with_config = validate_subagent_file(unknown, &config, &config.model_group_routes);
  ASSERT_FALSE(with_config);
  EXPECT_EQ(with_config.error().display(), "subagent 'critic' references unknown model 'nope'");

  auto absent = validate_subagent_file(tree.path("defs/none.md"), nullptr, nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, SubagentRegistryError::Kind::Io);
  EXPECT_TRUE(absent.error().display().starts_with("I/O error reading " + tree.path("defs/none.md").string() + ": "));
}

}  // namespace
}  // namespace ow::daemon::subagent_registry
