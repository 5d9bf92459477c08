#include "cli/metadata/slash_command_docs.hpp"

#include <array>
#include <string_view>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "cli/tui/slash_commands/table/command_table.hpp"

namespace ow::cli::metadata {

using Category = SlashCommandDocsCategorySerial;
using Entry = SlashCommandDocsEntrySerial;

OW_RL_DEFINE(SlashCommandDocsCategorySerial,
  record<Category>("SlashCommandDocsCategorySerial",
    field<&Category::id>("id"),
    field<&Category::title>("title")))

OW_RL_DEFINE(SlashCommandDocsEntrySerial,
  record<Entry>("SlashCommandDocsEntrySerial",
    field<&Entry::canonical>("canonical"),
    field<&Entry::aliases>("aliases"),
    field<&Entry::category>("category"),
    field<&Entry::description>("description")))

OW_RL_DEFINE(SlashCommandDocsCatalog,
  record<SlashCommandDocsCatalog>("SlashCommandDocsCatalog",
    field<&SlashCommandDocsCatalog::categories>("categories"),
    field<&SlashCommandDocsCatalog::commands>("commands")))

namespace {

struct CategoryRow {
  std::string_view id, title;
};
constexpr std::array<CategoryRow, 3> kCategories = {{
    {"immediate", "Immediate commands"},
    {"choice", "Commands that take a choice"},
    {"free-text", "Commands that take free text"},
}};

struct DocRow {
  std::string_view canonical, category, description;
  bool hidden = false;
};

// The published order, which is not the prompt's lookup order.
constexpr std::array<DocRow, 30> kDocs = {{
    {"/clear", "immediate", "Clears the working context. Your session history is untouched."},
    {"/reset-shell", "immediate",
     "Restores the shell environment to the state Ostrawind captured when the session started."},
    {"/rewind", "immediate", "Opens the rewind view to return the conversation to an earlier point."},
    {"/feedback", "immediate",
     "Opens a feedback form. Type your message, choose the daemon run log and current TUI log rows, optionally add "
     "screenshots, and submit through the daemon relay."},
    {"/help", "immediate", "Opens the help overlay."},
    {"/license", "immediate",
     "Opens the license viewer to read the End User License Agreement, Privacy Policy, and open source licenses."},
    {"/export-session", "immediate",
     "Exports the current session as a standalone HTML transcript and shows the saved file path. Works from a locally "
     "retained session, including while a turn is running."},
    {"/plugins", "immediate",
     "Fetches the live plugin status from the daemon and opens the plugins viewer (one row per published plugin)."},
    {"/refresh", "immediate", "Refreshes the interface. Use this if the display falls out of step with the session."},
    {"/quit", "immediate", "Ends the session."},
    {"/detach", "immediate", "Disconnects the interface and leaves the session running."},
    {"/bg-shell", "immediate",
     "Sends the currently running shell tool to the background. The tool continues detached and a notification is "
     "delivered when it finishes."},
    {"/version", "immediate", "Shows the TUI and daemon build versions."},
    {"/inputdebug", "immediate", "Opens a diagnostic overlay listing the last few key events the TUI received."},
    {"/daemon-reload", "immediate",
     "Reloads the daemon configuration from disk. Re-reads config, skills, facets, subagents, hooks, permissions, "
     "extensions, and MCP servers without restarting."},
    {"/star-session", "immediate",
     "Stars the session. Starred sessions are kept by `ostrawind cleanup sessions` unless it runs with "
     "`--delete-starred`, and the sidebar shows the session ID with a star while it is starred. Run the command again "
     "to remove the star."},
    {"/goal", "immediate",
     "Manage the session goal. With no argument, shows the current goal. Subcommands: `/goal set <text>`, `/goal "
     "pause`, `/goal resume` (resumes a paused goal or unblocks a blocked goal), `/goal clear`. `/goal resume` is "
     "goal-lifecycle resume; session resume (starting again on a saved session) is a separate mechanism. When a turn "
     "is in flight, `/goal resume` queues instead of failing: the resume applies when the running turn reaches its "
     "next safe point. `/goal clear` queues the same way, and the TUI shows a card when the clear is queued and when "
     "it applies."},
    {"/fyi", "immediate",
     "Shows or hides the history of conversation updates. Each update is a short plain-text note the model posts "
     "about what it is doing; the newest one stays pinned above the transcript and the history opens in a scrollable "
     "overlay. With no argument, `/fyi` shows or hides that history. `/fyi open` shows the updates again. `/fyi "
     "close` hides the updates and their history until `/fyi open` or `/fyi` shows them again, and keeps the "
     "history. `X` on the band's rule hides the updates only until the model posts a new update. Works while a turn "
     "is running."},
    {"/model", "choice", "Switch the active model."},
    {"/model-option", "free-text", "View or modify request-option overrides for the active model."},
    {"/lsp", "immediate",
     "Shows language server status for this session: live servers, plus languages that would be served if the "
     "missing server binary were installed. Subcommand: `/lsp status`."},
    {"/facet", "choice", "Switch the active facet."},
    {"/permissions", "choice", "Switch how tool approvals are handled."},
    {"/todo", "choice", "Show todos, or act on one."},
    {"/jobs", "choice", "Show retained jobs, with running jobs first and terminal jobs at the bottom, or act on one."},
    {"/mcp", "choice", "Enable or disable an MCP server. Type a server name, then choose enable or disable."},
    {"/theme", "choice",
     "Preview and switch the active theme for this session. Changes are not saved to your config."},
    {"/title", "free-text",
     "Set the session title while the agent is running or idle. With no argument, clear your override and use the "
     "inferred title."},
    {"/compact", "free-text", "Summarizes the context. Optional text steers what the summary keeps."},
    {"/adventurously-auto-approve-plan", "immediate", "Toggle adventurous auto-handoff.", true},
}};

std::vector<std::string> aliases_of(std::string_view canonical) {
  for (const auto& spec : tui::slash_commands::slash_command_table()) {
    if (spec.name == canonical) return {spec.aliases.begin(), spec.aliases.end()};
  }
  return {};
}

}  // namespace

SlashCommandDocsCatalog slash_command_docs_catalog() {
  SlashCommandDocsCatalog catalog;
  for (const CategoryRow& row : kCategories) catalog.categories.push_back({std::string(row.id), std::string(row.title)});
  for (const DocRow& row : kDocs) {
    if (row.hidden) continue;
    catalog.commands.push_back(
        {std::string(row.canonical), aliases_of(row.canonical), std::string(row.category), std::string(row.description)});
  }
  return catalog;
}

}  // namespace ow::cli::metadata
