#include "daemon/plugin_resources/catalog.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/log/log.hpp"
#include "daemon/plugin_resources/test_snapshots.hpp"

namespace ow::daemon::plugin_resources {
namespace {

using testing::digest;
using testing::snap;

core::PluginVirtualPathV1 vp(std::string_view text) { return *core::PluginVirtualPathV1::make(text); }

TEST(PluginResourceCatalog, FirstSnapshotOfANameWinsAndUnchangedDigestKeepsTheIndexObject) {
  auto first = snap("kit", 1, {{"templates/a.md", "one"}});
  auto second = snap("kit", 2, {{"templates/a.md", "two"}});
  const auto catalog = PluginResourceCatalogV1::rebuild_from_snapshots(nullptr, {first, second});
  EXPECT_EQ(catalog.plugins(), std::vector<std::string>{"kit"});
  EXPECT_EQ(catalog.package_digest("kit"), digest(1));
  EXPECT_EQ(catalog.read_text_at("kit", vp("templates/a.md"))->text, "one");

  auto same = snap("kit", 1, {{"templates/a.md", "one"}});
  const auto kept = PluginResourceCatalogV1::rebuild_from_snapshots(&catalog, {same});
  EXPECT_EQ(kept.entry("kit")->resources, first.vfs);

  auto changed = snap("kit", 3, {{"templates/a.md", "three"}});
  const auto fresh = PluginResourceCatalogV1::rebuild_from_snapshots(&catalog, {changed});
  EXPECT_EQ(fresh.entry("kit")->resources, changed.vfs);
  EXPECT_EQ(fresh.read_text_at("kit", vp("templates/a.md"))->text, "three");
}

TEST(PluginResourceCatalog, ReadsAndTheirErrors) {
  const auto catalog = PluginResourceCatalogV1::rebuild_from_snapshots(
      nullptr, {snap("kit", 7, {{"templates/checklist.md", "- item"}, {"skills/bad/SKILL.md", "\xff\xfe"}})});

  auto uri = core::PluginResourceUriV1::parse("plugin+kit://templates/checklist.md");
  ASSERT_TRUE(uri);
  auto read = catalog.read_text_with_origin(*uri);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->text, "- item");
  EXPECT_EQ(read->origin, (PluginResourceOrigin{"kit", vp("templates/checklist.md"), digest(7)}));

  struct Row {
    std::string plugin, path, display;
  };
  const Row rows[] = {
      {"nope", "templates/checklist.md",
       "unknown plugin 'nope' for plugin resource 'plugin+nope://templates/checklist.md'"},
      {"kit", "templates/missing.md",
       "plugin resource 'plugin+kit://templates/missing.md' is not present in package 'kit'"},
      {"kit", "skills/bad/SKILL.md", "plugin resource 'plugin+kit://skills/bad/SKILL.md' is not valid UTF-8 text"},
  };
  for (const Row& row : rows) {
    auto failed = catalog.read_text_at(row.plugin, vp(row.path));
    ASSERT_FALSE(failed) << row.path;
    EXPECT_EQ(failed.error().display(), row.display);
  }
}

class LocalExpansion : public ::testing::Test {
 protected:
  PluginResourceText expand_in(const std::map<std::string, std::string>& files, std::string_view text,
                               bool escape_braces, std::string* out) {
    catalog_ = PluginResourceCatalogV1::rebuild_from_snapshots(nullptr, {snap("kit", 4, files)});
    PluginResourceOrigin origin{"kit", vp("skills/review/SKILL.md"), digest(4)};
    *out = expand_plugin_definition_local_resources(text, origin, catalog_, escape_braces);
    return {};
  }
  PluginResourceCatalogV1 catalog_;
};

std::string block(std::string_view path, std::string_view content) {
  return "<local-resource>\n  <path>" + std::string(path) + "</path>\n  <content>" + std::string(content) +
         "</content>\n</local-resource>";
}

TEST_F(LocalExpansion, InlinesFilesOfTheSamePackage) {
  const std::map<std::string, std::string> files = {
      {"templates/checklist.md", "check <a> & {b}"},
      {"skills/review/notes.md", "near"},
  };
  struct Row {
    std::string text;
    bool escape;
    std::string expected;
  };
  const Row rows[] = {
      {"no references here", false, "no references here"},
      {"See @notes.md now", false, "See " + block("notes.md", "near") + " now"},
      {"Use @../../templates/checklist.md now", false,
       "Use " + block("../../templates/checklist.md", "check &lt;a&gt; &amp; {b}") + " now"},
      {"Use @../../templates/checklist.md", true,
       "Use " + block("../../templates/checklist.md", "check &lt;a&gt; &amp; {{ \"{\" }}b}")},
  };
  for (const Row& row : rows) {
    std::string out;
    expand_in(files, row.text, row.escape, &out);
    EXPECT_EQ(out, row.expected) << row.text;
  }
}

TEST_F(LocalExpansion, CutsAt65536BytesWithTheNote) {
  const std::string exact(65536, 'x');
  const std::string over(65537, 'y');
  std::string out;
  expand_in({{"skills/review/exact.md", exact}, {"skills/review/over.md", over}}, "@exact.md @over.md", false, &out);
  EXPECT_EQ(out, block("exact.md", exact) + " " +
                     block("over.md", std::string(65536, 'y') + "\n\n[Local resource content truncated at 65536 bytes.]"));
}

TEST_F(LocalExpansion, UnresolvableReferencesStayAsWrittenWithOneInfoLine) {
  base::log::Capture logs;
  std::string out;
  const std::string text = "A @../../../outside.md B @missing.md C @notes.md";
  expand_in({{"skills/review/notes.md", "n"}}, text, false, &out);
  EXPECT_EQ(out, "A @../../../outside.md B @missing.md C " + block("notes.md", "n"));
  const auto lines =
      logs.lines_with_message("plugin local resource reference could not be expanded; leaving reference unexpanded");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("does not name a path inside the package"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"plugin\":\"kit\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("is not present in package"), std::string::npos) << lines[1];
}

TEST(PluginResourceCatalog, ServesPromptAssemblyThroughTheResourceInterface) {
  auto handle = std::make_shared<const PluginResourceCatalogV1>(PluginResourceCatalogV1::rebuild_from_snapshots(
      nullptr, {snap("kit", 9, {{"templates/checklist.md", "- item"}, {"subagents/scout.md", "x"}})}));
  CatalogResources resources(handle);
  services::PluginOrigin from{"kit", digest(9).to_hex_string(), "subagents/scout.md"};
  auto resolved = resources.resolve_relative(from, "../templates/checklist.md");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->virtual_path, "templates/checklist.md");
  EXPECT_EQ(resources.read_text_at(*resolved), "- item");
  EXPECT_FALSE(resources.resolve_relative(from, "../../etc/passwd"));
}

}  // namespace
}  // namespace ow::daemon::plugin_resources
