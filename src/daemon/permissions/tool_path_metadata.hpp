// Which input member of a tool call names a path, the path texts of an input, how a glob or
// grep search splits into a root and a pattern, and the command texts of a shell call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace ow::daemon::permissions {

// "path" for the file tools, flag_important, grep, pushd and glob; none otherwise.
std::optional<std::string_view> tool_path_argument(std::string_view tool);
// The `path` member as one string, or its string elements when it is an array.
std::vector<std::string> raw_path_strings(const boost::json::value& input);
bool is_flag_important_remove(std::string_view tool, const boost::json::value& input);

struct GlobSearchSpec {
  std::string root;
  std::string pattern;
  friend bool operator==(const GlobSearchSpec&, const GlobSearchSpec&) = default;
};
GlobSearchSpec glob_search_spec(std::optional<std::string_view> path, std::string_view pattern);

// The input's `command` when it is a string.
std::vector<std::string> shell_exec_commands(const boost::json::value& input);

bool is_shell_tool(std::string_view tool);

}  // namespace ow::daemon::permissions
