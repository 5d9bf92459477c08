#include "daemon/templating/project_vars.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "config/document/readers.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::templating {
namespace {

using project_fs::TestTree;

std::string nested_mapping(int depth) {
  std::string yaml;
  for (int i = 0; i < depth; ++i) yaml += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  yaml += std::string(static_cast<std::size_t>(depth) * 2, ' ') + "leaf";
  return yaml;
}

// A list of n scalar items under one key: n + 2 nodes with the top and the list.
std::string list_of(std::size_t items) {
  std::string yaml = "items:\n";
  for (std::size_t i = 0; i < items; ++i) yaml += "  - x\n";
  return yaml;
}

struct LoadResult {
  std::string json;
  std::vector<std::string> warnings;
};

LoadResult load(const TestTree& tree, bool follow = false) {
  base::log::Capture capture;
  std::vector<services::SymlinkSkipNotice> notices;
  services::FilesystemSymlinkPolicy policy;
  ProjectVars vars = load_project_vars(tree.path("p"), follow, notices, policy);
  LoadResult out{config::to_json_text(*vars), capture.lines()};
  for (const auto& n : notices) out.warnings.push_back("notice:" + n.description);
  return out;
}

TEST(LoadProjectVars, LimitsAndShapes) {
  struct Row {
    std::string name;
    std::string content;
    bool loaded;
    std::string warning;   // a fragment of the one expected log line, empty for none
  };
  const std::string padded = "k: v\n#" + std::string(kProjectVarsMaxBytes - 6, 'c');
  const std::vector<Row> rows = {
      {"exact size", padded, true, ""},
      {"one byte over", padded + "c", false, "\"bytes\":262145"},
      {"top-level list", "- a\n- b\n", false, "project variables must be a top-level mapping"},
      {"32 levels", nested_mapping(32), true, ""},
      {"33 levels", nested_mapping(33), false, "project variables exceed maximum depth of 32"},
      {"4096 nodes", list_of(4094), true, ""},
      {"4097 nodes", list_of(4095), false, "project variables exceed maximum node count of 4096"},
      {"long key", "? " + std::string(9000, 'k') + "\n: v\n", true, ""},
      {"long value", "k: " + std::string(8193, 'v') + "\n", false, "project variables contain a string longer than 8192 bytes"},
      {"bad yaml", "k: [unclosed\n", false, "failed to parse project variables"},
      {"repeated key", "k: 1\nk: 2\n", false, "duplicate key 'k'"},
      {"yes stays text", "answer: yes\n", true, ""},
  };
  for (const Row& row : rows) {
    TestTree tree;
    tree.write("p/.ostrawind/project_vars.yaml", row.content);
    LoadResult r = load(tree);
    EXPECT_EQ(r.json != "{}", row.loaded) << row.name;
    if (row.warning.empty()) {
      EXPECT_TRUE(r.warnings.empty()) << row.name << ": " << (r.warnings.empty() ? "" : r.warnings[0]);
    } else {
      ASSERT_EQ(r.warnings.size(), 1u) << row.name;
      EXPECT_NE(r.warnings[0].find(row.warning), std::string::npos) << row.name << ": " << r.warnings[0];
      EXPECT_NE(r.warnings[0].find("\"path\":\".ostrawind/project_vars.yaml\""), std::string::npos) << row.name;
    }
  }
}

TEST(LoadProjectVars, MissingFilesAndLinks) {
  TestTree tree;
  tree.mkdir("p");
  LoadResult missing = load(tree);
  EXPECT_EQ(missing.json, "{}");
  EXPECT_TRUE(missing.warnings.empty());

  tree.write("elsewhere/vars.yaml", "service: linked\n");
  tree.mkdir("p/.ostrawind");
  tree.symlink("p/.ostrawind/project_vars.yaml", tree.path("elsewhere/vars.yaml"));
  LoadResult skipped = load(tree, false);
  EXPECT_EQ(skipped.json, "{}");
  ASSERT_EQ(skipped.warnings.size(), 2u);
  EXPECT_NE(skipped.warnings[0].find("Skipped symlinked config/context file."), std::string::npos);
  EXPECT_EQ(skipped.warnings[1], "notice:project variables file");
  EXPECT_EQ(load(tree, true).json, "{\"service\":\"linked\"}");
}

TEST(ProjectVarsValue, MissingPathsAreReportedOncePerRenderUpToALimit) {
  TemplateContext c;
  c.project_vars = std::make_shared<const config::DocumentValue>(*config::parse_yaml("list: [a, b, c]\nm: {x: 1}\n"));
  base::log::Capture capture;
  EXPECT_EQ(*render_template("[{{ project_vars.a.b.c }}][{{ project_vars.a.b.c }}][{{ project_vars.list[5] }}]"
                             "[{{ project_vars.m.y }}][{{ project_vars.list.1 }}]",
                             c),
            "[][][][][b]");
  std::vector<std::string> paths;
  for (const std::string& line : capture.lines_with_message("template referenced missing project_vars path; rendering empty value")) {
    auto at = line.find("\"path\":\"");
    paths.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"project_vars.a", "project_vars.a.b", "project_vars.a.b.c",
                                             "project_vars.list[5]", "project_vars.m.y"}));

  capture.clear();
  std::string many;
  for (int i = 0; i < 34; ++i) many += "{{ project_vars.v" + std::to_string(i) + " }}";
  EXPECT_EQ(*render_template(many, c), "");
  EXPECT_EQ(capture.lines_with_message("template referenced missing project_vars path; rendering empty value").size(), 32u);
  EXPECT_EQ(capture.lines_with_message("additional missing project_vars warnings suppressed for this render").size(), 1u);
  // A new render has a new tracker.
  capture.clear();
  EXPECT_EQ(*render_template("{{ project_vars.v0 }}", c), "");
  EXPECT_EQ(capture.lines_with_message("template referenced missing project_vars path; rendering empty value").size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::templating
