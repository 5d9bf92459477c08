// The file layer the hashline tools share: a whole file read or written through the call's
// file access, or directly beneath the project root when the call carries none, and the
// results the model sees when the file cannot be reached.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/tool_error.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

// The whole file. With `for_update` the file access is asked for read-write access.
std::expected<std::string, core::ToolError> read_file_bytes(const std::filesystem::path& project_root,
                                                            const std::shared_ptr<core::FileAccess>& file_access,
                                                            std::string_view path, bool for_update);

// Replaces the file's content atomically; the path actually written.
std::expected<std::optional<std::filesystem::path>, core::ToolError> write_file_bytes(
    const std::filesystem::path& project_root, const std::shared_ptr<core::FileAccess>& file_access,
    std::string_view path, std::string_view bytes);

// The canonical path of `path` beneath the canonical root, crossing no symbolic link.
std::expected<std::filesystem::path, core::ToolError> resolve_project_path(const std::filesystem::path& project_root,
                                                                          std::string_view path);

// The result for a failure to reach the file; `prefix` is the call's tool-name prefix.
core::ToolOutput file_access_error_output(std::string_view prefix, std::string_view tool_name,
                                          const core::ToolError& error);

}  // namespace ow::daemon::tools
