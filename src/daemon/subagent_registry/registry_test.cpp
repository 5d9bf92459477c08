#include "daemon/subagent_registry/registry.hpp"

#include <functional>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "daemon/skill_registry/registry.hpp"
#include "daemon/subagent_registry/test_config.hpp"

namespace ow::daemon::subagent_registry {
namespace {
namespace fs = std::filesystem;

std::string agent(std::string_view name, std::string_view description, std::string_view tools = "[grep, glob]",
                  std::string_view body = "Body\n") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\nostrawind:\n  tools: " + std::string(tools) + "\n---\n" + std::string(body);
}

// A global directory, two extra directories (the second a symbolic link), the project's
// .ostrawind/subagents and a configuration whose `subagents:` map names a project file.
struct Fixture {
  project_fs::TestTree tree;
  fs::path project = tree.mkdir("project");
  fs::path global = tree.mkdir("global-config/subagents");
  fs::path extra = tree.mkdir("extra");
  fs::path real_extra = tree.mkdir("real-extra");
  fs::path linked_extra = tree.symlink("linked-extra", real_extra);
  fs::path project_dir = tree.mkdir("project/.ostrawind/subagents");
  services::InMemorySkillRegistry skills;
  bool follow = true;
  config::EffectiveConfig config = testing::load_config(tree, "subagents:\n  reviewer: {source: defs/reviewer.md}\n");

  SubagentDirectories dirs() const {
    return SubagentDirectories{project, project_dir, resolve_global_subagents_dir(tree.path("global-config")),
                               {extra, linked_extra}};
  }
  std::expected<SubagentRegistry, SubagentRegistryError> load() const {
    return SubagentRegistry::discover_and_load_with_extra_dirs(dirs(), config, skills, follow, config.model_group_routes);
  }
  void spice(config::SpiceLevel level) {
    if (!config.config.daemon) config.config.daemon.emplace();
    config.config.daemon->spice_level = level;
  }
};

TEST(SubagentRegistry, LaterSourcesWinAndRemovingThemWalksDown) {
  Fixture f;
  f.tree.write("global-config/subagents/reviewer.md", agent("reviewer", "global"));
  f.tree.write("extra/reviewer.md", agent("reviewer", "extra"));
  f.tree.write("real-extra/reviewer.md", agent("reviewer", "linked extra"));
  f.tree.write("project/.ostrawind/subagents/reviewer.md", agent("reviewer", "project"));
  f.tree.write("project/defs/reviewer.md", agent("reviewer", "configured"));
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"configured", [&] { f.config.config.subagents.clear(); }},
      {"project", [&] { fs::remove(f.project_dir / "reviewer.md"); }},
      {"linked extra", [&] { fs::remove(f.real_extra / "reviewer.md"); }},
      {"extra", [&] { fs::remove(f.extra / "reviewer.md"); }},
      {"global", [] {}},
  };
  for (const auto& [expected, next] : steps) {
    SCOPED_TRACE(expected);
    auto registry = f.load();
    ASSERT_TRUE(registry) << registry.error().display();
    auto reviewer = registry->get("reviewer");
    ASSERT_TRUE(reviewer);
    EXPECT_EQ(reviewer->description, expected);
    EXPECT_FALSE(registry->get("Reviewer"));
    next();
  }
}

TEST(SubagentRegistry, IgnoredEntriesAndSkippedLinksWithFollowingOnAndOff) {
  Fixture f;
  f.config.config.subagents.clear();
  f.tree.write("project/.ostrawind/subagents/reviewer.MD", "not a definition");
  f.tree.write("project/.ostrawind/subagents/reviewer.txt", "not a definition");
  f.tree.write("project/.ostrawind/subagents/readme", "not a definition");
  f.tree.write("real-extra/linked.md", agent("linked", "through the linked directory"));
  const fs::path target = f.tree.write("elsewhere/alias.md", agent("alias", "a linked file"));
  f.tree.symlink("project/.ostrawind/subagents/alias.md", target);
  // A symbolic link for the global directory itself is still scanned with following off.
  f.tree.write("real-global/subagents/global-only.md", agent("global-only", "g"));
  fs::remove(f.global);
  fs::remove(f.tree.path("global-config"));
  f.tree.symlink("global-config", f.tree.path("real-global"));

  auto followed = f.load();
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(followed->names(), (std::vector<std::string>{"alias", "general-purpose", "general-purpose-mini",
                                                         "global-only", "linked", "plan-reviewer", "researcher"}));
  EXPECT_TRUE(followed->skipped().empty());

  f.follow = false;
  auto strict = f.load();
  ASSERT_TRUE(strict) << strict.error().display();
  EXPECT_EQ(strict->names(), (std::vector<std::string>{"general-purpose", "general-purpose-mini", "global-only",
                                                       "plan-reviewer", "researcher"}));
  EXPECT_EQ(strict->skipped(),
            (std::vector<services::SymlinkSkipNotice>{
                {f.linked_extra.string(), "symlinked extra subagent directory skipped by configuration"},
                {(f.project_dir / "alias.md").string(), "subagent definition file"}}));
}

struct ErrorCase {
  std::string label;
  std::function<void(Fixture&)> arrange;
  std::function<std::string(const Fixture&)> error;
};

TEST(SubagentRegistry, OneBadSourceAbortsTheLoad) {
  const std::vector<ErrorCase> cases = {
      {"stem mismatch",
       [](Fixture& f) { f.tree.write("project/.ostrawind/subagents/review.md", agent("reviewer", "x")); },
       [](const Fixture& f) {
         return "subagent file " + (f.project_dir / "review.md").string() +
                " has 'name: reviewer' but filename stem is 'review'; they must match";
       }},
      {"directory named x.md",
       [](Fixture& f) { f.tree.mkdir("extra/x.md"); },
       [](const Fixture& f) { return "I/O error reading " + (f.extra / "x.md").string() + ": Is a directory (os error 21)"; }},
      {"config key mismatch",
       [](Fixture& f) { f.tree.write("project/defs/reviewer.md", agent("critic", "x")); },
       [](const Fixture&) {
         return std::string("subagent config key 'reviewer' points to definition named 'critic'; they must match");
       }},
      {"configured source missing", [](Fixture&) {},
       [](const Fixture&) {
         return std::string("subagent source 'defs/reviewer.md' failed: prompt source 'defs/reviewer.md' is not "
                            "readable inside the project: ");
       }},
      {"invalid global file",
       [](Fixture& f) {
         f.tree.write("global-config/subagents/bad.md", "---\nname: bad\nostrawind:\n  tools: [exit_tool]\n---\n");
       },
       [](const Fixture&) {
         return std::string(
             "subagent 'bad' lists reserved tool 'exit_tool'; exit handling is controlled by exit_tool_schema");
       }},
      {"unknown model in an extra file",
       [](Fixture& f) {
         f.tree.write("extra/m.md", "---\nname: m\nostrawind:\n  tools: [grep]\n  model: fast\n---\n");
       },
       [](const Fixture&) {
         return std::string("subagent 'm' references unknown model 'fast (a model group; reference it as '@mg:fast', "
                            "'@modelgroup:fast', 'mg:fast', or 'modelgroup:fast')'");
       }},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    if (c.label != "configured source missing") f.tree.write("project/defs/reviewer.md", agent("reviewer", "ok"));
    c.arrange(f);
    auto registry = f.load();
    ASSERT_FALSE(registry);
    // The project layer's own wording follows the fixed prefix.
    EXPECT_TRUE(registry.error().display().starts_with(c.error(f))) << registry.error().display();
    if (c.label != "configured source missing") {
      EXPECT_EQ(registry.error().display(), c.error(f));
    }
  }
}

TEST(SubagentRegistry, ShippedDefinitionsBySpiceLevel) {
  Fixture f;
  f.config.config.subagents.clear();
  f.spice(config::SpiceLevel::minimal);
  auto minimal = f.load();
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_EQ(minimal->names(), (std::vector<std::string>{"general-purpose", "general-purpose-mini"}));

  services::SkillDefinition research;
  research.name = "web-research";
  research.tags = {"research"};
  f.skills = services::InMemorySkillRegistry({research});
  f.spice(config::SpiceLevel::full);
  auto full = f.load();
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->names(),
            (std::vector<std::string>{"content-structure-reviewer", "general-purpose", "general-purpose-mini",
                                      "plan-reviewer", "researcher", "vozovurudad-editor"}));
  struct Row {
    std::string name, model;
    std::vector<std::string> tools, undeferred, required;
    bool inherit;
  };
  const std::vector<std::string> five = {"file_read", "grep", "glob", "web_search", "web_fetch"};
  std::vector<std::string> plan_tools = five;
  plan_tools.push_back("tag!ALL_MCP");
  const std::vector<Row> rows = {
      {"researcher", "@mg:ostrawind:researcher", five, {"grep", "glob", "web_search", "web_fetch"}, {"summary"}, false},
      {"general-purpose", "@mg:ostrawind:general-purpose", {}, {}, {"summary"}, true},
      {"general-purpose-mini", "@mg:ostrawind:general-purpose-mini", {}, {}, {"summary"}, true},
      {"plan-reviewer", "@mg:ostrawind:plan_reviewer", plan_tools, five, {"summary", "findings"}, false},
      {"vozovurudad-editor", "@mg:ostrawind:vozovurudad_editor", {"file_read"}, {"file_read"},
       {"summary", "findings", "limitations"}, false},
      {"content-structure-reviewer", "@mg:ostrawind:content_structure_reviewer", {"file_read"}, {"file_read"},
       {"summary", "findings", "limitations"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = full->get(row.name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->model, row.model);
    EXPECT_EQ(d->tools, row.tools);
    EXPECT_EQ(d->undeferred_tools, row.undeferred);
    EXPECT_EQ(d->inherit_tools, row.inherit);
    EXPECT_FALSE(d->allow_subagent_spawn);
    EXPECT_TRUE(d->exit_tool_schema_explicit);
    ASSERT_TRUE(d->exit_tool_schema && d->exit_tool_schema->is_object());
    const boost::json::object& schema = d->exit_tool_schema->as_object();
    EXPECT_EQ(schema.at("additionalProperties"), false);
    boost::json::array required;
    for (const std::string& r : row.required) required.emplace_back(r);
    EXPECT_EQ(schema.at("required"), required);
    EXPECT_EQ(boost::json::serialize(services::definition_origin_json(d->origin_or_builtin())), R"({"kind":"builtin"})");
    EXPECT_FALSE(d->description.empty());
  }
  // The research tag expands to the tagged skill; an allow list that expands to nothing closes access.
  EXPECT_EQ(full->get("researcher")->skills_allow, std::vector<std::string>{"web-research"});
  EXPECT_FALSE(full->get("researcher")->skills_access_closed);
  EXPECT_EQ(full->get("vozovurudad-editor")->skills_allow, std::vector<std::string>{"ostrawind:reducing-vozovurudad"});
  EXPECT_FALSE(full->get("vozovurudad-editor")->skills_access_closed);
  EXPECT_EQ(full->get("content-structure-reviewer")->skills_deny, std::vector<std::string>{"*"});
  f.skills = services::InMemorySkillRegistry();
  auto no_skills = f.load();
  ASSERT_TRUE(no_skills);
  EXPECT_TRUE(no_skills->get("researcher")->skills_allow.empty());
  EXPECT_TRUE(no_skills->get("researcher")->skills_access_closed);
}

TEST(SubagentRegistry, FingerprintFollowsContentNotOrder) {
  Fixture f;
  f.config.config.subagents.clear();
  for (int i = 0; i < 12; ++i) {
    const std::string name = "agent" + std::to_string(i);
    f.tree.write("project/.ostrawind/subagents/" + name + ".md", agent(name, "d"));
  }
  auto first = f.load();
  auto second = f.load();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->canonical_fingerprint(), second->canonical_fingerprint());
  EXPECT_TRUE(first->canonical_fingerprint().starts_with(R"([{"name":"agent0","description":"d","model":null,)"));

  f.tree.write("project/.ostrawind/subagents/agent3.md", agent("agent3", "d", "[glob, grep]"));
  auto reordered = f.load();
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->canonical_fingerprint(), first->canonical_fingerprint());

  f.tree.write("project/.ostrawind/subagents/agent3.md", agent("agent3", "d", "[glob, grep]", "Edited\n"));
  auto edited = f.load();
  ASSERT_TRUE(edited);
  EXPECT_NE(edited->canonical_fingerprint(), first->canonical_fingerprint());
}

TEST(SubagentRegistry, FilesystemBodiesExpandLocalReferences) {
  Fixture f;
  f.config.config.subagents.clear();
  f.tree.write("project/.ostrawind/subagents/guide.md", agent("guide", "d", "[grep]", "Read @notes.txt first.\n"));
  f.tree.write("project/.ostrawind/subagents/notes.txt", "the notes");
  auto registry = f.load();
  ASSERT_TRUE(registry) << registry.error().display();
  const std::string body = registry->get("guide")->raw_body_template;
  EXPECT_NE(body.find("the notes"), std::string::npos) << body;
  EXPECT_NE(body.find("<local-resource"), std::string::npos) << body;
}

TEST(SubagentRegistry, PluginDefinitionsNeverReplace) {
  Fixture f;
  f.config.config.subagents.clear();
  f.tree.write("project/.ostrawind/subagents/reviewer.md", agent("reviewer", "project"));
  auto registry = f.load();
  ASSERT_TRUE(registry);
  auto plugin_def = [](std::string name) {
    auto d = parse_subagent_definition(agent(name, "plugin"), "plugin+pack://subagents/" + name + ".md");
    d->origin = services::DefinitionOrigin{services::DefinitionOrigin::Plugin{"pack", "sha256:1", "subagents/x.md"}};
    return *d;
  };
  auto shadowed = register_plugin_subagent(plugin_def("reviewer"), nullptr, f.config, f.skills,
                                           f.config.model_group_routes, registry->map());
  ASSERT_TRUE(shadowed);
  EXPECT_FALSE(*shadowed);
  EXPECT_EQ(registry->get("reviewer")->description, "project");

  auto added = register_plugin_subagent(plugin_def("linter"), nullptr, f.config, f.skills, f.config.model_group_routes,
                                        registry->map());
  ASSERT_TRUE(added && *added);
  EXPECT_EQ((*added)->description, "plugin");
  EXPECT_TRUE(registry->get("linter"));

  SubagentDefinition local = plugin_def("local");
  local.origin.reset();
  auto refused =
      register_plugin_subagent(local, nullptr, f.config, f.skills, f.config.model_group_routes, registry->map());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "subagent file local front matter parse error: plugin subagent registration requires a plugin origin");
}

}  // namespace
TEST(SubagentRegistry, AConfiguredPluginSourceReadsThePublishedResourcesAndInlinesItsPackageFiles) {
  project_fs::TestTree tree;
  const config::EffectiveConfig config =
      testing::load_config(tree, "subagents:\n  scout: {source: \"plugin+kit://subagents/scout.md\"}\n");
  auto resources = std::make_shared<services::InMemoryPluginResourceCatalog>();
  resources->add_plugin("kit", "ab");
  resources->add_file("kit", "subagents/scout.md", agent("scout", "Scouts", "[grep]", "Use @../templates/checklist.md\n"));
  resources->add_file("kit", "templates/checklist.md", "- {tests} pass\n");
  skill_registry::SkillRegistry skills;
  skills.set_plugin_catalog({{"kit", "ab"}}, resources);
  const SubagentDirectories dirs{tree.mkdir("project"), std::nullopt, std::nullopt, {}};

  auto registry = SubagentRegistry::discover_and_load_with_extra_dirs(dirs, config, skills, true, config.model_group_routes);
  ASSERT_TRUE(registry) << registry.error().display();
  const auto scout = registry->get("scout");
  ASSERT_TRUE(scout);
  EXPECT_EQ(scout->raw_body_template,
            "Use <local-resource>\n  <path>../templates/checklist.md</path>\n  <content>- {{ \"{\" }}tests} "
            "pass\n</content>\n</local-resource>\n");

  // Before any plugin publication the source waits; the publication registers it.
  auto waiting = SubagentRegistry::discover_and_load_with_extra_dirs(dirs, config, services::InMemorySkillRegistry{},
                                                                     true, config.model_group_routes);
  ASSERT_TRUE(waiting) << waiting.error().display();
  EXPECT_FALSE(waiting->get("scout"));
  ASSERT_TRUE(register_configured_plugin_sources(config, skills, config.model_group_routes, *resources, waiting->map()));
  ASSERT_TRUE(waiting->get("scout"));
  EXPECT_EQ(waiting->get("scout")->raw_body_template, scout->raw_body_template);
}

}  // namespace ow::daemon::subagent_registry
