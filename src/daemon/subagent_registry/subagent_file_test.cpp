#include "daemon/subagent_registry/subagent_file.hpp"

#include <cstdio>
#include <fstream>
#include <functional>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/subagent_registry/validation.hpp"
#include "daemon/vfs/vfs.hpp"

namespace ow::daemon::subagent_registry {
namespace {
namespace fs = std::filesystem;

using Check = std::function<void(const SubagentDefinition&)>;

struct ParseCase {
  std::string label;
  std::string text;
  std::string error;   // the display text with "{path}" for the file; empty: parses
  Check check = nullptr;
};

std::string with_path(std::string text, const std::string& path) {
  const std::string marker = "{path}";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + path.size()))
    text.replace(at, marker.size(), path);
  return text;
}

std::string parse_error(std::string message) { return "subagent file {path} front matter parse error: " + message; }

std::string product(std::string_view keys) { return "---\nname: a\nostrawind:\n" + std::string(keys) + "---\nBody\n"; }

// Each case is written to a real file and read back, so CRLF and bytes pass through as on disk.
TEST(SubagentFile, ParsesAndRejectsWithExactTexts) {
  const std::vector<ParseCase> cases = {
      {"CRLF opening", "---\r\nname: a\r\ndescription: d\r\n---\r\nBody\r\n", "",
       [](const SubagentDefinition& d) {
         EXPECT_EQ(d.name, "a");
         EXPECT_EQ(d.description, "d");
       }},
      {"no opening line", "name: a\n---\nBody\n", "subagent file {path} has no front matter"},
      {"never closed", "---\nname: a\nBody\n", "subagent file {path} has no front matter"},
      {"not a mapping", "---\n- a\n- b\n---\n", parse_error("front matter is not a YAML mapping")},
      {"numeric name", "---\nname: 5\n---\n", "subagent file {path} has no 'name' field"},
      {"no name", "---\ndescription: d\n---\n", "subagent file {path} has no 'name' field"},
      {"empty name accepted", "---\nname: \"\"\n---\n", "", [](const SubagentDefinition& d) { EXPECT_EQ(d.name, ""); }},
      {"null description", "---\nname: a\ndescription:\n---\n", parse_error("description field must be a string")},
      {"no description, no section", "---\nname: a\nextra_key: 1\n---\nBody\n", "",
       [](const SubagentDefinition& d) {
         EXPECT_EQ(d.description, "");
         EXPECT_EQ(d.raw_body_template, "Body\n");
         EXPECT_FALSE(d.exit_tool_schema_explicit);
         ASSERT_TRUE(d.exit_tool_schema);
         EXPECT_EQ(*d.exit_tool_schema, boost::json::value(default_exit_tool_schema()));
         EXPECT_EQ(d.exit_tool_schema->as_object().at("additionalProperties"), false);
         EXPECT_FALSE(d.origin);
       }},
      {"null ostrawind", "---\nname: a\nostrawind:\n---\n", parse_error("ostrawind field must be true or a mapping")},
      {"ostrawind false", "---\nname: a\nostrawind: false\n---\n",
       parse_error("ostrawind field must be true or a mapping, not false")},
      {"ostrawind list", "---\nname: a\nostrawind: [1]\n---\n", parse_error("ostrawind field must be true or a mapping")},
      {"ostrawind true", "---\nname: a\nostrawind: true\n---\n", "",
       [](const SubagentDefinition& d) { EXPECT_TRUE(d.tools.empty()); }},
      {"jinja false", product("  jinja: false\n"),
       parse_error("ostrawind.jinja is not supported; subagent bodies render as templates unconditionally")},
      {"jinja before a bad model", product("  model: 3\n  jinja: true\n"),
       parse_error("ostrawind.jinja is not supported; subagent bodies render as templates unconditionally")},
      {"null model", product("  model:\n"), parse_error("model field must be a string")},
      {"both hints", product("  autonomous_hint: careful\n  auto_facet_hint: 3\n  unknown_inner: x\n"), "",
       [](const SubagentDefinition& d) { EXPECT_EQ(d.autonomous_hint, "careful"); }},
      {"old hint name", product("  auto_facet_hint: old\n"), "",
       [](const SubagentDefinition& d) { EXPECT_EQ(d.autonomous_hint, "old"); }},
      {"bad old hint", product("  auto_facet_hint: 3\n"), parse_error("auto_facet_hint field must be a string")},
      {"tools as a string", product("  tools: grep\n"), parse_error("tools field must be a sequence of strings")},
      {"tools with a number", product("  tools: [grep, 3]\n"), parse_error("tools field must contain only strings")},
      {"null tools", product("  tools:\n"), parse_error("tools field must be a sequence of strings")},
      {"fallbacks checked before tools", product("  tools: 1\n  fallback_models: x\n"),
       parse_error("fallback_models field must be a sequence of strings")},
      {"tool groups and a server", product("  tools: [\"tag!ALL\", \"tag!ALL_MCP\", mcp__github, grep]\n"), "",
       [](const SubagentDefinition& d) {
         EXPECT_EQ(d.tools, (std::vector<std::string>{"tag!ALL", "tag!ALL_MCP", "mcp__github", "grep"}));
       }},
      {"tag!all lower case", product("  tools: [\"tag!all\"]\n"),
       parse_error("ostrawind.tools field does not accept 'tag!all'; tag!ALL and tag!ALL_MCP are accepted in tools, "
                   "while tag!<lowercase-name> is reserved for skills_allow / skills_deny")},
      {"tools checked before undeferred", product("  tools: [\"tag!x\"]\n  undeferred_tools: [\"tag!y\"]\n"),
       parse_error("ostrawind.tools field does not accept 'tag!x'; tag!ALL and tag!ALL_MCP are accepted in tools, "
                   "while tag!<lowercase-name> is reserved for skills_allow / skills_deny")},
      {"undeferred tag", product("  tools: [grep]\n  undeferred_tools: [\"tag!ALL\"]\n"),
       parse_error("ostrawind.undeferred_tools field must not contain tag! references (got 'tag!ALL'); "
                   "undeferred_tools is literal-only")},
      {"deny tag", product("  tools_deny: [\"tag!ALL\"]\n"),
       parse_error("ostrawind.tools_deny must not contain tag! references (got 'tag!ALL'); use literal tool names")},
      {"deny server shorthand", product("  tools_deny: [mcp__github__search, mcp__github]\n"),
       parse_error("ostrawind.tools_deny must not contain server shorthands (got 'mcp__github'); use full "
                   "mcp__<server>__<tool> names")},
      {"deny skill", product("  tools: [grep]\n  tools_deny: [mcp__github__search, skill]\n"),
       parse_error("ostrawind.tools_deny cannot deny harness-managed tool 'skill' on subagents; these tools are added "
                   "by the subagent harness after deny runs and cannot be removed. Use allow_subagent_spawn, "
                   "exit_tool_schema, or model configuration to control these tools")},
      {"null spawn flag", product("  allow_subagent_spawn:\n"), parse_error("allow_subagent_spawn field must be a bool")},
      {"quoted true spawn flag", product("  allow_subagent_spawn: \"true\"\n"),
       parse_error("allow_subagent_spawn field must be a bool")},
      {"skills as a map", product("  skills_allow: {a: 1}\n"), parse_error("skills_allow field must be a sequence of strings")},
      {"inherit_tools yes", product("  inherit_tools: \"yes\"\n"), parse_error("inherit_tools field must be a bool")},
      {"exit schema string", product("  tools: [grep]\n  exit_tool_schema: done\n"), "",
       [](const SubagentDefinition& d) {
         EXPECT_TRUE(d.exit_tool_schema_explicit);
         EXPECT_EQ(d.exit_tool_schema, boost::json::value("done"));
       }},
      {"exit schema null", product("  tools: [grep]\n  exit_tool_schema:\n"), "",
       [](const SubagentDefinition& d) {
         EXPECT_TRUE(d.exit_tool_schema_explicit);
         ASSERT_TRUE(d.exit_tool_schema);
         EXPECT_TRUE(d.exit_tool_schema->is_null());
         EXPECT_EQ(validate_subagent_tools(d).error().display(),
                   "subagent 'a' exit_tool_schema must be a JSON object when present");
       }},
      {"every field", product("  model: m\n  fallback_models: [f1, f2]\n  tools: [grep]\n  tools_deny: [glob]\n"
                              "  undeferred_tools: [grep]\n  allow_subagent_spawn: true\n  skills_allow: [s]\n"
                              "  skills_deny: [t]\n  inherit_tools: false\n  exit_tool_schema: {type: object}\n"),
       "",
       [](const SubagentDefinition& d) {
         EXPECT_EQ(d.model, "m");
         EXPECT_EQ(d.fallback_models, (std::vector<std::string>{"f1", "f2"}));
         EXPECT_EQ(d.tools_deny, std::vector<std::string>{"glob"});
         EXPECT_EQ(d.undeferred_tools, std::vector<std::string>{"grep"});
         EXPECT_TRUE(d.allow_subagent_spawn);
         EXPECT_EQ(d.skills_allow, std::vector<std::string>{"s"});
         EXPECT_EQ(d.skills_deny, std::vector<std::string>{"t"});
         EXPECT_EQ(boost::json::serialize(*d.exit_tool_schema), R"({"type":"object"})");
         EXPECT_FALSE(d.skills_access_closed);
       }},
  };
  project_fs::TestTree tree;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ParseCase& c = cases[i];
    SCOPED_TRACE(c.label);
    const fs::path file = tree.write("case" + std::to_string(i) + ".md", c.text);
    auto text = read_definition_text(file);
    ASSERT_TRUE(text);
    auto parsed = parse_subagent_definition(*text, file.string());
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      if (c.check) c.check(*parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().display(), with_path(c.error, file.string()));
    }
  }
}

TEST(SubagentFile, CollectionKeyIsAParseError) {
  auto parsed = parse_subagent_definition("---\nname: a\n? [x, y]\n: 1\n---\n", "f.md");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, SubagentRegistryError::Kind::FrontMatterParse);
  EXPECT_NE(parsed.error().display().find("mapping keys must be strings"), std::string::npos) << parsed.error().display();
}

TEST(SubagentFile, AdvisoryEventsCarryTheFile) {
  base::log::Capture capture;
  ASSERT_TRUE(parse_subagent_definition("---\nname: a\nostrawind: true\nunknown: 1\n---\n", "empty.md"));
  ASSERT_TRUE(parse_subagent_definition("---\nname: b\nostrawind: {inherit_tools: true}\n---\n", "inherit.md"));
  const auto empty = capture.lines_with_message(
      "subagent declares inherit_tools: false (default) and tools: []; the resulting subagent will only have the four "
      "job-control tools \u2014 set inherit_tools: true or list at least one tool");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_NE(empty[0].find(R"("file":"empty.md")"), std::string::npos) << empty[0];
  const auto inherit = capture.lines_with_message(
      "subagent declares inherit_tools: true and skills_allow: [] (allow-all skills); this subagent will have access "
      "to every model-invocable skill in the registry, which is broader than the caller's facet by default. Set an "
      "explicit skills_allow / skills_deny to constrain the delegate's skill surface. (This is intentional for the "
      "shipped general-purpose subagents and is informational.)");
  ASSERT_EQ(inherit.size(), 1u);
  EXPECT_NE(inherit[0].find(R"("file":"inherit.md")"), std::string::npos) << inherit[0];
  EXPECT_EQ(capture.lines_with_message("ignoring unknown YAML front matter field").size(), 1u);
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  if (::pclose(pipe) != 0) output += "\n(exit status non-zero)";
  return output;
}

// The schema checked by python3-jsonschema, and the six shipped front matters, read with PyYAML,
// valid against it.
TEST(SubagentFile, SchemaHoldsForTheShippedDefinitions) {
  if (run("python3 -c 'import jsonschema, yaml'") != "") GTEST_SKIP() << "python3-jsonschema or PyYAML missing";
  project_fs::TestTree tree;
  const fs::path schema = tree.write("schema.json", boost::json::serialize(front_matter_json_schema()));
  for (const char* name : {"researcher", "general-purpose", "general-purpose-mini", "plan-reviewer",
                           "vozovurudad-editor", "content-structure-reviewer"}) {
    auto text = vfs::builtin_virtual_tree()->read_uri("ostrawind://subagents/" + std::string(name) + ".md");
    ASSERT_TRUE(text) << name;
    tree.write("shipped/" + std::string(name) + ".md", *text);
  }
  const std::string script =
      "import json,pathlib,sys,jsonschema,yaml\n"
      "s=json.loads(pathlib.Path(sys.argv[1]).read_text())\n"
      "jsonschema.Draft202012Validator.check_schema(s)\n"
      "v=jsonschema.Draft202012Validator(s)\n"
      "files=sorted(pathlib.Path(sys.argv[2]).glob('*.md'))\n"
      "assert len(files)==6, files\n"
      "for f in files:\n"
      "  fm=yaml.safe_load(f.read_text().split('---\\n',2)[1])\n"
      "  for e in v.iter_errors(fm): print(f.name, e.message)\n"
      "  assert not v.is_valid({k: x for k, x in fm.items() if k != 'name'}), f.name\n"
      "assert not v.is_valid({'name':'a','ostrawind':False})\n"
      "assert v.is_valid({'name':'a','ostrawind':True,'description':None})\n"
      "assert not v.is_valid({'name':'a','ostrawind':{'tools':'grep'}})\n";
  const fs::path check = tree.write("check.py", script);
  EXPECT_EQ(run("python3 " + check.string() + " " + schema.string() + " " + tree.path("shipped").string()), "");
}

}  // namespace
}  // namespace ow::daemon::subagent_registry
