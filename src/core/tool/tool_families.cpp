#include "core/tool/tool_families.hpp"

#include <algorithm>
#include <array>

namespace ow::core {
namespace {

constexpr std::array<std::string_view, 1> kSearchReplace = {"file_edit_search_replace"};
constexpr std::array<std::string_view, 2> kHashline = {"file_read_hashline", "file_edit_hashline"};
constexpr std::array<std::string_view, 1> kPatch = {"patch_edit"};

constexpr std::array<std::string_view, 4> kFileRead = {"file_read", "file_read_hashline", "scratch_file_read",
                                                       "scratch_file_read_hashline"};
constexpr std::array<std::string_view, 6> kFileEdit = {"file_edit_search_replace",         "file_edit_hashline",
                                                       "patch_edit",                       "scratch_file_edit_search_replace",
                                                       "scratch_file_edit_hashline",       "scratch_patch_edit"};

constexpr std::array<std::string_view, kToolLibraryLastRank> kLibraryFirst = {
    "compact_context",   "shell_service", "lsp",        "tool_flow",  "conversation_update", "exec_structured_output",
    "ask_user_question", "switch_facet",  "write_plan", "web_search", "decision_agent"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::span<const std::string_view> edit_format_tool_names(std::string_view format) {
  if (format == "search_replace") return kSearchReplace;
  if (format == "hashline") return kHashline;
  if (format == "patch") return kPatch;
  return {};
}

std::span<const std::string_view> permission_family_tools(std::string_view family) {
  if (family == "file_read") return kFileRead;
  if (family == "file_edit") return kFileEdit;
  return {};
}

std::string_view permission_family_for_tool(std::string_view tool) {
  if (tool == "shell_monitor" || tool == "shell_service") return "shell_exec";
  if (contains(kFileRead, tool)) return "file_read";
  if (contains(kFileEdit, tool)) return "file_edit";
  return tool;
}

bool is_file_read_tool(std::string_view tool) { return contains(kFileRead, tool); }

std::size_t tool_library_rank(std::string_view tool) {
  return static_cast<std::size_t>(std::find(kLibraryFirst.begin(), kLibraryFirst.end(), tool) - kLibraryFirst.begin());
}

bool tool_library_before(std::string_view a, std::string_view b) {
  const std::size_t ra = tool_library_rank(a), rb = tool_library_rank(b);
  if (ra != rb) return ra < rb;
  return a < b;
}

}  // namespace ow::core
