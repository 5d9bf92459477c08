// The MCP pane's model over the `mcp_servers` map of the edited layer: the form rows of a server
// (by transport and authorization), the editing operations addressed by row path, the checks of
// every text value, when a choice would discard settings, and the naming and defaults of new
// servers. Apply operations never fail: a path that does not fit the server is ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/configurator/edit_sessions.hpp"
#include "config/authored_config.hpp"
#include "config/mcp_server.hpp"

namespace ow::cli::configurator {

// The one reserved documentation host of every example URL the pane writes.
inline constexpr std::string_view kMcpExampleHost = "example.com";
inline constexpr std::string_view kMcpPlaceholderName = "example";
inline constexpr std::string_view kMcpAuthHeaderTemplate = "Bearer ${MCP_AUTHORIZATION}";
inline constexpr std::string_view kMcpClientIdTemplate = "client-id";
std::string mcp_http_template_url();
std::string mcp_client_metadata_template_url();
std::string mcp_fixed_redirect_template_uri();

config::McpServerConfig default_mcp_server();
config::McpStdioTransport mcp_stdio_template();
config::McpHttpTransport mcp_http_template();

// Why cycling a choice needs a confirmation first; `none` when it does not.
enum class McpChangeConfirmation : std::uint8_t {
  transport = 0,
  authorization = 1,
  registration = 2,
  redirect = 3,
  delete_server = 4,
  none = 5,
};
// "change transport", "change Authorization mode", ... "delete the server".
std::string_view mcp_change_reason(McpChangeConfirmation reason);

// The server name at the position of the map's order (position 0 without a selection).
std::optional<std::string> selected_mcp_server_name(const config::AuthoredConfig& layer, bool has_selection,
                                                    std::size_t index);
// The selected server; a missing one ("example" without any) is inserted with the defaults first.
config::McpServerConfig& mcp_server_entry(config::AuthoredConfig& layer, bool has_selection, std::size_t index);
std::string next_mcp_server_name(const config::AuthoredConfig& layer);

std::optional<std::string> validate_mcp_identifier(std::string_view text, std::string_view label, bool allow_empty);
std::expected<std::string, std::string> validate_new_mcp_server_name(const config::AuthoredConfig& layer,
                                                                     const std::optional<std::string>& current,
                                                                     std::string_view text);

// The form of the server at the position; a placeholder "example" with stdio values when there
// is none. `selected_row` marks one row by its flat index.
std::vector<SettingsGroup> mcp_settings_groups(const config::AuthoredConfig& layer, bool has_selection,
                                               std::size_t index, std::optional<std::size_t> selected_row);
std::vector<SettingsRow> flatten_settings_groups(const std::vector<SettingsGroup>& groups);

// The check of a text the editor would keep; nothing when it may be kept.
std::optional<std::string> validate_mcp_text_setting(const config::AuthoredConfig& layer, bool has_selection,
                                                     std::size_t index, std::string_view path, std::string_view text);
void apply_mcp_text_setting(config::AuthoredConfig& layer, bool has_selection, std::size_t index, std::string_view path,
                            std::string_view text);
void apply_mcp_list_setting(config::AuthoredConfig& layer, bool has_selection, std::size_t index, std::string_view path,
                            const std::vector<std::string>& list);
void apply_mcp_map_setting(config::AuthoredConfig& layer, bool has_selection, std::size_t index, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& rows);

McpChangeConfirmation mcp_change_confirmation(const config::AuthoredConfig& layer, bool has_selection, std::size_t index,
                                              std::string_view path);
void cycle_mcp_setting(config::AuthoredConfig& layer, bool has_selection, std::size_t index, std::string_view path);

struct McpOAuthLoginTarget {
  std::string server;
  config::McpServerConfig config;
};
// Only an HTTP server whose authorization is OAuth has one.
std::optional<McpOAuthLoginTarget> mcp_oauth_login_target(const config::AuthoredConfig& layer, bool has_selection,
                                                          std::size_t index);

// Editor prefills; empty when the server has no such field.
std::vector<std::string> mcp_list_prefill(const config::AuthoredConfig& layer, bool has_selection, std::size_t index,
                                          std::string_view path);
std::vector<std::pair<std::string, std::string>> mcp_map_prefill(const config::AuthoredConfig& layer,
                                                                 bool has_selection, std::size_t index,
                                                                 std::string_view path);
// The stored authorization value or client secret itself (not redacted) for those two paths.
std::optional<std::string> mcp_secret_prefill(const config::AuthoredConfig& layer, bool has_selection,
                                              std::size_t index, std::string_view path);

}  // namespace ow::cli::configurator
