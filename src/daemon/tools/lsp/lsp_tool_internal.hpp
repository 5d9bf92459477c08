// What the lsp tool's action files share with its dispatch: reading the call's document and
// whether a routed server's launch is the project's own choice (and so needs approval).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/error/tool_error.hpp"
#include "core/tool/tool_context.hpp"
#include "lsp/catalog.hpp"

namespace ow::daemon::tools::lsp {

// The file's text through the session's file access; it must be UTF-8.
std::expected<std::string, core::ToolError> read_lsp_document(const core::ToolContext& context,
                                                              const std::filesystem::path& path);
bool launch_needs_approval(const ow::lsp::RoutedServer& route, const ow::lsp::ServerOverrides& overrides,
                           const std::filesystem::path& project_root);

}  // namespace ow::daemon::tools::lsp
