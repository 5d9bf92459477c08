#include "core/tool/tool_docs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/record/api.hpp"

namespace ow::core {
namespace {

TEST(ToolDocsCatalog, Shape) {
  auto catalog = tool_docs_catalog();
  ASSERT_EQ(catalog.categories.size(), 6u);
  EXPECT_EQ(catalog.categories[0], (ToolDocsCategorySerial{"file", "File and project"}));
  EXPECT_EQ(catalog.categories[5], (ToolDocsCategorySerial{"interaction", "Interaction"}));
  ASSERT_EQ(catalog.tools.size(), 37u);
  std::set<std::string> ids;
  for (const auto& c : catalog.categories) ids.insert(c.id);
  for (const auto& t : catalog.tools) {
    EXPECT_TRUE(ids.contains(t.category)) << t.names[0];
    for (const auto& n : t.names) EXPECT_TRUE(n != "exit_tool" && n != "progress_update");
  }
  EXPECT_EQ(catalog.tools[0].names, (std::vector<std::string>{"file_read", "file_read_hashline"}));
  EXPECT_EQ(catalog.tools[36].names, std::vector<std::string>{"tool_search"});
  EXPECT_TRUE(catalog.tools[36].description.starts_with("Looks up the full definition of a tool by name."));
  EXPECT_EQ(tool_docs_catalog(), catalog);
}

TEST(ToolDocsCatalog, CompactJsonIsOneLine) {
  const std::string text = rl::to_json(tool_docs_catalog());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 0);
  EXPECT_TRUE(text.starts_with(R"({"categories":[{"id":"file","title":"File and project"},)"));
  EXPECT_EQ(rl::from_json<ToolDocsCatalog>(text), tool_docs_catalog());
}

}  // namespace
}  // namespace ow::core
