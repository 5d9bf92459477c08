#include "cli/tui/command_help/catalog.hpp"

#include <array>
#include <map>

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "config/tui_keyboard.hpp"

namespace ow::cli::tui::command_help {

std::string_view command_scope_label(CommandScope scope) {
  static constexpr std::array<std::string_view, 17> kLabels{
      "Global",           "Prompt",       "Conversation",    "Sidebar",      "Help",
      "Slash palette",    "Reference picker", "History search", "Interrogative", "Rewind confirmation",
      "Todo viewer",      "Jobs viewer",  "Configurator",    "Session picker", "Fenrock picker",
      "Feedback",         "License viewer"};
  return scope < kLabels.size() ? kLabels[scope] : std::string_view{};
}

namespace {

struct Row {
  std::string_view id;
  std::vector<CommandScope> scopes;
  std::vector<ChordSpec> chords;
  std::string_view label;
};

std::vector<TuiCommandAction> build_catalog() {
  const std::vector<Row> rows{
    {"jobs-close", {11}, {ChordSpec::literal("Esc")}, "Close jobs viewer"},
    {"jobs-stop", {11}, {ChordSpec::literal("c")}, "Stop selected job"},
    {"jobs-copy", {11}, {ChordSpec::literal("Y")}, "Copy job details"},
    {"jobs-tab", {11}, {ChordSpec::literal("Tab")}, "Switch jobs pane"},
    {"jobs-fold", {11}, {ChordSpec::literal("Left"), ChordSpec::literal("Right")}, "Fold or unfold"},
    {"jobs-card", {11}, {ChordSpec::literal("Left"), ChordSpec::literal("Right")}, "Fold or unfold card"},
    {"jobs-header", {11}, {ChordSpec::literal("H")}, "Collapse or expand subagent header"},
    {"jobs-search", {11}, {ChordSpec::literal("/")}, "Search jobs"},
    {"jobs-channel", {11}, {ChordSpec::literal("Space")}, "Change output channel"},
    {"jobs-page-up", {11}, {ChordSpec::literal("PageUp")}, "Previous output page"},
    {"jobs-page-down", {11}, {ChordSpec::literal("PageDown")}, "Next output page"},
    {"open-help", {0}, {ChordSpec::configurable("open-help")}, "Open help"},
    {"end-session", {0}, {ChordSpec::configurable("end-session")}, "End session"},
    {"detach-session", {0}, {ChordSpec::configurable("detach-session")}, "Detach"},
    {"conversation-scroll-up", {0}, {ChordSpec::literal("Shift+PageUp")}, "Scroll conversation up"},
    {"conversation-scroll-down", {0}, {ChordSpec::literal("Shift+PageDown")}, "Scroll conversation down"},
    {"conversation-scroll-top", {0}, {ChordSpec::literal("Shift+Home")}, "Scroll conversation to top"},
    {"conversation-scroll-bottom", {0}, {ChordSpec::literal("Shift+End")}, "Scroll conversation to bottom"},
    {"configurator-next-pane", {12}, {ChordSpec::literal("Tab")}, "Next pane"},
    {"configurator-previous-pane", {12}, {ChordSpec::literal("Shift+Tab")}, "Previous pane"},
    {"configurator-form-save", {12}, {ChordSpec::literal("Ctrl+S")}, "Save form"},
    {"configurator-mcp-oauth-clear-callback", {12}, {ChordSpec::literal("Ctrl+U")}, "Clear callback URL"},
    {"configurator-save", {12}, {ChordSpec::literal("Enter")}, "Validate and save"},
    {"configurator-close", {12}, {ChordSpec::literal("Esc")}, "Close"},
    {"interrogative-yes", {8}, {ChordSpec::configurable("interrogative-yes")}, "Yes"},
    {"interrogative-no", {8}, {ChordSpec::configurable("interrogative-no")}, "No"},
    {"interrogative-cancel", {8}, {ChordSpec::configurable("interrogative-cancel")}, "Cancel"},
    {"interrogative-submit", {8}, {ChordSpec::configurable("interrogative-submit")}, "Submit"},
    {"interrogative-next", {8}, {ChordSpec::configurable("interrogative-next")}, "Next"},
    {"interrogative-select-previous", {8}, {ChordSpec::literal("Up")}, "Previous option"},
    {"interrogative-select-next", {8}, {ChordSpec::literal("Down")}, "Next option"},
    {"interrogative-previous-question", {8}, {ChordSpec::literal("Left")}, "Previous question"},
    {"interrogative-next-question", {8}, {ChordSpec::literal("Right")}, "Next question"},
    {"interrogative-previous-question-when-focused", {8}, {ChordSpec::configurable("interrogative-previous-question-when-focused")}, "Previous question (from text)"},
    {"interrogative-next-question-when-focused", {8}, {ChordSpec::configurable("interrogative-next-question-when-focused")}, "Next question (from text)"},
    {"interrogative-toggle", {8}, {ChordSpec::configurable("interrogative-toggle")}, "Toggle"},
    {"interrogative-edit-custom", {8}, {ChordSpec::configurable("interrogative-edit-custom")}, "Edit custom"},
    {"interrogative-scroll-up", {8}, {ChordSpec::literal("PageUp")}, "Scroll up"},
    {"interrogative-scroll-down", {8}, {ChordSpec::literal("PageDown")}, "Scroll down"},
    {"interrogative-copy", {8}, {ChordSpec::configurable("interrogative-copy")}, "Copy content"},
    {"interrogative-monitor-mode-previous", {8}, {ChordSpec::configurable("interrogative-monitor-mode-previous")}, "Previous monitor mode"},
    {"interrogative-monitor-mode-next", {8}, {ChordSpec::configurable("interrogative-monitor-mode-next")}, "Next monitor mode"},
    {"interrogative-toggle-context", {8}, {ChordSpec::configurable("toggle-sidebar")}, "Hide/Show context"},
    {"configurator-provider-new", {12}, {ChordSpec::literal("N")}, "New provider"},
    {"configurator-provider-delete", {12}, {ChordSpec::literal("X")}, "Delete provider"},
    {"configurator-provider-edit", {12}, {ChordSpec::literal("E")}, "Edit provider"},
    {"configurator-provider-rename", {12}, {ChordSpec::literal("R")}, "Rename provider"},
    {"configurator-mcp-new", {12}, {ChordSpec::literal("N")}, "New MCP server"},
    {"configurator-mcp-delete", {12}, {ChordSpec::literal("D")}, "Delete MCP server"},
    {"configurator-model-group-new", {12}, {ChordSpec::literal("N")}, "New model group"},
    {"configurator-decisions-new", {12}, {ChordSpec::literal("N")}, "New decision backend"},
    {"configurator-decisions-delete", {12}, {ChordSpec::literal("X")}, "Delete decision backend"},
    {"configurator-model-group-delete", {12}, {ChordSpec::literal("X")}, "Delete model group"},
    {"configurator-model-group-member-delete", {12}, {ChordSpec::literal("D")}, "Delete member"},
    {"configurator-model-group-move-up", {12}, {ChordSpec::literal("Alt+Up")}, "Move member up"},
    {"configurator-model-group-move-down", {12}, {ChordSpec::literal("Alt+Down")}, "Move member down"},
    {"configurator-model-group-edit", {12}, {ChordSpec::literal("E")}, "Edit model group"},
    {"configurator-provider-login", {12}, {ChordSpec::literal("L")}, "Login provider"},
    {"configurator-model-toggle", {12}, {ChordSpec::literal("U")}, "Enable/disable model"},
    {"configurator-setting-toggle", {12}, {ChordSpec::literal("Enter"), ChordSpec::literal("Space")}, "Change setting"},
    {"configurator-model-discovery-retry", {12}, {ChordSpec::literal("F5")}, "Retry model discovery"},
    {"configurator-model-default", {12}, {ChordSpec::literal("D")}, "Default model"},
    {"configurator-model-edit", {12}, {ChordSpec::literal("E")}, "Edit model"},
    {"configurator-model-add-custom", {12}, {ChordSpec::literal("N")}, "Add custom model"},
    {"configurator-model-delete", {12}, {ChordSpec::literal("X")}, "Delete custom model"},
    {"mapAddRow", {12}, {ChordSpec::literal("+")}, "Add map row"},
    {"mapDeleteRow", {12}, {ChordSpec::literal("-")}, "Delete map row"},
    {"plugin-trust-entry-add", {12}, {ChordSpec::literal("N")}, "Add trusted publisher"},
    {"plugin-trust-entry-delete", {12}, {ChordSpec::literal("X")}, "Delete trusted publisher"},
    {"plugin-trust-entry-edit", {12}, {ChordSpec::literal("E")}, "Edit trusted publisher"},
    {"toggle-sidebar", {3}, {ChordSpec::configurable("toggle-sidebar")}, "Toggle sidebar"},
    {"toggle-sidebar-flags", {3}, {ChordSpec::configurable("toggle-sidebar-flags")}, "Toggle flags pane"},
    {"toggle-sidebar-jobs", {3}, {ChordSpec::configurable("toggle-sidebar-jobs")}, "Toggle jobs pane"},
    {"toggle-sidebar-todos", {3}, {ChordSpec::configurable("toggle-sidebar-todos")}, "Toggle todos pane"},
    {"submit-prompt", {1}, {ChordSpec::configurable("submit-prompt")}, "Submit prompt"},
    {"insert-newline", {1}, {ChordSpec::configurable("insert-newline")}, "Insert newline"},
    {"open-editor", {1}, {ChordSpec::configurable("open-editor")}, "Edit externally"},
    {"enter-navigation", {1}, {ChordSpec::configurable("enter-navigation")}, "Enter conversation"},
    {"copy-prompt", {1}, {ChordSpec::configurable("copy-prompt")}, "Copy prompt"},
    {"cut-prompt", {1}, {ChordSpec::configurable("cut-prompt")}, "Cut prompt"},
    {"local-paste", {1}, {ChordSpec::configurable("local-paste")}, "Local paste"},
    {"paste-image", {1, 15}, {ChordSpec::configurable("paste-image")}, "Paste image"},
    {"pasted-image-remove", {1, 15}, {ChordSpec::configurable("pasted-image-remove")}, "Remove pasted images"},
    {"history-search", {1}, {ChordSpec::configurable("history-search")}, "Search history"},
    {"prompt-permission-typeahead", {1}, {ChordSpec::configurable("prompt-permission-typeahead")}, "Open permission typeahead"},
    {"open-slash-palette", {1}, {ChordSpec::literal("/")}, "Open slash typeahead"},
    {"send-to-background", {1}, {ChordSpec::configurable("send-to-background")}, "Send to background"},
    {"open-file-picker", {1}, {ChordSpec::literal("@")}, "Open reference typeahead"},
    {"esc-rewind-picker", {1}, {ChordSpec::literal("Esc Esc")}, "Rewind picker"},
    {"model-reasoning-previous", {1}, {ChordSpec::configurable("model-reasoning-previous")}, "Previous reasoning"},
    {"model-reasoning-next", {1}, {ChordSpec::configurable("model-reasoning-next")}, "Next reasoning"},
    {"slash-model", {1}, {ChordSpec::slash("/model"), ChordSpec::slash("/models")}, "Switch model"},
    {"slash-facet", {1}, {ChordSpec::slash("/facet")}, "Switch facet"},
    {"slash-permissions", {1}, {ChordSpec::slash("/permissions"), ChordSpec::slash("/permission")}, "Switch permissions"},
    {"slash-help", {1}, {ChordSpec::slash("/help")}, "Open help"},
    {"slash-rewind", {1}, {ChordSpec::slash("/rewind")}, "Rewind picker"},
    {"slash-todo", {1}, {ChordSpec::slash("/todo"), ChordSpec::slash("/todos")}, "Show todos"},
    {"slash-jobs", {1}, {ChordSpec::slash("/jobs"), ChordSpec::slash("/job")}, "Show jobs"},
    {"slash-reset-shell", {1}, {ChordSpec::slash("/reset-shell")}, "Reset shell environment"},
    {"slash-refresh", {1}, {ChordSpec::slash("/refresh")}, "Refresh state"},
    {"slash-quit", {1}, {ChordSpec::slash("/quit")}, "End session"},
    {"slash-detach", {1}, {ChordSpec::slash("/detach")}, "Detach"},
    {"slash-version", {1}, {ChordSpec::slash("/version")}, "Version"},
    {"slash-inputdebug", {1}, {ChordSpec::slash("/inputdebug")}, "Input debug"},
    {"slash-daemon-reload", {1}, {ChordSpec::slash("/daemon-reload"), ChordSpec::slash("/reload")}, "Reload daemon"},
    {"conversation-up", {2}, {ChordSpec::literal("Up")}, "Previous card"},
    {"conversation-down", {2}, {ChordSpec::literal("Down")}, "Next card"},
    {"conversation-page-up", {2}, {ChordSpec::literal("Shift+Up")}, "Page up"},
    {"conversation-page-down", {2}, {ChordSpec::literal("Shift+Down")}, "Page down"},
    {"collapse-card", {2}, {ChordSpec::literal("Left")}, "Collapse card"},
    {"expand-card", {2}, {ChordSpec::literal("Right")}, "Expand card"},
    {"copy-card", {2}, {ChordSpec::configurable("copy-card")}, "Copy card"},
    {"rewind-card", {2}, {ChordSpec::configurable("rewind-card")}, "Rewind"},
    {"exit-navigation", {2}, {ChordSpec::configurable("exit-navigation")}, "Exit conversation"},
    {"help-close", {4}, {ChordSpec::configurable("help-close")}, "Close help"},
    {"help-next-scope", {4}, {ChordSpec::literal("Down")}, "Next scope"},
    {"help-previous-scope", {4}, {ChordSpec::literal("Up")}, "Previous scope"},
    {"help-page-up", {4}, {ChordSpec::literal("PageUp")}, "Previous commands"},
    {"help-page-down", {4}, {ChordSpec::literal("PageDown")}, "Next commands"},
    {"palette-query", {5, 6, 7}, {ChordSpec::typing()}, "Type query"},
    {"palette-backspace", {5, 6, 7}, {ChordSpec::literal("Backspace")}, "Delete query character"},
    {"palette-up", {5, 6, 7}, {ChordSpec::literal("Up")}, "Previous result"},
    {"palette-down", {5, 6, 7}, {ChordSpec::literal("Down")}, "Next result"},
    {"palette-accept", {5, 6}, {ChordSpec::configurable("palette-accept")}, "Accept result"},
    {"history-accept", {7}, {ChordSpec::configurable("history-accept")}, "Accept history"},
    {"palette-cancel", {5, 6, 7}, {ChordSpec::configurable("palette-cancel")}, "Cancel"},
    {"toggle-file-ignores", {6}, {ChordSpec::literal("Shift+Tab")}, "Toggle ignored files"},
    {"slash-lsp", {1}, {ChordSpec::slash("/lsp")}, "Language server status"},
    {"slash-fyi", {1}, {ChordSpec::slash("/fyi")}, "Conversation update history"},
    {"slash-palette-commands", {5}, {ChordSpec::slash("/model"), ChordSpec::slash("/lsp"), ChordSpec::slash("/facet"), ChordSpec::slash("/permissions"), ChordSpec::slash("/help"), ChordSpec::slash("/rewind"), ChordSpec::slash("/todo"), ChordSpec::slash("/reset-shell"), ChordSpec::slash("/refresh"), ChordSpec::slash("/quit"), ChordSpec::slash("/detach"), ChordSpec::slash("/version"), ChordSpec::slash("/daemon-reload")}, "System commands"},
    {"file-picker-open", {6}, {ChordSpec::literal("@")}, "Reference prefix"},
    {"history-delete", {7}, {ChordSpec::literal("Delete")}, "Delete query character"},
    {"dialog-up", {9}, {ChordSpec::literal("Up")}, "Previous option"},
    {"dialog-down", {9}, {ChordSpec::literal("Down")}, "Next option"},
    {"dialog-accept", {9}, {ChordSpec::configurable("dialog-accept")}, "Choose option"},
    {"dialog-number", {9}, {ChordSpec::configurable("dialog-number")}, "Choose by number"},
    {"dialog-close", {9}, {ChordSpec::configurable("dialog-close")}, "Close dialog"},
    {"dialog-scroll-up", {9}, {ChordSpec::literal("PageUp")}, "Scroll up"},
    {"dialog-scroll-down", {9}, {ChordSpec::literal("PageDown")}, "Scroll down"},
    {"todo-viewer-previous", {10}, {ChordSpec::literal("Up")}, "Previous todo"},
    {"todo-viewer-next", {10}, {ChordSpec::literal("Down")}, "Next todo"},
    {"todo-viewer-scroll-up", {10}, {ChordSpec::literal("PageUp")}, "Scroll details up"},
    {"todo-viewer-scroll-down", {10}, {ChordSpec::literal("PageDown")}, "Scroll details down"},
    {"todo-viewer-copy", {10}, {ChordSpec::literal("Ctrl+Y")}, "Copy selected todo"},
    {"todo-viewer-delete", {10}, {ChordSpec::configurable("todo-viewer-delete")}, "Delete todo"},
    {"todo-close", {10}, {ChordSpec::configurable("todo-close")}, "Close todo viewer"},
    {"license-viewer-previous", {16}, {ChordSpec::literal("Up")}, "Previous document"},
    {"license-viewer-next", {16}, {ChordSpec::literal("Down")}, "Next document"},
    {"license-viewer-scroll-up", {16}, {ChordSpec::literal("PageUp")}, "Scroll document up"},
    {"license-viewer-scroll-down", {16}, {ChordSpec::literal("PageDown")}, "Scroll document down"},
    {"license-close", {16}, {ChordSpec::configurable("license-close")}, "Close license viewer"},
    {"session-picker-select", {13}, {ChordSpec::literal("Enter")}, "Select"},
    {"session-picker-cancel", {13}, {ChordSpec::literal("Esc"), ChordSpec::literal("Ctrl+C")}, "Cancel"},
    {"session-picker-show-all", {13}, {ChordSpec::literal("Tab")}, "All sessions"},
    {"session-picker-up", {13}, {ChordSpec::literal("Up")}, "Move up"},
    {"session-picker-down", {13}, {ChordSpec::literal("Down")}, "Move down"},
    {"session-picker-kill", {13}, {ChordSpec::literal("K")}, "Kill session"},
    {"session-picker-new", {13}, {ChordSpec::literal("N")}, "New session"},
    {"session-picker-delete", {13}, {ChordSpec::literal("D")}, "Delete session"},
    {"session-picker-delete-direct", {13}, {ChordSpec::literal("Ctrl+Shift+D")}, "Delete session without confirmation"},
    {"session-picker-search", {13}, {ChordSpec::literal("Ctrl+R")}, "Search sessions"},
    {"fenrock-picker-select", {14}, {ChordSpec::literal("Enter")}, "Select"},
    {"fenrock-picker-new-session", {14}, {ChordSpec::literal("N")}, "New session"},
    {"fenrock-picker-toggle-mode", {14}, {ChordSpec::literal("Tab")}, "Switch view"},
    {"fenrock-picker-refresh", {14}, {ChordSpec::literal("R")}, "Refresh"},
    {"fenrock-picker-escape", {14}, {ChordSpec::literal("Esc")}, "Back or cancel"},
    {"fenrock-picker-cancel", {14}, {ChordSpec::literal("Ctrl+C")}, "Cancel"},
    {"feedback-open", {2}, {ChordSpec::literal("Ctrl+Shift+F")}, "Open feedback"},
    {"feedback-cycle-focus", {15}, {ChordSpec::literal("Tab")}, "Cycle focus"},
    {"feedback-refresh", {15}, {ChordSpec::literal("Ctrl+R")}, "Refresh diagnostics"},
    {"feedback-toggle-artifact", {15}, {ChordSpec::literal("Space")}, "Toggle feedback log"},
    {"feedback-send", {15}, {ChordSpec::literal("Enter")}, "Send"},
    {"feedback-close", {15}, {ChordSpec::literal("Esc")}, "Close"},
    {"prompt-facet-typeahead", {1}, {ChordSpec::configurable("prompt-facet-typeahead")}, "Open facet typeahead"},
  };
  // One help sentence per entry; the help overlay shows it under the selected command.
  const std::map<std::string_view, std::string_view> descriptions{
    {"jobs-close", "Close the jobs viewer and return to the prompt."},
    {"jobs-stop", "Stop the selected background job after confirming."},
    {"jobs-copy", "Copy the selected job's details to the clipboard."},
    {"jobs-tab", "Move the focus between the job list and the job's output."},
    {"jobs-fold", "Fold or unfold the selected group of jobs."},
    {"jobs-card", "Fold or unfold the selected card of a sub-agent's conversation."},
    {"jobs-header", "Collapse or expand the header of the selected sub-agent."},
    {"jobs-search", "Search the job list by name or command."},
    {"jobs-channel", "Switch the output pane between standard output and standard error."},
    {"jobs-page-up", "Show the previous page of the selected job's output."},
    {"jobs-page-down", "Show the next page of the selected job's output."},
    {"open-help", "Open this command reference from any normal input context."},
    {"end-session", "Press twice before the flash expires to terminate the daemon session."},
    {"detach-session", "Leave the daemon running and close only this TUI."},
    {"conversation-scroll-up", "Scroll the conversation up by one page."},
    {"conversation-scroll-down", "Scroll the conversation down by one page."},
    {"conversation-scroll-top", "Scroll to the start of the conversation."},
    {"conversation-scroll-bottom", "Scroll to the end of the conversation and follow new output."},
    {"configurator-next-pane", "Move the focus to the next pane of the configuration editor."},
    {"configurator-previous-pane", "Move the focus to the previous pane of the configuration editor."},
    {"configurator-form-save", "Save the form being edited."},
    {"configurator-mcp-oauth-clear-callback", "Clear the OAuth callback URL of the selected MCP server."},
    {"configurator-save", "Validate the configuration and save it."},
    {"configurator-close", "Close the configuration editor."},
    {"interrogative-yes", "Answer yes to the pending question or permission request."},
    {"interrogative-no", "Answer no to the pending question or permission request."},
    {"interrogative-cancel", "Cancel the pending question or permission request."},
    {"interrogative-submit", "Submit the selected answer."},
    {"interrogative-next", "Go to the next question, or submit the answers after the last one."},
    {"interrogative-select-previous", "Select the previous option."},
    {"interrogative-select-next", "Select the next option."},
    {"interrogative-previous-question", "Go back to the previous question."},
    {"interrogative-next-question", "Go on to the next question."},
    {"interrogative-previous-question-when-focused", "Go back to the previous question while typing a custom answer."},
    {"interrogative-next-question-when-focused", "Go on to the next question while typing a custom answer."},
    {"interrogative-toggle", "Check or uncheck the selected option of a multiple-choice question."},
    {"interrogative-edit-custom", "Move into or out of the custom-answer editor; when unarmed, arms the Custom checkbox and opens it."},
    {"interrogative-scroll-up", "Scroll the request's details up."},
    {"interrogative-scroll-down", "Scroll the request's details down."},
    {"interrogative-copy", "Copy the request's content to the clipboard."},
    {"interrogative-monitor-mode-previous", "Choose the previous permission monitor mode to switch to."},
    {"interrogative-monitor-mode-next", "Choose the next permission monitor mode to switch to."},
    {"interrogative-toggle-context", "Hide or show the context pane beside the request."},
    {"configurator-provider-new", "Add a new model provider."},
    {"configurator-provider-delete", "Delete the selected provider."},
    {"configurator-provider-edit", "Edit the selected provider's settings."},
    {"configurator-provider-rename", "Rename the selected provider."},
    {"configurator-mcp-new", "Add a new MCP server."},
    {"configurator-mcp-delete", "Delete the selected MCP server."},
    {"configurator-model-group-new", "Add a new model group."},
    {"configurator-decisions-new", "Add a new decision backend."},
    {"configurator-decisions-delete", "Delete the selected decision backend."},
    {"configurator-model-group-delete", "Delete the selected model group."},
    {"configurator-model-group-member-delete", "Remove the selected member from its model group."},
    {"configurator-model-group-move-up", "Move the selected member up in its model group."},
    {"configurator-model-group-move-down", "Move the selected member down in its model group."},
    {"configurator-model-group-edit", "Edit the selected model group."},
    {"configurator-provider-login", "Log in to the selected provider's account."},
    {"configurator-model-toggle", "Enable or disable the selected model."},
    {"configurator-setting-toggle", "Change the selected setting."},
    {"configurator-model-discovery-retry", "Fetch the provider's model list again."},
    {"configurator-model-default", "Make the selected model the default."},
    {"configurator-model-edit", "Edit the selected model."},
    {"configurator-model-add-custom", "Add a model the provider does not list."},
    {"configurator-model-delete", "Delete the selected custom model."},
    {"mapAddRow", "Add a row to the selected map setting."},
    {"mapDeleteRow", "Delete the selected row of a map setting."},
    {"plugin-trust-entry-add", "Add a trusted plugin publisher."},
    {"plugin-trust-entry-delete", "Delete the selected trusted publisher."},
    {"plugin-trust-entry-edit", "Edit the selected trusted publisher."},
    {"toggle-sidebar", "Show or hide the sidebar."},
    {"toggle-sidebar-flags", "Show the sidebar's flagged files pane, or hide it when it is shown."},
    {"toggle-sidebar-jobs", "Show the sidebar's jobs pane, or hide it when it is shown."},
    {"toggle-sidebar-todos", "Show the sidebar's todos pane, or hide it when it is shown."},
    {"submit-prompt", "Send the prompt to the agent."},
    {"insert-newline", "Start a new line in the prompt."},
    {"open-editor", "Edit the prompt in your external editor."},
    {"enter-navigation", "Move the focus from the prompt into the conversation."},
    {"copy-prompt", "Copy the prompt text to the clipboard."},
    {"cut-prompt", "Copy the prompt text and clear the buffer so it can be restored later."},
    {"local-paste", "Paste the most recently copied or cut prompt text back into the prompt."},
    {"paste-image", "Add an image from the system clipboard to the next prompt or the feedback form."},
    {"pasted-image-remove", "Clear all pending clipboard images from the next prompt or the feedback form."},
    {"history-search", "Search the prompt history."},
    {"prompt-permission-typeahead", "Choose a permission monitor mode from a list."},
    {"open-slash-palette", "Open the list of slash commands."},
    {"send-to-background", "Send the currently running shell tool to the background."},
    {"open-file-picker", "Open the search for files, skills and sub-agents to reference."},
    {"esc-rewind-picker", "Press Esc twice to open the rewind picker and rewind to any point (prompt, compaction, context clear, or facet switch)."},
    {"model-reasoning-previous", "Lower the reasoning effort of the selected model."},
    {"model-reasoning-next", "Raise the reasoning effort of the selected model."},
    {"slash-model", "Switch the session to another model."},
    {"slash-facet", "Switch the session to another facet."},
    {"slash-permissions", "Switch the permission monitor mode."},
    {"slash-help", "Open this command reference."},
    {"slash-rewind", "Open the rewind picker."},
    {"slash-todo", "Open the todo viewer."},
    {"slash-jobs", "Open the jobs viewer."},
    {"slash-reset-shell", "Reset the shell environment the agent's commands run in."},
    {"slash-refresh", "Fetch the session's state from the daemon again."},
    {"slash-quit", "End the session and stop its daemon."},
    {"slash-detach", "Leave the daemon running and close only this TUI."},
    {"slash-version", "Show the versions of this TUI and of the daemon."},
    {"slash-inputdebug", "Open a diagnostic overlay listing the last few key events the TUI received."},
    {"slash-daemon-reload", "Reload the daemon's configuration."},
    {"conversation-up", "Focus the previous card."},
    {"conversation-down", "Focus the next card."},
    {"conversation-page-up", "Move the focus up by one page of cards."},
    {"conversation-page-down", "Move the focus down by one page of cards."},
    {"collapse-card", "Collapse the focused card."},
    {"expand-card", "Expand the focused card."},
    {"copy-card", "Copy the focused card's text to the clipboard."},
    {"rewind-card", "Open rewind confirmation for the focused card (prompt, compaction, context clear, or facet switch)."},
    {"exit-navigation", "Return the focus to the prompt."},
    {"help-close", "Close help and restore the previous floating window."},
    {"help-next-scope", "Show the commands of the next scope."},
    {"help-previous-scope", "Show the commands of the previous scope."},
    {"help-page-up", "Move the selection up by five commands."},
    {"help-page-down", "Move the selection down by five commands."},
    {"palette-query", "Filter the active palette or history search results."},
    {"palette-backspace", "Delete the last character of the query."},
    {"palette-up", "Select the previous result."},
    {"palette-down", "Select the next result."},
    {"palette-accept", "Accept the selected result."},
    {"history-accept", "Put the selected history entry into the prompt."},
    {"palette-cancel", "Close the list without choosing."},
    {"toggle-file-ignores", "Toggle whether the reference (@) file picker shows gitignored files."},
    {"slash-lsp", "Show the status of the language servers."},
    {"slash-fyi", "Show the history of conversation updates."},
    {"slash-palette-commands", "Slash commands that run in the TUI instead of being sent to the agent."},
    {"file-picker-open", "The prompt prefix that opens file, skill, and subagent search."},
    {"history-delete", "Delete the character after the cursor in the search query."},
    {"dialog-up", "Select the previous option."},
    {"dialog-down", "Select the next option."},
    {"dialog-accept", "Choose the selected option."},
    {"dialog-number", "Activate a visible dialog option by number."},
    {"dialog-close", "Close the dialog without choosing."},
    {"dialog-scroll-up", "Scroll the dialog's text up."},
    {"dialog-scroll-down", "Scroll the dialog's text down."},
    {"todo-viewer-previous", "Select the previous todo."},
    {"todo-viewer-next", "Select the next todo."},
    {"todo-viewer-scroll-up", "Scroll the selected todo's details up."},
    {"todo-viewer-scroll-down", "Scroll the selected todo's details down."},
    {"todo-viewer-copy", "Copy the selected todo to the clipboard."},
    {"todo-viewer-delete", "Delete the selected todo after confirming."},
    {"todo-close", "Close the todo viewer and return to the prompt."},
    {"license-viewer-previous", "Show the previous document."},
    {"license-viewer-next", "Show the next document."},
    {"license-viewer-scroll-up", "Scroll the document up."},
    {"license-viewer-scroll-down", "Scroll the document down."},
    {"license-close", "Close the license viewer and return to the prompt."},
    {"session-picker-select", "Open the selected session."},
    {"session-picker-cancel", "Close the session picker without opening a session."},
    {"session-picker-show-all", "Switch between this project's sessions and all sessions."},
    {"session-picker-up", "Select the previous session."},
    {"session-picker-down", "Select the next session."},
    {"session-picker-kill", "Stop the selected session's daemon."},
    {"session-picker-new", "Start a new session."},
    {"session-picker-delete", "Delete the selected session after confirming."},
    {"session-picker-delete-direct", "Delete the selected session at once, without asking."},
    {"session-picker-search", "Search the sessions by title."},
    {"fenrock-picker-select", "Open the selected remote session."},
    {"fenrock-picker-new-session", "Start a new remote session."},
    {"fenrock-picker-toggle-mode", "Switch between the list of sessions and the list of hosts."},
    {"fenrock-picker-refresh", "Fetch the remote list again."},
    {"fenrock-picker-escape", "Go back one step, or close the picker."},
    {"fenrock-picker-cancel", "Close the picker without opening a session."},
    {"feedback-open", "Open the feedback form with daemon and current TUI log rows available to attach."},
    {"feedback-cycle-focus", "Move the focus between the text, the attachments and the send button."},
    {"feedback-refresh", "Fetch the list of logs that can be attached again."},
    {"feedback-toggle-artifact", "Attach or detach the selected log."},
    {"feedback-send", "Send the feedback."},
    {"feedback-close", "Close the feedback form."},
    {"prompt-facet-typeahead", "Choose a facet to switch to from a list."},
  };
  std::vector<TuiCommandAction> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    const auto d = descriptions.find(row.id);
    out.push_back(TuiCommandAction{row.id, row.scopes, row.chords, row.label,
                                   d == descriptions.end() ? std::string_view{} : d->second});
  }
  return out;
}

}  // namespace

std::span<const TuiCommandAction> command_actions() {
  static const std::vector<TuiCommandAction> catalog = build_catalog();
  return catalog;
}

const TuiCommandAction* find_command_action(std::string_view id) {
  for (const TuiCommandAction& action : command_actions()) {
    if (action.id == id) return &action;
  }
  return nullptr;
}

namespace {

void append_chords(const ChordSpec& spec, const config::TuiKeyboardConfig& keyboard, std::vector<std::string>& out) {
  switch (spec.kind) {
    case ChordSpec::Kind::literal:
    case ChordSpec::Kind::slash:
      out.emplace_back(spec.text);
      break;
    case ChordSpec::Kind::typing:
      out.emplace_back("text");
      break;
    case ChordSpec::Kind::configurable:
      if (const auto* configured = keyboard.binding_for(spec.text)) {
        out.insert(out.end(), configured->begin(), configured->end());
      } else if (auto defaults = config::tui_configurable_command_default_chords(spec.text)) {
        for (std::string_view chord : *defaults) out.emplace_back(chord);
      }
      break;
  }
}

}  // namespace

std::vector<std::string> command_chords(const TuiCommandAction& action, const config::TuiKeyboardConfig& keyboard) {
  std::vector<std::string> out;
  for (const ChordSpec& spec : action.chords) append_chords(spec, keyboard, out);
  return out;
}

std::string chord_label(std::string_view chord) {
  if (chord.find(' ') == std::string_view::npos || chord.find('+') != std::string_view::npos) {
    return chord_display_label(chord);
  }
  std::string out;
  for (std::size_t from = 0; from <= chord.size();) {
    const std::size_t at = std::min(chord.find(' ', from), chord.size());
    if (at > from) {
      if (!out.empty()) out += ' ';
      out += chord_display_label(chord.substr(from, at - from));
    }
    from = at + 1;
  }
  return out;
}

std::vector<std::string> command_key_labels(const TuiCommandAction& action, const config::TuiKeyboardConfig& keyboard) {
  std::vector<std::string> out;
  for (const ChordSpec& spec : action.chords) {
    switch (spec.kind) {
      case ChordSpec::Kind::slash:
        out.emplace_back(spec.text);
        break;
      case ChordSpec::Kind::typing:
        out.emplace_back("text");
        break;
      case ChordSpec::Kind::literal:
      case ChordSpec::Kind::configurable: {
        const std::size_t first = out.size();
        append_chords(spec, keyboard, out);
        for (std::size_t i = first; i < out.size(); ++i) out[i] = chord_label(out[i]);
        break;
      }
    }
  }
  return out;
}

}  // namespace ow::cli::tui::command_help
