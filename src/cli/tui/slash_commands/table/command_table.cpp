#include "cli/tui/slash_commands/table/command_table.hpp"

namespace ow::cli::tui::slash_commands {

namespace {

using K = SlashCommandKind;
using S = SystemAction;
using Arg = SlashArgumentKind;

constexpr std::array<std::string_view, 1> kModels{"/models"};
constexpr std::array<std::string_view, 1> kModelOptions{"/model-options"};
constexpr std::array<std::string_view, 1> kPermission{"/permission"};
constexpr std::array<std::string_view, 1> kNew{"/new"};
constexpr std::array<std::string_view, 1> kTodos{"/todos"};
constexpr std::array<std::string_view, 1> kJob{"/job"};
constexpr std::array<std::string_view, 1> kExit{"/exit"};
constexpr std::array<std::string_view, 1> kReload{"/reload"};
constexpr std::array<std::string_view, 1> kThemes{"/themes"};
constexpr std::span<const std::string_view> kNone{};

constexpr std::array<SlashCommandSpec, kSlashCommandCount> kTable{{
    {"/model", kModels, "Switch model", K::argument(Arg::Model)},
    {"/model-option", kModelOptions, "Show or set model request options", K::model_option()},
    {"/lsp", kNone, "Show language server status", K::lsp()},
    {"/facet", kNone, "Switch facet", K::argument(Arg::Facet)},
    {"/permissions", kPermission, "Switch permissions", K::argument(Arg::Permissions)},
    {"/title", kNone, "Set session title", K::text(S::Title)},
    {"/star-session", kNone, "Star the session so cleanup keeps it", K::system(S::StarSession)},
    {"/compact", kNone, "Compact context", K::text(S::Compact)},
    {"/clear", kNew, "Clear context", K::system(S::ClearContext)},
    {"/reset-shell", kNone, "Reset shell environment", K::system(S::ResetShell)},
    {"/help", kNone, "Open help", K::system(S::Help)},
    {"/rewind", kNone, "Rewind conversation", K::system(S::Rewind)},
    {"/todo", kTodos, "Show todos", K::argument(Arg::Todo)},
    {"/jobs", kJob, "Show async jobs", K::argument(Arg::Jobs)},
    {"/mcp", kNone, "Enable or disable an MCP server", K::argument(Arg::McpServer)},
    {"/refresh", kNone, "Refresh session state", K::system(S::Refresh)},
    {"/quit", kExit, "End session", K::system(S::Quit)},
    {"/detach", kNone, "Detach TUI", K::system(S::Detach)},
    {"/version", kNone, "Show TUI and daemon versions", K::system(S::Version)},
    {"/inputdebug", kNone, "Open the input-event diagnostic overlay", K::system(S::InputDebug)},
    {"/daemon-reload", kReload, "Reload daemon configuration", K::system(S::DaemonReload)},
    {"/adventurously-auto-approve-plan", kNone, "Toggle adventurous auto-handoff", K::system(S::AdventurousHandoff),
     true},
    {"/goal", kNone, "Set, pause, resume, or clear a session goal", K::system(S::Goal)},
    {"/theme", kThemes, "Preview and apply a theme", K::argument(Arg::Theme)},
    {"/feedback", kNone, "Send feedback to the Ostrawind team", K::system(S::Feedback)},
    {"/bg-shell", kNone, "Send the running shell tool to background", K::system(S::BackgroundShell)},
    {"/license", kNone, "Show license documents", K::system(S::License)},
    {"/export-session", kNone, "Export this session as HTML", K::system(S::ExportSession)},
    {"/plugins", kNone, "Show plugin status", K::system(S::Plugins)},
    {"/fyi", kNone, "Toggle the update history; open and close show or hide the updates", K::system(S::Fyi)},
}};

}  // namespace

std::span<const SlashCommandSpec, kSlashCommandCount> slash_command_table() { return kTable; }

}  // namespace ow::cli::tui::slash_commands
