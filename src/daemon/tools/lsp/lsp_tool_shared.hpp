// What the lsp tool's actions share inside the tool: reading a document, the launch checks and
// the wait between two tries.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "core/error/tool_error.hpp"
#include "core/tool/tool.hpp"
#include "lsp/catalog.hpp"
#include "lsp/client.hpp"
#include "lsp/error.hpp"

namespace ow::daemon::tools::lsp {

struct LspToolServices;

// Where the session reads `file` (or why it may not) and the server that serves it (or why none
// does), found the same way by every action of the tool.
struct FileRouting {
  std::expected<std::filesystem::path, core::ToolError> resolved;
  std::expected<ow::lsp::RoutedServer, ow::lsp::LspError> route;
};
// Without the daemon's resolver a relative file is the working directory's.
FileRouting route_lsp_file(const LspToolServices& services, const core::ToolContext& context, const std::string& file,
                           std::string_view label, const ow::lsp::ServerOverrides& overrides);

// The document's text (UTF-8), through the context's file access when it has one.
std::expected<std::string, core::ToolError> read_lsp_document(const core::ToolContext& context,
                                                              const std::filesystem::path& path);
// True when the project chose the server's launch, so the developer must approve it first.
bool launch_needs_approval(const ow::lsp::RoutedServer& route, const ow::lsp::ServerOverrides& overrides,
                           const std::filesystem::path& project_root);
// The question asked before such a launch.
std::string launch_question(const ow::lsp::RoutedServer& route);
// Waits until `until` in 10 ms steps; false, at once, when the call is cancelled or abandoned.
bool sleep_unless_cancelled(const ow::lsp::CallWatch& watch, std::chrono::steady_clock::time_point until);

}  // namespace ow::daemon::tools::lsp
