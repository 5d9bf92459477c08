// Tool policy over the built-in names with MCP and plugin names, and discovery over real
// directory trees: which place wins, what a scan skips, and how each failure is reported.
#include "capability_catalog/discovery.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <functional>

#include "base/test_temp_dir.hpp"
#include "core/tool/tool_filters.hpp"

namespace ow::capability_catalog {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

Names builtins() {
  const auto names = core::builtin_tool_names();
  return Names(names.begin(), names.end());
}

Names joined(std::initializer_list<Names> parts) {
  Names out;
  for (const Names& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct PolicyRow {
  std::string what;
  Names tools, deny, undeferred;
  FacetCatalogMetadata metadata;
  std::set<std::string> mcp, plugins;
  Names effective;           // when it resolves
  Names effective_undeferred;
  std::string failing_tool;  // when it fails
};

TEST(ToolPolicy, GroupsShorthandsAppendsAndRemovals) {
  FacetCatalogMetadata servers;
  servers.mcp_server_names = {"s", "t"};
  FacetCatalogMetadata deferred;
  deferred.deferred_loading_in_use = true;
  FacetCatalogMetadata disabling = servers;
  disabling.disabled_tools = {"tool_search", "web_fetch", "exit_tool"};
  const std::set<std::string> mcp = {"mcp__s__b", "mcp__s__a", "mcp__t__x", "mcp__u__y"};
  const std::set<std::string> plugins = {"plugin__acme__run", "plugin__acme__stop", "plugin__zed__go"};
  const Names appends = {"tool_search", "mcp_list_resources", "mcp_read_resource"};
  const std::vector<PolicyRow> rows = {
      {"tag!ALL then a server", {"tag!ALL", "mcp__s"}, {}, {}, servers, mcp, {},
       joined({builtins(), {"mcp__s__a", "mcp__s__b"}, appends}), {}, {}},
      {"every MCP tool in name order", {"tag!ALL_MCP", "grep"}, {}, {}, servers, mcp, {},
       joined({{"mcp__s__a", "mcp__s__b", "mcp__t__x", "mcp__u__y", "grep"}, appends}), {}, {}},
      {"an unknown server adds nothing", {"mcp__u", "grep"}, {}, {}, servers, mcp, {}, joined({{"grep"}, appends}), {}, {}},
      {"plugins by namespace and all", {"plugin__zed", "tag!ALL_PLUGINS"}, {}, {}, {}, {}, plugins,
       {"plugin__zed__go", "plugin__acme__run", "plugin__acme__stop"}, {}, {}},
      {"first seen, no repeats", {"grep", "glob", "grep", "tag!ALL"}, {}, {}, {}, {}, {},
       joined({{"grep", "glob"}, [] {
                 Names rest = builtins();
                 std::erase_if(rest, [](const std::string& n) { return n == "grep" || n == "glob"; });
                 return rest;
               }()}),
       {}, {}},
      {"nothing named, deferred loading", {}, {}, {}, deferred, {}, {}, {"tool_search"}, {}, {}},
      {"nothing named, a server", {}, {}, {}, servers, {}, {}, appends, {}, {}},
      {"deny removes an append", {"grep"}, {"tool_search", "mcp_read_resource"}, {}, servers, {}, {},
       {"grep", "mcp_list_resources"}, {}, {}},
      {"disabled but protected", {"web_fetch", "exit_tool", "grep"}, {}, {"web_fetch", "grep"}, disabling, {}, {},
       {"exit_tool", "grep", "tool_search", "mcp_list_resources", "mcp_read_resource"}, {"grep"}, {}},
      {"undeferred among the tools", {"grep", "glob"}, {}, {"glob"}, {}, {}, {}, {"grep", "glob"}, {"glob"}, {}},
      {"undeferred missing", {"grep"}, {}, {"grep", "glob"}, {}, {}, {}, {}, {}, "glob"},
      {"undeferred denied away", {"grep", "glob"}, {"glob"}, {"grep"}, {}, {}, {}, {"grep"}, {"grep"}, {}},
      {"a plugin tool before plugins are known", {"plugin__acme"}, {}, {"plugin__acme__run"}, {}, {}, {}, {},
       {"plugin__acme__run"}, {}},
      {"a plugin tool behind all plugins", {"tag!ALL_PLUGINS"}, {}, {"plugin__acme__run"}, {}, {}, {}, {},
       {"plugin__acme__run"}, {}},
      {"a plugin tool another plugin's list does not reach", {"plugin__zed"}, {}, {"plugin__acme__run"}, {}, {}, {}, {},
       {}, "plugin__acme__run"},
      {"a plugin tool once plugins are known", {"tag!ALL_PLUGINS"}, {}, {"plugin__acme__gone"}, {}, {}, plugins, {}, {},
       "plugin__acme__gone"},
      {"an MCP tool behind all MCP before names are known", {"tag!ALL_MCP"}, {}, {"mcp__s__a"}, servers, {}, {}, appends,
       {"mcp__s__a"}, {}},
      {"an MCP tool behind its configured server", {"mcp__s"}, {}, {"mcp__s__a"}, servers, {}, {}, appends, {"mcp__s__a"},
       {}},
      {"an MCP tool behind an unconfigured server", {"mcp__x"}, {}, {"mcp__x__a"}, servers, {}, {}, {}, {}, "mcp__x__a"},
      {"an MCP tool once names are known without it", {"tag!ALL_MCP"}, {}, {"mcp__s__gone"}, servers, mcp, {}, {}, {},
       "mcp__s__gone"},
      {"an MCP tool once names are known with it", {"tag!ALL_MCP"}, {}, {"mcp__s__a"}, servers, mcp, {},
       joined({{"mcp__s__a", "mcp__s__b", "mcp__t__x", "mcp__u__y"}, appends}), {"mcp__s__a"}, {}},
  };
  const Names all = builtins();
  for (const PolicyRow& row : rows) {
    const ToolPolicyContext context{row.metadata, all, row.mcp, row.plugins};
    auto resolved = resolve_tool_policy({"review", row.tools, row.deny, row.undeferred}, context);
    if (!row.failing_tool.empty()) {
      ASSERT_FALSE(resolved) << row.what;
      EXPECT_EQ(resolved.error(), FacetParseError::undeferred_not_in_tools("review", row.failing_tool)) << row.what;
      EXPECT_EQ(resolved.error().display(),
                "facet 'review' undefers tool '" + row.failing_tool + "' which is not in its effective tools list");
      continue;
    }
    ASSERT_TRUE(resolved) << row.what << ": " << resolved.error().display();
    EXPECT_EQ(resolved->effective_tools, row.effective) << row.what;
    EXPECT_EQ(resolved->undeferred_tools, row.effective_undeferred) << row.what;
  }
}

TEST(ToolPolicy, PluginNamespaceShorthand) {
  EXPECT_EQ(parse_plugin_namespace_shorthand("plugin__acme-2"), "acme-2");
  for (std::string_view text : {"plugin__", "plugin__Acme", "plugin__acme__run", "plugin__2acme", "plugins__acme", "acme"})
    EXPECT_FALSE(parse_plugin_namespace_shorthand(text)) << text;
}

// ---- discovery over directory trees ----

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string facet_file(std::string_view name, std::string_view body, std::string_view settings = "") {
  return "---\nname: " + std::string(name) + "\nostrawind:\n  tools: [grep]\n" + std::string(settings) + "---\n" +
         std::string(body);
}

class Discovery : public ::testing::Test {
 protected:
  Discovery() {
    fs::create_directories(project());
    input_.project_root = project();
    input_.project_facets_dir = project() / ".ostrawind/facets";
    input_.global_facets_dir = dir_ / "global/facets";
    input_.shipped_facets = {{"plan", "ostrawind://facets/plan.md", "ostrawind://facets/plan.md"},
                             {"execute", "ostrawind://facets/execute.md", "ostrawind://facets/execute.md"}};
    input_.shipped_source_resolver = [](std::string_view source) -> std::optional<std::string> {
      if (source == "ostrawind://facets/plan.md") return facet_file("plan", "shipped plan");
      if (source == "ostrawind://facets/execute.md") return facet_file("execute", "shipped execute");
      return std::nullopt;
    };
    input_.project_file_reader = [](const fs::path& root, std::string_view relative) -> std::expected<std::string, std::string> {
      std::ifstream in(root / relative, std::ios::binary);
      if (!in) return std::unexpected(std::string("no such file"));
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    input_.builtin_tool_names = {"grep", "glob"};
  }
  fs::path project() const { return dir_ / "project"; }
  fs::path project_facets() const { return *input_.project_facets_dir; }
  std::string body_of(const DiscoveredFacets& found, const std::string& name) const {
    const auto it = found.facets.find(name);
    return it == found.facets.end() ? "<none>" : it->second.body;
  }

  base::TempDir dir_;
  FacetDiscoveryInput input_;
};

TEST_F(Discovery, ALaterPlaceReplacesAnEarlierOneByName) {
  write(*input_.global_facets_dir / "plan.md", facet_file("plan", "global plan"));
  write(*input_.global_facets_dir / "review.md", facet_file("review", "global review"));
  write(dir_ / "extra1/review.md", facet_file("review", "extra1 review"));
  write(dir_ / "extra2/review.md", facet_file("review", "extra2 review"));
  write(dir_ / "extra1/lint.md", facet_file("lint", "extra1 lint"));
  write(project_facets() / "plan.md", facet_file("plan", "project plan"));
  write(project() / "docs/execute.md", facet_file("execute", "configured execute"));
  input_.extra_dirs = {dir_ / "extra1", dir_ / "missing", dir_ / "extra2"};
  input_.configured_facets = {{"execute", "docs/execute.md"}};

  auto found = discover_facets(input_);
  ASSERT_TRUE(found) << found.error().v.index();
  EXPECT_EQ(body_of(*found, "plan"), "project plan");
  EXPECT_EQ(body_of(*found, "review"), "extra2 review");
  EXPECT_EQ(body_of(*found, "lint"), "extra1 lint");
  EXPECT_EQ(body_of(*found, "execute"), "configured execute");
  EXPECT_EQ(found->origins.at("plan"), project_facets() / "plan.md");
  EXPECT_EQ(found->origins.at("review"), dir_ / "extra2/review.md");
  EXPECT_EQ(found->origins.at("execute"), project() / "docs/execute.md");
  // Policy applied: the literal tool survives, nothing else is added.
  EXPECT_EQ(found->facets.at("lint").effective_tools, Names{"grep"});
}

TEST_F(Discovery, ShippedFacetsHaveNoOriginAndAShippedSourceDropsAFilesOrigin) {
  write(project_facets() / "plan.md", facet_file("plan", "project plan"));
  input_.configured_facets = {{"plan", "ostrawind://facets/plan.md"}};
  auto found = discover_facets(input_);
  ASSERT_TRUE(found);
  EXPECT_EQ(body_of(*found, "plan"), "shipped plan");
  EXPECT_EQ(body_of(*found, "execute"), "shipped execute");
  EXPECT_TRUE(found->origins.empty());
}

TEST_F(Discovery, OnlyLowerCaseMdFilesAreRead) {
  write(project_facets() / "upper.MD", "not a facet");
  write(project_facets() / "notes.txt", "not a facet");
  write(project_facets() / "noext", "not a facet");
  write(project_facets() / ".md", "not a facet");
  write(project_facets() / "lint.md", facet_file("lint", "lint"));
  auto found = discover_facets(input_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->facets.size(), 3u);
  EXPECT_TRUE(found->facets.contains("lint"));
}

TEST_F(Discovery, SymbolicLinksFollowTheSetting) {
  write(dir_ / "elsewhere/lint.md", facet_file("lint", "linked"));
  fs::create_directories(project_facets());
  fs::create_symlink(dir_ / "elsewhere/lint.md", project_facets() / "lint.md");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "extra-link");
  input_.extra_dirs = {dir_ / "extra-link"};

  input_.follow_symlinks = false;
  auto skipped = discover_facets(input_);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->facets.contains("lint"));
  EXPECT_EQ(skipped->skipped_symlinks, (Names{(dir_ / "extra-link").string(), (project_facets() / "lint.md").string()}));

  input_.follow_symlinks = true;
  auto followed = discover_facets(input_);
  ASSERT_TRUE(followed);
  EXPECT_EQ(body_of(*followed, "lint"), "linked");
  EXPECT_TRUE(followed->skipped_symlinks.empty());
}

TEST_F(Discovery, TheFirstFailureEndsIt) {
  using E = FacetDiscoveryError;
  struct Row {
    std::string what;
    std::function<void()> arrange;
    E error;
  };
  const fs::path dir = project_facets();
  const std::vector<Row> rows = {
      {"a file where the directory belongs",
       [&] { write(dir, "not a directory"); },
       E{E::Io{"Not a directory (os error 20)", dir.string()}}},
      {"a directory named like a facet",
       [&] { fs::create_directories(dir / "x.md"); },
       E{E::Io{"Is a directory (os error 21)", (dir / "x.md").string()}}},
      {"a name that is not the stem",
       [&] { write(dir / "review.md", facet_file("code-review", "b")); },
       E{E::NameMismatch{(dir / "review.md").string(), "code-review", "review"}}},
      {"files in path order",
       [&] {
         write(dir / "b.md", "no front matter");
         write(dir / "a.md", "no front matter either");
       },
       E{E::FacetParse{FacetParseError::no_front_matter((dir / "a.md").string())}}},
      {"a policy failure",
       [&] { write(dir / "lint.md", facet_file("lint", "b", "  undeferred_tools: [glob]\n")); },
       E{E::FacetParse{FacetParseError::undeferred_not_in_tools("lint", "glob")}}},
      {"a configured key naming another definition",
       [&] {
         write(project() / "docs/x.md", facet_file("other", "b"));
         input_.configured_facets = {{"x", "docs/x.md"}};
       },
       E{E::ConfigKeyMismatch{"x", "other"}}},
      {"an absolute configured source",
       [&] { input_.configured_facets = {{"x", "/etc/x.md"}}; },
       E{E::Source{PromptSourceError{PromptSourceError::Kind::AbsoluteSourcePath, "/etc/x.md", ""}}}},
      {"an unknown shipped source",
       [&] { input_.configured_facets = {{"x", "ostrawind://facets/none.md"}}; },
       E{E::Source{PromptSourceError{PromptSourceError::Kind::UnknownShippedSource, "ostrawind://facets/none.md", ""}}}},
      {"an unreadable configured source",
       [&] { input_.configured_facets = {{"x", "docs/none.md"}}; },
       E{E::Source{PromptSourceError{PromptSourceError::Kind::UnreadableSource, "docs/none.md", "no such file"}}}},
      {"no file access",
       [&] {
         input_.configured_facets = {{"x", "docs/none.md"}};
         input_.project_file_reader = nullptr;
       },
       E{E::Source{PromptSourceError{PromptSourceError::Kind::UnreadableSource, "docs/none.md",
                                     std::string(kNoFileAccessCause)}}}},
      {"a configured file that does not parse",
       [&] {
         write(project() / "docs/x.md", "---\nname: x\n");
         input_.configured_facets = {{"x", "docs/x.md"}};
       },
       E{E::FacetParse{FacetParseError::no_front_matter("docs/x.md")}}},
  };
  const FacetDiscoveryInput pristine = input_;
  for (const Row& row : rows) {
    fs::remove_all(project());
    fs::create_directories(project());
    input_ = pristine;
    row.arrange();
    auto found = discover_facets(input_);
    ASSERT_FALSE(found) << row.what;
    EXPECT_EQ(found.error(), row.error) << row.what;
  }
}

TEST(DefinitionSources, Texts) {
  using K = PromptSourceError::Kind;
  EXPECT_EQ((PromptSourceError{K::UnknownShippedSource, "ostrawind://facets/none.md", ""}).display(),
            "unknown shipped prompt source 'ostrawind://facets/none.md'");
  EXPECT_EQ((PromptSourceError{K::AbsoluteSourcePath, "/x.md", ""}).display(),
            "absolute prompt source paths are not supported: /x.md");
  EXPECT_EQ((PromptSourceError{K::UnreadableSource, "../x.md", "path traversal outside project root"}).display(),
            "prompt source '../x.md' is not readable inside the project: path traversal outside project root");
}

TEST(ToolPolicy, SkillTagsExpandThroughTheCallersExpander) {
  FacetDiscoveryInput input;
  input.metadata = {};
  input.expand_skill_tags = [](Names& allow, Names& deny, std::string_view facet) {
    EXPECT_EQ(facet, "review");
    allow = {"expanded"};
    deny.clear();
    return true;
  };
  ParsedFacet facet = *parse_facet(
      "---\nname: review\nostrawind:\n  skills_allow: [tag!research]\n  skills_deny: [x]\n---\n", "review.md");
  ASSERT_TRUE(apply_tool_policy(facet, input));
  EXPECT_EQ(facet.skills_allow, Names{"expanded"});
  EXPECT_TRUE(facet.skills_deny.empty());
  EXPECT_TRUE(facet.skills_access_closed);
}

}  // namespace
}  // namespace ow::capability_catalog
