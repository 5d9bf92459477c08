#include "daemon/permissions/tool_path_metadata.hpp"

#include <array>

#include <boost/json.hpp>


namespace ow::daemon::permissions {

std::optional<std::string_view> tool_path_argument(std::string_view tool) {
  static constexpr std::array<std::string_view, 10> kTools{
      "file_read",          "file_write",         "file_delete", "file_edit_search_replace", "file_read_hashline",
      "file_edit_hashline", "flag_important",     "grep",        "pushd",                    "glob"};
  for (auto t : kTools)
    if (t == tool) return "path";
  return std::nullopt;
}

bool is_flag_important_remove(std::string_view tool, const boost::json::value& input) {
  if (tool != "flag_important") return false;
  const auto* object = input.if_object();
  const auto* remove = object ? object->if_contains("remove") : nullptr;
  return remove && remove->is_bool() && remove->get_bool();
}

std::vector<std::string> shell_exec_commands(const boost::json::value& input) {
  const auto* object = input.if_object();
  const auto* command = object ? object->if_contains("command") : nullptr;
  std::vector<std::string> out;
  if (command && command->is_string()) out.emplace_back(command->get_string());
  // A shell service's health check is a second bash command of the same call, run again every
  // interval: the rules judge it like the service's own command.
  const auto* health = object ? object->if_contains("health_check") : nullptr;
  const auto* probe = health && health->is_object() ? health->get_object().if_contains("command") : nullptr;
  if (probe && probe->is_string()) out.emplace_back(probe->get_string());
  return out;
}

bool is_shell_tool(std::string_view tool) {
  return tool == "shell_exec" || tool == "shell_monitor" || tool == "shell_service";
}

}  // namespace ow::daemon::permissions
