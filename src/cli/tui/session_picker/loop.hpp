// The sessions picker's draw-and-poll loop, outside the attached interface: it draws the
// picker's lines, takes one event at a time from a feed and ends with the user's choice. The
// feed is the terminal in production and a script in tests.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/session_picker/model.hpp"
#include "tui_kit/input_event.hpp"

namespace ow::config {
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
};

// Leaves the terminal lifecycle when dropped, so the choice is acted on with the terminal back.
class TerminalPickerEventFeed;
std::expected<std::unique_ptr<PickerEventFeed>, std::string> open_terminal_picker_feed();

enum class PickerOutcome : std::uint8_t { cancelled, resume };
struct PickerChoice {
  PickerOutcome outcome = PickerOutcome::cancelled;
  std::optional<core::SessionId> session_id;
};

// Plain text lines: the header, the table, the empty text or the footer (hints or status).
std::vector<std::string> picker_lines(const PickerState& state, const config::TuiKeyboardConfig& keyboard,
                                      std::chrono::system_clock::time_point now);

PickerChoice run_picker(PickerState& state, PickerEventFeed& feed, const config::TuiKeyboardConfig& keyboard);

}  // namespace ow::cli::tui::session_picker
