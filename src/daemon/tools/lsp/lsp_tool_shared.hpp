// What the lsp tool's actions share inside the tool: reading a document and the launch checks.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/error/tool_error.hpp"
#include "core/tool/tool.hpp"
#include "lsp/catalog.hpp"

namespace ow::daemon::tools::lsp {

// The document's text (UTF-8), through the context's file access when it has one.
std::expected<std::string, core::ToolError> read_lsp_document(const core::ToolContext& context,
                                                              const std::filesystem::path& path);
// True when the project chose the server's launch, so the developer must approve it first.
bool launch_needs_approval(const ow::lsp::RoutedServer& route, const ow::lsp::ServerOverrides& overrides,
                           const std::filesystem::path& project_root);
// The question asked before such a launch.
std::string launch_question(const ow::lsp::RoutedServer& route);

}  // namespace ow::daemon::tools::lsp
