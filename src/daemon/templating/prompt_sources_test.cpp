#include "daemon/templating/prompt_sources.hpp"

#include <gtest/gtest.h>

#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::templating {
namespace {

TEST(ShippedSubagents, ChosenBySpiceLevel) {
  EXPECT_EQ(shipped_subagents_at_spice(0), (std::vector<std::string>{"ostrawind://subagents/general-purpose.md",
                                                                     "ostrawind://subagents/general-purpose-mini.md"}));
  EXPECT_EQ(shipped_subagents_at_spice(1).size(), 4u);
  EXPECT_EQ(shipped_subagents_at_spice(1)[0], "ostrawind://subagents/researcher.md");
  EXPECT_EQ(shipped_subagents_at_spice(2).size(), 6u);
  EXPECT_EQ(shipped_subagents_at_spice(7).size(), 6u);
}

TEST(ResolveDefinitionSource, EachFormAndItsErrors) {
  project_fs::TestTree tree;
  tree.write("p/agents/helper.md", "helper text");
  tree.write("secret.md", "x");
  services::InMemoryVirtualTree shipped;
  shipped.add("ostrawind://subagents/researcher.md", "researcher text");
  services::InMemoryPluginResourceCatalog plugins;
  plugins.add_plugin("acme", "d1");
  plugins.add_file("acme", "subagents/a.md", "plugin text");
  const auto root = tree.path("p");
  auto describe = [&](std::string_view source) -> std::string {
    auto r = resolve_definition_source_with_path(source, root, shipped, &plugins);
    if (!r) return "error: " + r.error().display();
    std::string origin = !r->origin ? "none"
                         : std::holds_alternative<ShippedOrigin>(*r->origin) ? "shipped"
                         : std::holds_alternative<services::PluginOrigin>(*r->origin)
                             ? "plugin:" + std::get<services::PluginOrigin>(*r->origin).virtual_path
                             : "file:" + std::get<FilesystemOrigin>(*r->origin).directory.string();
    return r->text + " @" + origin;
  };
  EXPECT_EQ(describe("ostrawind://subagents/researcher.md"), "researcher text @shipped");
  EXPECT_EQ(describe("ostrawind://subagents/nope.md"), "error: unknown shipped prompt source 'ostrawind://subagents/nope.md'");
  EXPECT_EQ(describe("plugin+acme://subagents/a.md"), "plugin text @plugin:subagents/a.md");
  EXPECT_EQ(describe("plugin+acme://subagents/b.md"), "error: plugin resource not found: plugin+acme://subagents/b.md");
  EXPECT_EQ(describe("agents/helper.md"), "helper text @file:" + tree.path("p/agents").string());
  EXPECT_EQ(describe("/etc/passwd"), "error: absolute prompt source paths are not supported: /etc/passwd");
  EXPECT_EQ(describe("../secret.md"),
            "error: prompt source '../secret.md' is not readable inside the project: path traversal outside project root");
  EXPECT_EQ(describe("agents/missing.md"),
            "error: prompt source 'agents/missing.md' is not readable inside the project: file not found: "
            "agents/missing.md (parent exists; nearest entries: helper.md)");
}

}  // namespace
}  // namespace ow::daemon::templating
