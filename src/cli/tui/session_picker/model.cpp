#include "cli/tui/session_picker/model.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <ctime>

namespace ow::cli::tui::session_picker {
namespace fs = std::filesystem;

namespace {

bool row_matches(const SessionRow& row, const std::string& needle) {
  const auto& s = row.summary;
  const auto contains = [&](std::string_view text) { return base::ascii_lowercase(text).find(needle) != std::string::npos; };
  if (s.effective_title && contains(*s.effective_title)) return true;
  if (s.last_user_message_preview && contains(*s.last_user_message_preview)) return true;
  if (contains(s.session_id.as_str())) return true;
  return s.project_path && contains(s.project_path->filename().string());
}

std::optional<core::SessionId> selected_id(const PickerState& state) {
  if (const SessionRow* row = selected_row(state)) return row->summary.session_id;
  return std::nullopt;
}

bool any_visible(const PickerState& state) { return !visible_rows(state).empty(); }

}  // namespace

bool same_project(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;; ++ia, ++ib) {
    while (ia != a.end() && ia->empty()) ++ia;   // a trailing separator's empty component
    while (ib != b.end() && ib->empty()) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
  }
}

std::vector<std::size_t> visible_rows(const PickerState& state) {
  const std::string needle = base::ascii_lowercase(state.query);
  std::vector<std::size_t> visible;
  for (std::size_t i = 0; i < state.rows.size(); ++i) {
    const SessionRow& row = state.rows[i];
    if (!state.show_all && !(row.summary.project_path && same_project(*row.summary.project_path, state.project_path)))
      continue;
    if (!needle.empty() && !row_matches(row, needle)) continue;
    visible.push_back(i);
  }
  return visible;
}

const SessionRow* selected_row(const PickerState& state) {
  const auto visible = visible_rows(state);
  if (visible.empty() || state.selected >= visible.size()) return nullptr;
  return &state.rows[visible[state.selected]];
}

void clamp_selection(PickerState& state) {
  const std::size_t n = visible_rows(state).size();
  state.selected = n == 0 ? 0 : std::min(state.selected, n - 1);
  state.table_has_selection = n != 0;
}

PickerState initial_state(std::vector<SessionRow> rows, fs::path project_path) {
  PickerState state;
  state.rows = std::move(rows);
  state.project_path = std::move(project_path);
  clamp_selection(state);
  if (!any_visible(state) && !state.rows.empty()) {
    state.show_all = true;
    clamp_selection(state);
  }
  return state;
}

bool move_selection(PickerState& state, int delta) {
  const std::size_t n = visible_rows(state).size();
  if (n == 0) return false;
  const long long target = std::clamp<long long>(static_cast<long long>(state.selected) + delta, 0,
                                                 static_cast<long long>(n) - 1);
  if (static_cast<std::size_t>(target) == state.selected) return false;
  state.selected = static_cast<std::size_t>(target);
  state.table_has_selection = true;
  state.status.reset();
  state.dialog = PickerDialog::none;
  return true;
}

void replace_rows(PickerState& state, std::vector<SessionRow> rows) {
  const auto remembered = selected_id(state);
  state.rows = std::move(rows);
  state.status.reset();
  state.dialog = PickerDialog::none;
  if (!any_visible(state) && !state.rows.empty()) state.show_all = true;
  if (remembered) {
    const auto visible = visible_rows(state);
    for (std::size_t i = 0; i < visible.size(); ++i)
      if (state.rows[visible[i]].summary.session_id == *remembered) state.selected = i;
  }
  clamp_selection(state);
}

std::string relative_time(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  if (seconds < 60) return "just now";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h ago";
  if (seconds < 604800) return std::to_string(seconds / 86400) + "d ago";
  const std::time_t t = std::chrono::system_clock::to_time_t(then);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

}  // namespace ow::cli::tui::session_picker
