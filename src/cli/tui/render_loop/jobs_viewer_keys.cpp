#include "cli/tui/render_loop/jobs_viewer_keys.hpp"

#include <algorithm>
#include <limits>

#include "cli/tui/link/jobs_viewer_requests.hpp"
#include "cli/tui/render_loop/clipboard_actions.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace jobs_keys {

namespace jv = jobs_viewer;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyModifiers;

constexpr std::uint64_t kPageStep = 4096;
constexpr std::uint16_t kDetailPage = 20;
constexpr std::uint16_t kWheelLines = 3;

constexpr std::uint8_t kAnyModifier = KeyModifiers::kShift | KeyModifiers::kCtrl | KeyModifiers::kAlt |
                                      KeyModifiers::kSuper | KeyModifiers::kHyper | KeyModifiers::kMeta;

std::uint16_t add_u16(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} + b, 65535));
}
std::uint16_t sub_u16(std::uint16_t a, std::uint16_t b) { return a > b ? a - b : 0; }

bool jobs_key_is(const ::ow::tui::KeyEvent& key, char32_t lower) {
  if (key.code.kind() != KeyCodeKind::Char) return false;
  const char32_t c = key.code.character();
  return c == lower || (lower >= U'a' && lower <= U'z' && c == lower - 32);
}

void request_output(TerminalContext& c) { jv::request_selected_job_output(c.state, c.tasks); }

// Moves the output to `offset` away from the tail.
TerminalOutcome page_output(TerminalContext& c, std::uint64_t offset) {
  JobsViewerMk2State& v = c.state.jobs_viewer;
  v.following = false;
  v.paged = true;
  v.output_offset = offset;
  request_output(c);
  return {true};
}

TerminalOutcome command_key(TerminalContext& c, const ::ow::tui::KeyEvent& key) {
  AppState& s = c.state;
  JobsViewerMk2State& v = s.jobs_viewer;
  const bool detail = v.detail_focused;
  const bool subagent = jv::selected_job_is_subagent(s);
  const bool output = jv::selected_job_supports_output(s);
  switch (key.code.kind()) {
    case KeyCodeKind::Left:
      if (detail) return {};
      if (jv::toggle_selected_job_fold(s, false)) return {true};
      if (!output) return {};
      v.output_offset = 0;
      request_output(c);
      return {true};
    case KeyCodeKind::Right:
      if (detail) return {};
      return {jv::toggle_selected_job_fold(s, true)};
    case KeyCodeKind::Up:
    case KeyCodeKind::Down:
      if (detail) return {true};
      jv::select_adjacent_job(s, key.code.kind() == KeyCodeKind::Up ? -1 : 1);
      jv::request_selected_job_detail(s, c.tasks);
      return {true};
    case KeyCodeKind::Home:
      if (detail && !subagent) {
        v.detail_scroll = 0;
        return {true};
      }
      if (!output) return {};
      return page_output(c, 0);
    case KeyCodeKind::End:
      if (detail && !subagent) {
        v.detail_scroll = kDetailScrollEnd;
        return {true};
      }
      if (!output) return {};
      v.following = true;
      v.paged = false;
      v.final_follow_done = false;
      v.last_follow_at.reset();
      v.output_offset = follow_tail_offset(v.output_page ? v.output_page->total : 0);
      request_output(c);
      return {true};
    case KeyCodeKind::PageUp:
      if (detail) {
        if (!subagent) v.detail_scroll = sub_u16(v.detail_scroll, kDetailPage);
        return {true};
      }
      if (!output) return {};
      return page_output(c, v.output_offset > kPageStep ? v.output_offset - kPageStep : 0);
    case KeyCodeKind::PageDown:
      if (detail) {
        if (!subagent) v.detail_scroll = add_u16(v.detail_scroll, kDetailPage);
        return {true};
      }
      if (!output) return {};
      return page_output(c, v.output_offset > std::numeric_limits<std::uint64_t>::max() - kPageStep
                                ? std::numeric_limits<std::uint64_t>::max()
                                : v.output_offset + kPageStep);
    case KeyCodeKind::Tab:
      if (detail) {
        v.detail_focused = false;
      } else if (v.narrow) {
        v.detail_focused = true;
      }
      return {true};
    case KeyCodeKind::Esc:
      if (!v.search_text.empty()) {
        v.search_active = false;
        v.search_text.clear();
        jv::normalize_jobs_mk2_selection(s);
        return {true};
      }
      if (detail) {
        v.detail_focused = false;
        return {true};
      }
      s.dismiss_floating_window();
      return {true};
    case KeyCodeKind::Char: break;
    default: return {};
  }
  if (key.code.character() == U' ') {
    if (!output) return {};
    v.output_channel =
        v.output_channel == core::JobOutputChannel::Stdout ? core::JobOutputChannel::Stderr : core::JobOutputChannel::Stdout;
    v.output_offset = 0;
    request_output(c);
    return {true};
  }
  if (key.code.character() == U'/') {
    if (detail) return {};
    v.search_active = true;
    return {true};
  }
  if (jobs_key_is(key, U'a')) {
    v.active_only = !v.active_only;
    jv::normalize_jobs_mk2_selection(s);
    return {true};
  }
  if (jobs_key_is(key, U'c')) {
    if (!v.selected_handle) return {};
    const JobRow* row = jv::find_job(s, *v.selected_handle);
    if (!row || !jv::job_can_stop(row->job.status)) return {};
    v.stop_target = row->job.handle;
    v.stop_target_sub = v.selected_sub;
    v.stop_focus = 1;
    return {true};
  }
  if (key.code.character() == U'Y') {
    jv::stage_jobs_copy(s);
    return {s.staged_copy_jobs_text.has_value()};
  }
  return {};
}

}  // namespace jobs_keys
using namespace jobs_keys;

void confirm_jobs_stop(TerminalContext& c) {
  JobsViewerMk2State& v = c.state.jobs_viewer;
  if (!v.stop_target) return;
  const std::string handle = std::move(*v.stop_target);
  const std::optional<std::uint32_t> sub = v.stop_target_sub;
  v.stop_target.reset();
  v.stop_target_sub.reset();
  v.stop_focus = 1;
  jv::spawn_job_cancel(c.tasks, handle, sub);
  c.state.status_flash = Flash::lasting("Stopping job " + jv::job_label(handle, sub), FlashLevel::info, c.now);
}

TerminalOutcome handle_jobs_stop_key(TerminalContext& c, const ::ow::tui::KeyEvent& key) {
  JobsViewerMk2State& v = c.state.jobs_viewer;
  const auto cancel = [&] {
    v.stop_target.reset();
    v.stop_target_sub.reset();
    v.stop_focus = 1;
    return TerminalOutcome{true};
  };
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
    case KeyCodeKind::Down:
      v.stop_focus = v.stop_focus == 0 ? 1 : 0;
      return {true};
    case KeyCodeKind::Enter:
      if (v.stop_focus != 0) return cancel();
      confirm_jobs_stop(c);
      return {true};
    case KeyCodeKind::Esc: return cancel();
    case KeyCodeKind::Char:
      if (key.code.character() == U'1') {
        confirm_jobs_stop(c);
        return {true};
      }
      if (key.code.character() == U'2') return cancel();
      return {};
    default: return {};
  }
}

TerminalOutcome handle_jobs_viewer_key(TerminalContext& c, const ::ow::tui::KeyEvent& key) {
  AppState& s = c.state;
  JobsViewerMk2State& v = s.jobs_viewer;
  if (v.stop_target) return handle_jobs_stop_key(c, key);
  TerminalOutcome outcome;
  if (v.search_active && key.code.kind() == KeyCodeKind::Backspace) {
    if (!v.search_text.empty()) {
      std::size_t cut = v.search_text.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(v.search_text[cut]) & 0xC0) == 0x80) --cut;
      v.search_text.resize(cut);
    }
    jv::normalize_jobs_mk2_selection(s);
    outcome = {true};
  } else if (v.search_active && key.code.kind() == KeyCodeKind::Char && (key.modifiers & kAnyModifier) == 0) {
    char32_t ch = key.code.character();
    std::string utf8;
    if (ch < 0x80) {
      utf8 += static_cast<char>(ch);
    } else if (ch < 0x800) {
      utf8 += static_cast<char>(0xC0 | (ch >> 6));
      utf8 += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (ch >> 12));
      utf8 += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (ch >> 18));
      utf8 += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (ch & 0x3F));
    }
    v.search_text += utf8;
    jv::normalize_jobs_mk2_selection(s);
    outcome = {true};
  } else if (v.search_active && key.code.kind() == KeyCodeKind::Esc) {
    v.search_active = false;
    v.search_text.clear();
    jv::normalize_jobs_mk2_selection(s);
    outcome = {true};
  } else if (v.search_active && key.code.kind() != KeyCodeKind::Char) {
    switch (key.code.kind()) {
      case KeyCodeKind::Left:
      case KeyCodeKind::Right:
      case KeyCodeKind::Up:
      case KeyCodeKind::Down:
      case KeyCodeKind::Home:
      case KeyCodeKind::End:
      case KeyCodeKind::PageUp:
      case KeyCodeKind::PageDown:
      case KeyCodeKind::Tab: outcome = command_key(c, key); break;
      default: break;
    }
  } else {
    outcome = command_key(c, key);
  }
  if (s.staged_copy_jobs_text) {
    const TerminalOutcome copied = copy_jobs_text(c);
    outcome.redraw = outcome.redraw || copied.redraw;
  }
  return outcome;
}

TerminalOutcome handle_jobs_viewer_mouse(TerminalContext& c, const MouseActionInput& m) {
  AppState& s = c.state;
  JobsViewerMk2State& v = s.jobs_viewer;
  switch (m.kind) {
    case 0:  // press
      s.pointer = PointerState{true, false, m.column, m.row, m.column, m.row, m.target};
      return {};
    case 2: {  // release
      const bool held = std::exchange(s.pointer.button_held, false);
      const HitTarget& pressed = s.pointer.press_target;
      if (!held || s.pointer.drag_moved || m.target.kind != HitTargetKind::JobsRow ||
          pressed.kind != HitTargetKind::JobsRow || pressed.first != m.target.first) {
        return {};
      }
      if (!jv::select_job_at(s, m.target.first)) return {};
      jv::request_selected_job_detail(s, c.tasks);
      return {true};
    }
    case 3:
    case 4: {
      const bool up = m.kind == 3;
      switch (m.target.kind) {
        case HitTargetKind::JobsDetail:
        case HitTargetKind::JobsDetailScrollbar:
          v.detail_scroll = up ? sub_u16(v.detail_scroll, kWheelLines) : add_u16(v.detail_scroll, kWheelLines);
          return {true};
        case HitTargetKind::JobsHeader:
          v.header_scroll = up ? sub_u16(v.header_scroll, kWheelLines) : add_u16(v.header_scroll, kWheelLines);
          return {true};
        case HitTargetKind::JobsRow:
        case HitTargetKind::JobsListScrollbar: break;
        default: return {};
      }
      if (v.window) {
        const std::uint64_t rows = v.window->rows.size();
        if (!up && v.list_scroll + v.list_viewport_rows >= rows && v.window->start + rows < v.window->total) {
          v.window_request.offset = v.window->start + rows;
          v.window_request.anchor.reset();
          v.window_stale = true;
          return {true};
        }
        if (up && v.list_scroll == 0 && v.window->start > 0) {
          const std::uint64_t limit = v.window_request.limit;
          v.window_request.offset = v.window->start < limit ? 0 : v.window->start - limit;
          v.window_request.anchor.reset();
          v.window_stale = true;
          v.scroll_to_window_end = true;
          return {true};
        }
      }
      v.list_scroll = up ? sub_u16(v.list_scroll, 1) : add_u16(v.list_scroll, 1);
      return {true};
    }
    default: return {};
  }
}

}  // namespace ow::cli::tui
