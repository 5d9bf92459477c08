// Which input member of a tool call names a path, the path texts of an input, how a glob or
// grep search splits into a root and a pattern, and the command texts of a shell call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/tool/tool_paths.hpp"

namespace ow::daemon::permissions {

// "path" for the file tools, flag_important, grep, pushd and glob; none otherwise.
std::optional<std::string_view> tool_path_argument(std::string_view tool);
using core::raw_path_strings;
bool is_flag_important_remove(std::string_view tool, const boost::json::value& input);

using core::glob_search_spec;
using core::GlobSearchSpec;

// The input's `command` when it is a string, then a shell service's `health_check.command`.
std::vector<std::string> shell_exec_commands(const boost::json::value& input);

bool is_shell_tool(std::string_view tool);

}  // namespace ow::daemon::permissions
