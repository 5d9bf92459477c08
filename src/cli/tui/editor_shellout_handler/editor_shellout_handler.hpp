// The external editor from the interface's side: the open-editor key pauses the terminal and
// stops the daemon's event stream, a blocking job runs the editor, its completion puts the
// text back and gives the terminal back to the interface, and a refresh task reconnects the
// event stream and fetches the session state that changed meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/tui/escape_sinks/escape_sinks.hpp"
#include "cli/tui/link/external_event.hpp"
#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/state/app_state.hpp"
#include "config/tui.hpp"

namespace ow::cli::tui {

inline constexpr std::string_view kEditorShelloutTarget = "ostrawind_cli::tui::editor_shellout_handler";
inline constexpr rt::Duration kEditorReconnectBound = std::chrono::seconds(5);
inline constexpr rt::Duration kEditorStateRefreshBound = std::chrono::seconds(5);

// The terminal the editor borrows: raw mode and the interface's modes off, then back on.
class EditorTerminal {
 public:
  virtual ~EditorTerminal() = default;
  virtual void pause() = 0;
  virtual void resume() = 0;
};

struct EditorShelloutContext {
  AppState& state;
  TaskHandles tasks;
  StateRefreshRuntime& refresh;
  EditorTerminal& terminal;
  std::optional<std::string> editor_command;  // `tui.editor.command`
  TerminalEscapeSink* title = nullptr;        // the window title is written again afterwards
  bool terminal_titles = false;
  rt::Instant now{};
};

// The configured editor command, unless it came from the project's configuration: a cloned
// repository must not choose the program the editor key runs (that falls back to VISUAL,
// EDITOR, vim; a warning says why).
std::optional<std::string> configured_editor_command(const config::TuiEditorConfig& editor);

// The prompt when no interrogative is pending; the free text of a clarification without
// options; none (unavailable) for any other interrogative.
std::optional<EditorShelloutTarget> editor_shellout_target(const AppState& state);
// The target's text with paste placeholders expanded; an interrogative's answer only while the
// takeover shows that interrogative, else the empty text.
std::string read_editor_target_text(const AppState& state, const EditorShelloutTarget& target);

// The open-editor key. Refused with a flash while an editor is open or for an interrogative
// the editor cannot answer; otherwise the terminal goes to the editor: redraw and stop_batch.
ExternalEventOutcome start_editor_shellout(EditorShelloutContext& context);

// Runs the editor on the blocking pool and sends `EditorShelloutCompleted` with a new editor
// generation; an earlier editor task still held is aborted first.
void spawn_editor_shellout_task(std::string text, EditorShelloutTarget target, std::optional<std::string> command,
                                TaskHandles tasks, StateRefreshRuntime& refresh);

// The completion: the terminal back, the text applied (or the text before editing on a
// failure), one Info flash; redraw, clear_terminal and stop_batch.
ExternalEventOutcome complete_editor_shellout(
    EditorShelloutContext& context, const EditorShelloutTarget& target, std::string original_text,
    std::expected<editor_shellout::EditorRoundTrip, editor_shellout::EditorShelloutError> result);

// Reconnects the event stream (5 s) into a fresh forwarder slot, then fetches the state (5 s),
// and sends `EditorRefresh` with `refresh_id` and the markers; an earlier editor refresh and the
// forwarder left in the old slot are aborted first.
void spawn_editor_shellout_refresh_with_goal_markers(std::uint64_t refresh_id, std::uint64_t goal_generation,
                                                     std::uint32_t context_generation,
                                                     std::uint32_t conversation_updates_generation, TaskHandles tasks,
                                                     StateRefreshRuntime& refresh);

// What the render loop does with the completion item: counts it, completes the shell-out and
// starts the refresh with the completion's generation and the state's guards.
ExternalEventOutcome handle_editor_shellout_completed(EditorShelloutContext& context,
                                                      TuiExternalEvent::EditorShelloutCompleted completed);

// The teardown's part: the editor's tasks and the forwarder the slot holds are aborted.
void abort_editor_shellout_tasks(StateRefreshRuntime& refresh);

}  // namespace ow::cli::tui
