#include "core/tool/tool_families.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ow::core {
namespace {

std::vector<std::string> names(std::span<const std::string_view> in) { return {in.begin(), in.end()}; }

TEST(ToolFamilies, Lookups) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names(edit_format_tool_names("hashline")), (V{"file_read_hashline", "file_edit_hashline"}));
  EXPECT_EQ(names(edit_format_tool_names("search_replace")), V{"file_edit_search_replace"});
  EXPECT_EQ(names(edit_format_tool_names("patch")), V{"patch_edit"});
  EXPECT_TRUE(edit_format_tool_names("Hashline").empty());
  EXPECT_EQ(permission_family_tools("file_edit").size(), 6u);
  EXPECT_TRUE(permission_family_tools("shell_exec").empty()) << "the shell family has no member list";

  const struct {
    std::string_view tool, family;
    bool file_read;
  } rows[] = {
      {"file_read", "file_read", true},
      {"file_read_hashline", "file_read", true},
      {"scratch_file_read_hashline", "file_read", true},
      {"scratch_patch_edit", "file_edit", false},
      {"file_edit", "file_edit", false},
      {"shell_exec", "shell_exec", false},
      {"shell_monitor", "shell_exec", false},
      {"shell_service", "shell_exec", false},
      {"mcp__git__status", "mcp__git__status", false},
      {"plugin__lint__run", "plugin__lint__run", false},
      {"File_read_hashline", "File_read_hashline", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(permission_family_for_tool(row.tool), row.family) << row.tool;
    EXPECT_EQ(is_file_read_tool(row.tool), row.file_read) << row.tool;
  }
  for (std::string_view family : {"file_read", "file_edit"})
    for (std::string_view member : permission_family_tools(family)) EXPECT_EQ(permission_family_for_tool(member), family);
}

TEST(ToolFamilies, LibraryOrder) {
  std::vector<std::string> tools = {"shell_exec", "file_read",  "decision_agent", "Web_search", "lsp",
                                    "web_search", "shell_service", "compact_context", "lsp"};
  std::stable_sort(tools.begin(), tools.end(), [](const std::string& a, const std::string& b) {
    return tool_library_before(a, b);
  });
  EXPECT_EQ(tools, (std::vector<std::string>{"compact_context", "shell_service", "lsp", "lsp", "web_search",
                                             "decision_agent", "Web_search", "file_read", "shell_exec"}));
  EXPECT_EQ(tool_library_rank("decision_agent"), 10u);
  EXPECT_EQ(tool_library_rank("Web_search"), kToolLibraryLastRank);
}

}  // namespace
}  // namespace ow::core
