#include "daemon/templating/instruction_files.hpp"

#include <gtest/gtest.h>

#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::templating {
namespace {

std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& f : instruction_file_findings(text)) out.push_back(std::to_string(f.line) + " " + f.message);
  return out;
}

TEST(InstructionFileFindings, FrontMatter) {
  const std::string ok = "---\nostrawind: true\n---\n";
  struct Row {
    std::string text;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {ok + "Plain prose.", {}},
      {"No block here.", {"1 missing or unterminated ostrawind front-matter block"}},
      {"---\nname: x\nnever closed\nuse file_read here", {"1 missing or unterminated ostrawind front-matter block",
                                                          "4 bare tool name 'file_read': use file_read here"}},
      {"---\n[bad\n---\n", {"1 front matter is not valid YAML: mapping keys must be strings at line 1 column 1"}},
      {"---\nname: x\n---\n", {"1 front-matter block has no ostrawind key"}},
      {"---\nostrawind: false\n---\n", {"1 ostrawind field must be true or a mapping, not false"}},
  };
  for (const Row& row : rows) EXPECT_EQ(messages(row.text), row.expected) << row.text;
}

TEST(InstructionFileFindings, BareToolNames) {
  const std::string head = "---\nostrawind: true\n---\n";   // three lines before the body
  struct Row {
    std::string body;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"Call shell_exec to run it.", {"4 bare tool name 'shell_exec': Call shell_exec to run it."}},
      {"Use {{ tool_name('shell_exec') }} and {% if has_tool('file_read') %}x{% endif %}.", {}},
      {"See file_read.md, docs/file_read, x.file_read, my_file_read and file_reader.", {}},
      {"Call it as run('file_read') here.", {}},
      {"Run `grep -rn foo` or `grep`.", {}},
      {"Prefer `grep` here.", {"4 bare tool name 'grep': Prefer `grep` here."}},
      {"Search with grep in prose.", {}},
      {"Call `file_read` now.", {"4 bare tool name 'file_read': Call `file_read` now."}},
      {"Call `file_read(path)` now.", {}},
      {"```\nfile_read\n```\n~~~~\nshell_exec\n~~~~\nafter", {}},
      {"{% raw %}\nuse file_read here\n{% endraw %}", {"5 bare tool name 'file_read': use file_read here"}},
      {"line\n\n  todo_list item", {"6 bare tool name 'todo_list': todo_list item"}},
  };
  for (const Row& row : rows) EXPECT_EQ(messages(head + row.body), row.expected) << row.body;
}

TEST(DiscoverInstructionFiles, SkipsGeneratedTreesAndLinks) {
  project_fs::TestTree tree;
  tree.write("p/AGENTS.md", "---\nostrawind: true\n---\nuse web_fetch");
  tree.write("p/src/AGENTS.md", "plain");
  tree.write("p/node_modules/x/AGENTS.md", "ignored");
  tree.write("p/.git/AGENTS.md", "ignored");
  tree.write("p/.ostrawind/skills/review/SKILL.md", "---\nostrawind: true\n---\n");
  tree.mkdir("p/.ostrawind/skills/empty");
  tree.symlink("p/linked/AGENTS.md", tree.path("p/src/AGENTS.md"));
  auto files = discover_instruction_files(tree.path("p"));
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{tree.path("p/.ostrawind/skills/review/SKILL.md"),
                                                        tree.path("p/AGENTS.md"), tree.path("p/src/AGENTS.md")}));
  auto scan = scan_instruction_files(tree.path("p"));
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->size(), 3u);
  EXPECT_TRUE((*scan)[0].findings.empty());
  EXPECT_EQ((*scan)[1].findings, (std::vector<InstructionFileFinding>{{"bare tool name 'web_fetch': use web_fetch", 4}}));
  EXPECT_EQ((*scan)[2].findings.size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::templating
