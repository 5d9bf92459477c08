// Which files and directories a tool call is about, from the tool's name and JSON input alone:
// the AGENTS.md discovery directories, the path a successful read touched and the project file a
// successful call touched. The argument and glob helpers live with the permission rules.
// Everything here is lexical except the read-path resolution, which consults the disk.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error/tool_error.hpp"
#include "core/tool/path_messages.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/permissions/tool_path_metadata.hpp"
#include "rt/task.hpp"

namespace ow::daemon::tool_registry {

using permissions::glob_search_spec;
using permissions::is_flag_important_remove;
using permissions::raw_path_strings;
using permissions::tool_path_argument;

bool triggers_agents_md_discovery(std::string_view tool);
bool is_successful_read_tool(std::string_view tool);
bool is_touched_file_tool(std::string_view tool);

// `base` joined with a relative text, lexically normalised, only while it stays under `base`;
// none for an absolute text.
std::optional<std::filesystem::path> confined_join(const std::filesystem::path& base, std::string_view relative);

// The directories whose AGENTS.md files the call makes known, from the project root down.
std::vector<std::filesystem::path> discovery_dirs_for_tool(std::string_view tool, const boost::json::value& input,
                                                           const std::filesystem::path& project_root);

struct ReadPathError {
  // search_root: the call's file-access service refused; tool: the project resolver refused.
  enum class Kind : std::uint8_t { search_root, tool, outside_project, canonicalize };
  Kind kind = Kind::tool;
  std::string detail;
};

struct ReadPathContext {
  std::filesystem::path project_root;
  std::filesystem::path working_directory;   // the session's, inside the project
  std::shared_ptr<core::FileAccess> file_access;   // the call's, when it ran with one
};

// Blocks on the file system: both sides are canonicalised before the containment test, so a link
// cannot lead out of the project.
std::expected<std::filesystem::path, ReadPathError> try_resolve_existing_read_path(const ReadPathContext& context,
                                                                                   std::string_view path);
std::optional<std::filesystem::path> resolve_existing_read_path(const ReadPathContext& context, std::string_view path);
// The resolved path of a successful file_read or file_read_hashline; none otherwise. Blocks.
std::optional<std::filesystem::path> successful_read_path_for_tool(std::string_view tool,
                                                                   const boost::json::value& input,
                                                                   const ReadPathContext& context, bool call_failed);
// The same on the blocking pool.
rt::Task<std::optional<std::filesystem::path>> successful_read_path_for_tool_async(std::string tool,
                                                                                   boost::json::value input,
                                                                                   ReadPathContext context,
                                                                                   bool call_failed);

// The project-relative path a successful file tool call touched; none for failed calls and for
// absolute or escaping paths.
std::optional<std::filesystem::path> successful_touched_file_for_tool(std::string_view tool,
                                                                      const boost::json::value& input,
                                                                      const std::filesystem::path& project_root,
                                                                      bool call_failed);

}  // namespace ow::daemon::tool_registry
