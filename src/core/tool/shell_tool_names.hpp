// The three shell tools share one set of permission rules: "shell_monitor" and
// "shell_service" are judged by the rules written for "shell_exec". Exact names only.
#pragma once

#include <string_view>

namespace ow::core {

inline bool is_shell_tool_name(std::string_view name) {
  return name == "shell_exec" || name == "shell_monitor" || name == "shell_service";
}

inline std::string_view canonical_shell_tool_name(std::string_view name) {
  return name == "shell_monitor" || name == "shell_service" ? std::string_view("shell_exec") : name;
}

}  // namespace ow::core
