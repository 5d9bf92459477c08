#include "daemon/templating/local_resources.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::templating {
namespace {

using project_fs::TestTree;

TEST(ScanRawLocalResourceRefs, FindsOnlyFileReferences) {
  struct Row {
    std::string text;
    std::vector<std::string> paths;
  };
  const Row rows[] = {
      {"see @notes.md and @dir/a.txt.", {"notes.md", "dir/a.txt."}},
      {"mail me@example.com", {}},
      {"```\n@fenced.md\n```\n@after.md", {"after.md"}},
      {"  ```python\n@in.md\n  ```\ntext", {}},
      {"`@inline.md` then @real.md", {"real.md"}},
      {"{{ '@tpl.md' }} {% if x %} @tag.md {% endif %} {# @c.md #} @ok.md", {"tag.md", "ok.md"}},
      {"@\"with space \\\"q\\\".md\" @\"\" @\"unterminated", {"with space \"q\".md"}},
      {"(@paren.md) @stop,here @a;b @x>y @u]v @w}z", {"stop", "a", "x", "u", "w"}},
      {"@skill:review @s:x @subagent:a @a:b @model:m @m:n @@double @:colon", {}},
      {"{{ unclosed @open.md", {"open.md"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> got;
    for (const auto& ref : scan_raw_local_resource_refs(row.text)) got.push_back(ref.path);
    EXPECT_EQ(got, row.paths) << row.text;
  }
  auto refs = scan_raw_local_resource_refs("x @a.md y");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].start, 2u);
  EXPECT_EQ(refs[0].end, 7u);
}

class LocalResources : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("skills/review/SKILL.md", "unused");
    tree_.write("skills/review/guide.md", "Use <b> & {braces}");
    std::string big(69998, 'a');
    tree_.write("skills/review/big.md", big + "\xc3\xa9");            // 70000 bytes
    tree_.write("skills/review/split.md", std::string(65535, 'a') + "\xc3\xa9x");   // é spans byte 65536
    tree_.mkdir("skills/review/folder");
    origin_ = FilesystemOrigin::make(tree_.path("skills/review/SKILL.md"));
  }
  TestTree tree_;
  std::optional<FilesystemOrigin> origin_;
};

TEST_F(LocalResources, ExpandsIntoBlocksWithinLimits) {
  EXPECT_FALSE(expand_local_resource_refs("nothing here", origin_, false));
  EXPECT_FALSE(expand_local_resource_refs("@guide.md", std::nullopt, false));
  EXPECT_EQ(*expand_local_resource_refs("A @guide.md B", origin_, false),
            "A <local-resource>\n  <path>guide.md</path>\n  <content>Use &lt;b&gt; &amp; {braces}</content>\n"
            "</local-resource> B");

  std::string big = *expand_local_resource_refs("@big.md", origin_, false);
  EXPECT_NE(big.find(std::string(65536, 'a') + "\n\n[Local resource content truncated at 65536 bytes.]</content>"),
            std::string::npos);
  std::string split = *expand_local_resource_refs("@split.md", origin_, false);
  EXPECT_NE(split.find(std::string(65535, 'a') + "\n\n[Local resource content truncated"), std::string::npos);

  // Braces survive a later render unchanged.
  std::string expanded = *expand_local_resource_refs("{{ kind }} @guide.md", origin_, true);
  TemplateContext context;
  EXPECT_EQ(*render_template(expanded, context),
            "facet <local-resource>\n  <path>guide.md</path>\n  <content>Use &lt;b&gt; &amp; {braces}</content>\n"
            "</local-resource>");
}

TEST_F(LocalResources, LeavesUnexpandableReferencesAndLogs) {
  base::log::Capture capture;
  EXPECT_EQ(*expand_local_resource_refs("@folder and @missing.md", origin_, false), "@folder and @missing.md");
  auto warned = capture.lines_with_message("local resource reference could not be expanded; leaving reference unexpanded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("is a directory; directory insertion is not supported"), std::string::npos);
  EXPECT_NE(warned[0].find("\"path\":\"folder\""), std::string::npos);
  EXPECT_EQ(capture.lines_with_message("local resource reference not found; leaving reference unexpanded").size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::templating
