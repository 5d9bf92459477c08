// One facet file on its own: the strict parse, offline validation over real files with its
// failures and warnings, and the inspection of the shipped and global facets.
#include "daemon/facet_registry/definition_file.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "config/effective_config.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/vfs/shipped_facets.hpp"

namespace ow::daemon::facet_registry {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

std::string definition_text(std::string_view name, std::string_view settings, std::string_view extra_keys = "") {
  return "---\nname: " + std::string(name) + "\n" + std::string(extra_keys) + "ostrawind:\n" + std::string(settings) +
         "---\nBody.\n";
}

TEST(FacetDefinitionFile, TheStrictParseChecksTopLevelKeys) {
  {
    base::log::Capture capture;
    auto parsed = parse_facet_definition(definition_text("review", "  tools: [grep]\n", "owner: me\n"), "review.md");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->name, "review");
    EXPECT_EQ(parsed->origin, services::DefinitionOrigin{});
    EXPECT_EQ(parsed->effective_tools, Names{"grep"}) << "no tool policy is resolved yet";
    const auto warned = capture.lines_with_message("ignoring unknown YAML front matter field");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(R"("field":"owner")"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(R"("definition_kind":"facet")"), std::string::npos) << warned[0];
  }
  struct Row {
    std::string what;
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a number key", definition_text("review", "  tools: [grep]\n", "1: x\n"),
       "facet file review.md front matter parse error: front matter keys must be strings"},
      {"a catalog parse failure keeps its kind", "---\nostrawind: false\n---\n",
       "facet file review.md front matter parse error: ostrawind field must be true or a mapping, not false"},
      {"no front matter", "Body only.\n", "facet file review.md has no front matter"},
  };
  for (const Row& row : rows) {
    auto parsed = parse_facet_definition(row.text, "review.md");
    ASSERT_FALSE(parsed) << row.what;
    EXPECT_EQ(parsed.error().display(), row.error) << row.what;
  }
}

TEST(FacetDefinitionFile, ValidationFailsOnWhatStopsALoadAndWarnsAboutUnknownTools) {
  project_fs::TestTree tree;
  const std::string my_tool_warning = unknown_tool_warning("my_tool");
  struct Row {
    std::string what;
    std::string file;
    std::string text;
    Names warnings;       // when it passes
    std::string error;    // when it fails
  };
  const std::vector<Row> rows = {
      {"a name other than the stem", "review.md", definition_text("code-review", "  tools: [grep]\n"), {},
       "facet file " + tree.path("review.md").string() +
           " has 'name: code-review' but filename stem is 'review'; they must match"},
      {"an undeferred tool outside the tools", "a.md",
       definition_text("a", "  tools: [file_read, grep]\n  undeferred_tools: [web_fetch]\n"), {},
       "facet 'a' undefers tool 'web_fetch' which is not in its effective tools list"},
      {"the same under tag!ALL", "b.md", definition_text("b", "  tools: [tag!ALL]\n  undeferred_tools: [web_fetch]\n"), {},
       ""},
      {"the same under a server shorthand", "c.md",
       definition_text("c", "  tools: [mcp__github]\n  undeferred_tools: [web_fetch]\n"), {}, ""},
      {"one unknown tool among known ones", "d.md",
       definition_text("d", "  tools: [file_read, mcp__github__search, my_tool, tool_search, switch_facet, "
                            "plugin__acme__lint, mcp_read_resource]\n"),
       {my_tool_warning}, ""},
      {"the file is missing", "missing.md", "", {}, "I/O error reading " + tree.path("missing.md").string() +
                                                   ": No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    if (!row.text.empty()) tree.write(row.file, row.text);
    auto validated = validate_facet_file(tree.path(row.file));
    if (row.error.empty()) {
      ASSERT_TRUE(validated) << row.what << ": " << validated.error().display();
      EXPECT_EQ(*validated, row.warnings) << row.what;
    } else {
      ASSERT_FALSE(validated) << row.what;
      EXPECT_EQ(validated.error().display(), row.error) << row.what;
    }
  }
  EXPECT_EQ(my_tool_warning,
            "tool 'my_tool' is not a known built-in, synthetic-append, or MCP tool name; it may be an extension tool or "
            "a typo (tool membership is only resolved when the daemon loads)");
}

Names names_of(const std::vector<FacetInspection>& facets) {
  Names out;
  for (const FacetInspection& f : facets) out.push_back(f.definition.name);
  return out;
}

TEST(FacetInspectionReport, AGlobalFileReplacesAShippedFacetAndFailuresAreCollected) {
  project_fs::TestTree tree;
  const fs::path global = tree.mkdir("facets");
  tree.write("facets/plan.md", definition_text("plan", "  tools: [grep]\n"));
  tree.write("facets/zeta.md", definition_text("zeta", "  tools: [tag!ALL]\n"));
  tree.write("facets/alpha.md", definition_text("alpha", "  tools: [grep]\n"));
  tree.write("facets/wrong.md", definition_text("right", "  tools: [grep]\n"));
  tree.write("facets/notes.txt", "not a facet");
  const config::EffectiveConfig config;

  const FacetInspectionReport report = FacetRegistry::inspect_builtins_and_global(global, config);
  EXPECT_EQ(names_of(report.built_in), (Names{"execute", "orchestrate"}));
  EXPECT_EQ(names_of(report.user), (Names{"alpha", "plan", "zeta"}));
  EXPECT_EQ(report.user[1].kind, FacetInspectionKind::user_override);
  EXPECT_EQ(report.user[1].path, tree.path("facets/plan.md").string());
  EXPECT_EQ(report.user[0].kind, FacetInspectionKind::user);
  EXPECT_EQ(report.user[1].definition.origin, services::DefinitionOrigin{}) << "inspection sets no origin";
  EXPECT_EQ(report.built_in[0].kind, FacetInspectionKind::built_in);
  EXPECT_EQ(report.built_in[0].path, std::nullopt);
  EXPECT_GT(report.user[2].definition.effective_tools.size(), 40u) << "tag!ALL resolved over the built-ins";
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0].path, tree.path("facets/wrong.md").string());
  EXPECT_EQ(report.errors[0].message, "facet file " + tree.path("facets/wrong.md").string() +
                                          " has 'name: right' but filename stem is 'wrong'; they must match");

  // A shipped source that cannot be read is reported as the empty file it reads as.
  const ShippedSourceReader unreadable = [](std::string_view source) -> std::expected<std::string, std::string> {
    if (source == "ostrawind://facets/execute.md") return std::unexpected(std::string("gone"));
    return std::string(*vfs::shipped_facet_body(source));
  };
  const FacetInspectionReport broken = FacetRegistry::inspect_builtins_and_global_with(std::nullopt, config, unreadable);
  EXPECT_EQ(names_of(broken.built_in), (Names{"plan", "orchestrate"}));
  EXPECT_TRUE(broken.user.empty());
  ASSERT_EQ(broken.errors.size(), 1u);
  const capability_catalog::ShippedFacet execute = capability_catalog::shipped_facets()[1];
  EXPECT_EQ(broken.errors[0].path, execute.label);
  EXPECT_EQ(broken.errors[0].message, "facet file " + std::string(execute.label) + " has no front matter");

  // A global directory that cannot be listed is one failure and no user facets.
  const fs::path not_a_directory = tree.write("file", "x");
  const FacetInspectionReport unlisted = FacetRegistry::inspect_builtins_and_global(not_a_directory, config);
  EXPECT_EQ(unlisted.built_in.size(), 3u);
  EXPECT_TRUE(unlisted.user.empty());
  ASSERT_EQ(unlisted.errors.size(), 1u);
  EXPECT_EQ(unlisted.errors[0].message,
            "I/O error reading " + not_a_directory.string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace ow::daemon::facet_registry
