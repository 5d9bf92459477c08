#include "extensions/plugin_vfs.hpp"

#include <gtest/gtest.h>

namespace ow::extensions {
namespace {

PluginVfsRecordV1 record(std::string_view path, std::string bytes = "x") {
  return {core::PluginVirtualPathV1::make(path).value(), std::make_shared<const std::string>(std::move(bytes))};
}

std::string build_outcome(const std::vector<PluginVfsRecordV1>& records) {
  auto index = PluginVfsIndexV1::build(records);
  return index ? "ok " + std::to_string(index->len()) : index.error().display();
}

TEST(PluginVfsIndex, BuildsAndLooksUpByPath) {
  auto index = PluginVfsIndexV1::build({record("templates/b.md", "B"), record("skills/demo/SKILL.md", "S")});
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(index->get("skills/demo/SKILL.md"), std::optional<std::string_view>("S"));
  EXPECT_FALSE(index->get("skills/demo"));
  const auto listed = index->list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "skills/demo/SKILL.md");
  EXPECT_EQ(listed[1].second, "B");
  EXPECT_EQ(build_outcome({}), "ok 0");
}

TEST(PluginVfsIndex, RefusesWithTheLimitAtFault) {
  std::vector<PluginVfsRecordV1> at_cap;
  for (int i = 0; i < 1024; ++i) at_cap.push_back(record("facets/f" + std::to_string(i)));
  std::vector<PluginVfsRecordV1> over_cap = at_cap;
  over_cap.push_back(record("docs/not-looked-at"));
  std::vector<PluginVfsRecordV1> budget;
  for (int i = 0; i < 8; ++i) budget.push_back(record("skills/b" + std::to_string(i), std::string(kVfsFileMaxBytes, 'b')));
  std::vector<PluginVfsRecordV1> over_budget = budget;
  over_budget.push_back(record("skills/one", "1"));
  const struct {
    const char* what;
    std::vector<PluginVfsRecordV1> records;
    std::string outcome;
  } rows[] = {
      {"1024 files", at_cap, "ok 1024"},
      {"1025 files", over_cap, "more than 1024 vfs files (1025)"},
      {"kind alone", {record("skills")},
       "vfs path \"skills\" does not start with a resource kind (skills, facets, subagents, templates)"},
      {"other kind", {record("docs/readme.md")},
       "vfs path \"docs/readme.md\" does not start with a resource kind (skills, facets, subagents, templates)"},
      {"kind in another case", {record("Skills/a.md")},
       "vfs path \"Skills/a.md\" does not start with a resource kind (skills, facets, subagents, templates)"},
      {"file at the cap", {record("subagents/a.md", std::string(kVfsFileMaxBytes, 'a'))}, "ok 1"},
      {"file over the cap", {record("subagents/a.md", std::string(kVfsFileMaxBytes + 1, 'a'))},
       "vfs file \"subagents/a.md\" exceeds 4194304 bytes (4194305 bytes)"},
      {"budget exactly", budget, "ok 8"},
      {"budget plus one", over_budget, "vfs payloads exceed the 33554432-byte budget (33554433 bytes)"},
      {"same path twice", {record("templates/a.md", "same"), record("templates/a.md", "same")},
       "duplicate vfs path \"templates/a.md\""},
  };
  for (const auto& row : rows) EXPECT_EQ(build_outcome(row.records), row.outcome) << row.what;
}

}  // namespace
}  // namespace ow::extensions
