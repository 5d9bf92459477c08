// Which built-in tools belong together: the tools an edit format enables, the members of a
// permission family, the family of a tool, the file-read tools, and the tool library's order.
// Names compare exactly (case-sensitive).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ow::core {

// "search_replace", "hashline" (read and edit) and "patch"; nothing for any other format.
std::span<const std::string_view> edit_format_tool_names(std::string_view format);
// "file_read" and "file_edit"; nothing for any other name ("shell_exec" has no member list).
std::span<const std::string_view> permission_family_tools(std::string_view family);
// "shell_exec", "file_read" or "file_edit" for their members; any other name is its own family.
std::string_view permission_family_for_tool(std::string_view tool);
bool is_file_read_tool(std::string_view tool);

inline constexpr std::size_t kToolLibraryLastRank = 11;
// 0 to 10 for the tools the library lists first, kToolLibraryLastRank for every other name.
std::size_t tool_library_rank(std::string_view tool);
// The library order: lower rank first, then byte order.
bool tool_library_before(std::string_view a, std::string_view b);

}  // namespace ow::core
