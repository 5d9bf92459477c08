// The sessions picker's draw-and-poll loop, outside the attached interface: it draws the
// picker's lines, takes one event at a time from a feed and ends with the user's choice. The
// feed is the terminal in production and a script in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/session_picker/model.hpp"
#include "tui_kit/input_event.hpp"

namespace ow::config {
struct TuiConfig;
struct TuiKeyboardConfig;
}

namespace ow::cli::tui::session_picker {

class PickerEventFeed {
 public:
  virtual ~PickerEventFeed() = default;
  // The next event, or nullopt when none came within `timeout` (the loop then redraws).
  virtual std::optional<::ow::tui::Event> next_event(std::chrono::milliseconds timeout) = 0;
  // True once the input has ended; the loop then leaves as if cancelled.
  virtual bool ended() const = 0;
  virtual void draw(const std::vector<std::string>& lines) = 0;
  // One frame of the picker; an error ends the picker with it. By default the plain lines of
  // `picker_lines` go to `draw`.
  virtual std::expected<void, std::string> render(const PickerState& state, const config::TuiKeyboardConfig& keyboard,
                                                  std::chrono::system_clock::time_point now);
};

// Leaves the terminal lifecycle when dropped, so the choice is acted on with the terminal back.
class TerminalPickerEventFeed;
// Enters the terminal lifecycle with `config`'s settings and draws in its theme.
std::expected<std::unique_ptr<PickerEventFeed>, std::string> open_terminal_picker_feed(const config::TuiConfig& config);

enum class TerminationReport : std::uint8_t { terminated, pending, already_cleaned };

// What the picker does to sessions besides choosing one. Each may be empty: no reload, nothing
// to kill with, nothing deleted.
struct PickerOperations {
  // The candidates read again.
  std::function<std::vector<SessionRow>()> reload;
  // Stops a live session's daemon; runs on a thread of its own and may take seconds.
  std::function<TerminationReport(const core::SessionId&)> terminate;
  // Deletes a stored session; the status line to show ("Session <id> deleted." or why not).
  std::function<std::string(const core::SessionId&)> remove;
  // True once the session's daemon is gone.
  std::function<bool(const core::SessionId&)> exited;
};

enum class PickerOutcome : std::uint8_t { cancelled, resume, attach, new_session };
struct PickerChoice {
  PickerOutcome outcome = PickerOutcome::cancelled;
  std::optional<core::SessionId> session_id;
  std::optional<std::string> error;   // the picker could not go on (drawing failed)
};

// Plain text lines: the header, the table, the empty text, the open dialog and the footer
// (hints or status).
std::vector<std::string> picker_lines(const PickerState& state, const config::TuiKeyboardConfig& keyboard,
                                      std::chrono::system_clock::time_point now);

PickerChoice run_picker(PickerState& state, PickerEventFeed& feed, const config::TuiKeyboardConfig& keyboard,
                        const PickerOperations& operations = {});

}  // namespace ow::cli::tui::session_picker
