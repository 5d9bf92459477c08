// The MCP pane: the server list and the selected server's settings side by side, what Enter
// does to a row (an editor, a cycle, a confirmation first, or the OAuth login), the new-server
// and delete dialogs, the MCP OAuth login dialog and its overwrite confirmation, their keys, and
// their drawing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/configurator/state.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

struct McpSelection {
  bool has = false;
  std::size_t index = 0;
};
McpSelection mcp_selected_server(const ConfiguratorState& state);
bool mcp_editor_open(const ConfiguratorState& state);
std::size_t mcp_row_count(const ConfiguratorState& state);

// Enter or Space in the MCP pane. Whether it did anything.
bool mcp_activate(ConfiguratorState& state);
bool open_new_mcp_server_input(ConfiguratorState& state);
bool mcp_request_delete_server(ConfiguratorState& state);
// Starts the login of the selected server: the overwrite confirmation first when credentials
// are stored (or the check failed). False only when a login or its confirmation is open.
bool start_mcp_oauth_login(ConfiguratorState& state);
void start_mcp_oauth_session(ConfiguratorState& state, std::string server, config::McpServerConfig config);
// Drains the login's events; whether anything changed.
bool poll_mcp_oauth_worker(ConfiguratorState& state);
// The URL the loop opens once, when the login has one waiting.
void open_pending_mcp_authorization_url(ConfiguratorState& state);
bool mcp_oauth_dialog_text_input(ConfiguratorState& state, std::string_view text);

// Key handlers in the loop's order; each false when its dialog or editor is not open.
bool handle_mcp_oauth_overwrite_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_mcp_change_confirmation_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_error_dialog_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_mcp_oauth_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_new_mcp_server_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_mcp_editor_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
// The pane's own keys with nothing open: N, D, Left/Right, Up/Down, Enter and Space.
bool handle_mcp_pane_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool mcp_text_input(ConfiguratorState& state, std::string_view text);

void render_mcp_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                     const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);
// The dialogs over the window, in their drawing order: the login error, the MCP OAuth dialog,
// the overwrite confirmation, the change confirmation, the new-server name input.
void render_mcp_overlays(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                         const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);
bool mcp_overlay_open(const ConfiguratorState& state);

}  // namespace ow::cli::configurator
