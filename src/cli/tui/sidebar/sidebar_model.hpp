// What the jobs, todos and flagged-files panes list, computed once for the drawing and for the
// mouse regions so both agree on which row holds what.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/tui/sidebar/job_status_line.hpp"
#include "cli/tui/sidebar/sidebar.hpp"
#include "cli/tui/state/todo_projection.hpp"

namespace ow::cli::tui {

inline constexpr std::size_t kSidebarTodoRows = 10;

struct JobsPaneModel {
  bool unavailable = false;
  bool empty = false;             // "No async jobs"
  std::string header;             // "Active {}/{}"
  std::vector<JobLineInput> rows; // body rows 1.. in order
  std::size_t more = 0;           // "+{} more" on the body's last row when not 0
};
// Rows point into the state; keep it alive and unchanged while the model is used.
JobsPaneModel jobs_pane_model(const AppState& app, const SidebarExtras& extras, std::uint16_t body_height);

struct TodosPaneModel {
  std::vector<ProjectedTodo> pending;  // not done, in projection order
  std::size_t total = 0;
};
TodosPaneModel todos_pane_model(const AppState& app);

struct FlaggedFileRow {
  core::FlagMode mode = core::FlagMode::included;
  std::string text;  // sanitized and cut
};
// Newest first, at most 3 and at most `rows`; paths inside `session_dir` are shown relative
// to "$SESSION_DIR".
std::vector<FlaggedFileRow> flagged_file_rows(std::span<const core::FlagEntry> flags,
                                              const std::optional<std::string>& session_dir, std::uint16_t width,
                                              std::uint16_t rows);
// The extras' directory, else the sessions directory joined with the session id.
std::optional<std::string> session_dir_of(const AppState& app, const SidebarExtras& extras);

}  // namespace ow::cli::tui
