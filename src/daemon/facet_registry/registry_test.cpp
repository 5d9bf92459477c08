// The facet registry: the shipped facets as they load, what the load adds and refuses, the
// confined reading of configured sources, tool-name updates and runtime registration.
#include "daemon/facet_registry/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "config/effective_config.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/services/plugin_resource_catalog.hpp"
#include "daemon/services/skill_registry.hpp"

namespace ow::daemon::facet_registry {
namespace {

namespace fs = std::filesystem;
namespace cc = capability_catalog;
using Names = std::vector<std::string>;

// No settings: no `ostrawind` block at all.
std::string facet_file(std::string_view name, std::string_view settings, std::string_view body = "Body.\n") {
  const std::string block = settings.empty() ? "" : "ostrawind:\n" + std::string(settings);
  return "---\nname: " + std::string(name) + "\n" + block + "---\n" + std::string(body);
}

bool has(const Names& names, std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

class Registry : public ::testing::Test {
 protected:
  Registry() { tree_.mkdir("project/.ostrawind/facets"); }
  fs::path project() const { return tree_.path("project"); }
  fs::path facets_dir() const { return project_facets_dir(project()); }
  std::expected<FacetRegistryLoad, FacetRegistryError> load(bool follow = true) const {
    return FacetRegistry::discover_and_load_with_metadata(project(), facets_dir(), std::nullopt, {}, metadata_, skills_,
                                                          follow);
  }
  std::string load_error() const {
    auto loaded = load();
    return loaded ? "<loaded>" : loaded.error().display();
  }

  project_fs::TestTree tree_;
  cc::FacetCatalogMetadata metadata_;
  services::InMemorySkillRegistry skills_;
};

TEST_F(Registry, TheShippedFacetsLoadWithTheirSettings) {
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  const FacetRegistry& r = loaded->registry;
  EXPECT_EQ(r.facet_names(), (Names{"execute", "orchestrate", "plan"}));
  EXPECT_TRUE(loaded->symlink_warnings.empty());

  const FacetDefinition& plan = *r.find("plan");
  EXPECT_EQ(plan.model, "@mg:ostrawind:plan_facet");
  EXPECT_EQ(plan.description, "Plan work carefully before making changes.");
  EXPECT_EQ(plan.origin, services::DefinitionOrigin{});
  EXPECT_EQ(plan.colors(), (color::FacetColorPair{{0x00, 0x5f, 0x91}, {0x64, 0xbe, 0xff}}));
  EXPECT_TRUE(plan.autonomous_hint && plan.autonomous_hint->starts_with("This facet is read-only."));
  EXPECT_TRUE(plan.prompt && plan.prompt->find("You are in plan facet.") != std::string::npos);
  EXPECT_EQ(plan.tools, (Names{"tag!ALL", "tag!ALL_MCP", "tag!ALL_PLUGINS"}));
  for (std::string_view denied : {"file_write", "switch_facet", "tool_flow"}) EXPECT_FALSE(has(plan.effective_tools, denied));
  EXPECT_TRUE(has(plan.effective_tools, "write_plan"));
  EXPECT_EQ(plan.undeferred_tools.front(), "file_read");

  const FacetDefinition& execute = *r.find("execute");
  EXPECT_EQ(execute.effective_tools.back(), "switch_facet") << "named after tag!ALL, so after the built-ins";
  EXPECT_FALSE(has(execute.effective_tools, "write_plan"));
  EXPECT_EQ(execute.effective_tools.size(), builtin_tool_names().size() - 3 + 1);
  EXPECT_FALSE(execute.autonomous_hint);
  EXPECT_TRUE(r.find("orchestrate")->compaction_hint->starts_with("This session is coordinating work"));
}

TEST_F(Registry, ProjectFilesGetTheirOriginAndExpandedReferences) {
  tree_.write("project/.ostrawind/facets/notes.txt", "Check the tests.\n");
  tree_.write("project/.ostrawind/facets/review.md",
              facet_file("review", "  tools: [file_read, grep]\n  undeferred_tools: [grep]\n", "You review code. @notes.txt\n"));
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  const FacetDefinition& review = *loaded->registry.find("review");
  EXPECT_EQ(review.origin.v, (services::DefinitionOrigin{services::DefinitionOrigin::Filesystem{
                                 *services::FilesystemOrigin::make(facets_dir() / "review.md")}})
                                 .v);
  EXPECT_NE(review.prompt->find("Check the tests."), std::string::npos) << *review.prompt;
  EXPECT_NE(review.prompt->find("<local-resource"), std::string::npos) << *review.prompt;
  EXPECT_EQ(review.effective_tools, (Names{"file_read", "grep"}));
  EXPECT_EQ(review.undeferred_tools, (Names{"grep"}));
}

TEST_F(Registry, RefusalsCarryTheirTexts) {
  struct Row {
    std::string what;
    std::function<void()> arrange;
    std::string error;
  };
  const fs::path dir = facets_dir();
  const std::vector<Row> rows = {
      {"a file naming another facet",
       [&] { tree_.write("project/.ostrawind/facets/review.md", facet_file("code-review", "")); },
       "facet file " + (dir / "review.md").string() +
           " has 'name: code-review' but filename stem is 'review'; they must match"},
      {"a configured key naming another definition",
       [&] {
         tree_.write("project/docs/x.md", facet_file("other", ""));
         metadata_.configured_facets = {{"x", "docs/x.md"}};
       },
       "facet config key 'x' points to definition named 'other'; they must match"},
      {"an absolute source",
       [&] { metadata_.configured_facets = {{"x", (tree_.root() / "x.md").string()}}; },
       "facet source 'shared capability discovery' failed: absolute prompt source paths are not supported: " +
           (tree_.root() / "x.md").string()},
      {"a source above the project",
       [&] {
         tree_.write("outside.md", facet_file("x", ""));
         metadata_.configured_facets = {{"x", "../outside.md"}};
       },
       "facet source 'shared capability discovery' failed: prompt source '../outside.md' is not readable inside the "
       "project: path traversal outside project root"},
      {"a source through a linked directory",
       [&] {
         tree_.write("elsewhere/x.md", facet_file("x", ""));
         tree_.symlink("project/docs", tree_.path("elsewhere"));
         metadata_.configured_facets = {{"x", "docs/x.md"}};
       },
       "facet source 'shared capability discovery' failed: prompt source 'docs/x.md' is not readable inside the "
       "project: path traversal outside project root"},
      {"a shipped source the program lacks",
       [&] { metadata_.configured_facets = {{"x", "ostrawind://facets/none.md"}}; },
       "facet source 'shared capability discovery' failed: unknown shipped prompt source 'ostrawind://facets/none.md'"},
      {"a server shorthand denied",
       [&] { tree_.write("project/.ostrawind/facets/x.md", facet_file("x", "  tools_deny: [mcp__github]\n")); },
       "facet file " + (dir / "x.md").string() +
           " front matter parse error: ostrawind.tools_deny must not contain server or plugin shorthands (got "
           "'mcp__github'); use full synthetic tool names"},
      {"a tool denied and undeferred",
       [&] {
         tree_.write("project/.ostrawind/facets/x.md",
                     facet_file("x", "  tools: [grep]\n  tools_deny: [grep]\n  undeferred_tools: [grep]\n"));
       },
       "facet 'x' has 'grep' in both tools_deny and undeferred_tools; a denied tool cannot be eagerly schema-exposed"},
      {"an unreadable file",
       [&] { tree_.mkdir("project/.ostrawind/facets/x.md"); },
       "I/O error reading " + (dir / "x.md").string() + ": Is a directory (os error 21)"},
      {"bad transitions",
       [&] { tree_.write("project/.ostrawind/facets/x.md", facet_file("x", "  facet_transitions: 1\n")); },
       "facet file " + (dir / "x.md").string() +
           " has a 'transitions' field but it is not a mapping; each entry must be a mapping with 'allowed' (bool) and "
           "optional 'condition' (string)"},
  };
  for (const Row& row : rows) {
    fs::remove_all(tree_.root());
    fs::create_directories(dir);
    metadata_ = {};
    row.arrange();
    EXPECT_EQ(load_error(), row.error) << row.what;
  }
}

TEST_F(Registry, ASkippedLinkBecomesAWarning) {
  tree_.write("elsewhere/lint.md", facet_file("lint", ""));
  tree_.symlink("project/.ostrawind/facets/lint.md", tree_.path("elsewhere/lint.md"));
  auto loaded = load(false);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_FALSE(loaded->registry.find("lint"));
  EXPECT_EQ(loaded->symlink_warnings,
            (std::vector<core::SymlinkWarningInfo>{{(facets_dir() / "lint.md").string(), "symlink skipped by configuration"}}));
  auto followed = load(true);
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_TRUE(followed->registry.find("lint"));
}

TEST_F(Registry, AnEmptyRegistryAndItsListings) {
  const FacetRegistry empty;
  EXPECT_FALSE(empty.get("execute"));
  EXPECT_TRUE(empty.list().empty());
  EXPECT_TRUE(empty.facet_names().empty());

  FacetRegistry r = FacetRegistry().with_facet({.name = "b"}).with_facet({.name = "a", .model = "m1"});
  r = std::move(r).with_facet({.name = "a", .model = "m2"});
  EXPECT_EQ(r.list(), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(r.get("a")->model, "m2");
  EXPECT_FALSE(r.get("A"));
  const auto colors = r.facet_theme_colors();
  EXPECT_EQ(colors.at("a"), color::generate_accent("a"));
  FacetDefinition half{.name = "c"};
  half.color_dark = color::FacetColor{1, 2, 3};
  EXPECT_EQ(half.colors(), (color::FacetColorPair{color::generate_accent("c").light, {1, 2, 3}}));
}

TEST_F(Registry, PublishedMcpNamesReresolveEveryFacet) {
  metadata_.mcp_server_names = {"s"};
  tree_.write("project/.ostrawind/facets/mcp.md",
              facet_file("mcp", "  tools: [grep, tag!ALL_MCP]\n  undeferred_tools: [mcp__s__t]\n"));
  auto loaded = load();
  ASSERT_TRUE(loaded) << "an undeferred MCP tool behind tag!ALL_MCP loads before names are known: "
                      << loaded.error().display();
  FacetRegistry r = std::move(loaded->registry);
  EXPECT_EQ(r.find("mcp")->undeferred_tools, Names{"mcp__s__t"});

  config::EffectiveConfig config;
  config.config.mcp_servers.emplace("s", config::McpServerConfig{});
  r.set_mcp_tool_names({"mcp__s__t", "mcp__s__a", "mcp__s__t"}, config);
  EXPECT_EQ(r.mcp_tool_names(), (std::set<std::string>{"mcp__s__a", "mcp__s__t"}));
  EXPECT_EQ(r.find("mcp")->effective_tools,
            (Names{"grep", "mcp__s__a", "mcp__s__t", "tool_search", "mcp_list_resources", "mcp_read_resource"}));
  EXPECT_EQ(r.find("mcp")->tools, (Names{"grep", "tag!ALL_MCP"})) << "the authored list stays";

  // Published without it: the facet keeps what it had, and one warning names it.
  const FacetDefinition before = *r.find("mcp");
  base::log::Capture capture;
  r.set_mcp_tool_names({"mcp__s__other"}, config);
  EXPECT_EQ(*r.find("mcp"), before);
  const auto warnings = capture.lines_with_message("runtime facet tool policy validation failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(R"("facet":"mcp")"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("undefers tool 'mcp__s__t'"), std::string::npos) << warnings[0];

  r.set_mcp_tool_names({}, config);
  EXPECT_TRUE(r.mcp_tool_names().empty());
  EXPECT_EQ(r.find("mcp")->effective_tools, (Names{"grep", "tool_search", "mcp_list_resources", "mcp_read_resource"}));
}

TEST_F(Registry, PluginFacetsNeedAPluginOriginAndNeverReplace) {
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  FacetRegistry r = std::move(loaded->registry);
  const services::InMemoryPluginResourceCatalog catalog;
  FacetDefinition from_file{.name = "review"};
  from_file.origin.v = services::DefinitionOrigin::Filesystem{*services::FilesystemOrigin::make(facets_dir() / "r.md")};
  auto refused = r.register_runtime_facet(from_file, catalog, skills_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "facet file review front matter parse error: plugin facet registration requires a plugin origin");

  FacetDefinition review{.name = "review", .skills_allow = {"tag!ALL"}};
  review.origin.v = services::DefinitionOrigin::Plugin{"acme", "d1", "facets/review.md"};
  auto registered = r.register_runtime_facet(review, catalog, skills_);
  ASSERT_TRUE(registered && *registered);
  EXPECT_EQ((*registered)->skills_allow, Names{}) << "no skills to expand to";
  EXPECT_TRUE((*registered)->skills_access_closed);
  EXPECT_EQ(*r.find("review"), **registered);

  FacetDefinition plan{.name = "plan", .model = "plugin-model"};
  plan.origin = review.origin;
  auto shadowed = r.register_runtime_facet(plan, catalog, skills_);
  ASSERT_TRUE(shadowed);
  EXPECT_FALSE(*shadowed);
  EXPECT_EQ(r.find("plan")->model, "@mg:ostrawind:plan_facet");
}

}  // namespace
}  // namespace ow::daemon::facet_registry
