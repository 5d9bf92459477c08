// The sessions picker's state without the terminal: the rows in the order discovery gave them
// (never re-sorted), which of them are visible under the scope and the query, and the selection
// kept on a visible row through moves, searches and reloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/process_files/session_discovery.hpp"

namespace ow::cli::tui::session_picker {

// 0 exited, 1 live without an interface, 2 live with one attached, 3 live, attachment unknown.
enum class Attachment : std::uint8_t { exited, live_no_interface, live_attached, live_unknown };

struct SessionRow {
  daemon::session_discovery::SessionSummary summary;
  Attachment attachment = Attachment::exited;
};

// At most one dialog is open over the table; `dialog_choice` is its focused option.
enum class PickerDialog : std::uint8_t { none, attach, kill, remove };

struct PickerState {
  std::vector<SessionRow> rows;
  std::filesystem::path project_path;
  bool show_all = false;
  bool searching = false;
  std::string query;
  std::optional<core::SessionId> selection_before_search;
  std::size_t selected = 0;           // index into the visible rows
  bool table_has_selection = false;   // false while nothing is visible
  std::optional<std::string> status;
  std::set<std::string> killing;      // ids whose termination this picker started
  PickerDialog dialog = PickerDialog::none;
  std::uint64_t dialog_choice = 0;
};

// Paths compared component by component: "/a/b/" and "/a//b" are the same project.
bool same_project(const std::filesystem::path& a, const std::filesystem::path& b);
// Indexes into `rows` of the visible rows, in order.
std::vector<std::size_t> visible_rows(const PickerState& state);
const SessionRow* selected_row(const PickerState& state);

void clamp_selection(PickerState& state);
// The opening state: this project, or all sessions when none of the rows is this project's.
PickerState initial_state(std::vector<SessionRow> rows, std::filesystem::path project_path);
// By -1 or +1; true when the selection changed (the caller then closes its dialogs).
bool move_selection(PickerState& state, int delta);
// A reload: the same session stays selected when it is still visible.
void replace_rows(PickerState& state, std::vector<SessionRow> rows);

// "just now" below a minute (and for a time in the future), "Nm ago", "Nh ago", "Nd ago" below
// a week, else the UTC date as "%Y-%m-%d".
std::string relative_time(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now);

}  // namespace ow::cli::tui::session_picker
