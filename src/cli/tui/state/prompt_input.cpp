#include "cli/tui/state/prompt_input.hpp"

#include <algorithm>
#include <limits>

#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/utf8_steps.hpp"
#include "tui_kit/unicode/width.hpp"

namespace ow::cli::tui {
namespace {

using ow::tui::CursorMove;
using ow::tui::Rect;
using ow::tui::TextArea;
using ow::tui::TextPosition;
using ow::tui::WrapSegment;
using tui_theme::ThemeToken;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::uint16_t clamp16(std::size_t v) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint16_t>::max()));
}

// Cells of the `n` characters of `text` from byte `from`, counted as the wrap counts them.
std::size_t cells_of(std::string_view text, std::size_t from, std::size_t n) {
  std::size_t cells = 0;
  for (std::size_t pos = from; n > 0 && pos < text.size(); --n) {
    const auto c = ow::tui::decode_char(text, pos);
    cells += static_cast<std::size_t>(std::max(0, ow::tui::char_width(c.code_point)));
    pos += c.length;
  }
  return cells;
}

std::size_t line_chars(const std::vector<std::string>& lines, std::size_t row) {
  return row < lines.size() ? ow::tui::count_chars(lines[row]) : 0;
}

}  // namespace

std::pair<bool, std::size_t> char_to_byte_index(std::string_view text, std::size_t char_index) {
  const auto steps = ow::tui::advance_chars(text, 0, char_index);
  return {steps.chars == char_index, steps.byte};
}

std::vector<std::string> wrap_lines_for_width(std::string_view text, std::uint16_t width) {
  return ow::tui::wrap_lines_for_width(text, width);
}

std::size_t wrapped_line_count(std::string_view text, std::uint16_t width) {
  return std::clamp<std::size_t>(ow::tui::wrap_row_count(text, width), 1, 65535);
}

std::size_t prompt_scroll_offset(std::size_t total_rows, std::size_t height, std::size_t cursor_row) {
  if (height == 0) height = 1;
  const std::size_t most = total_rows > height ? total_rows - height : 0;
  const std::size_t need = cursor_row + 1 > height ? cursor_row + 1 - height : 0;
  return std::min(most, need);
}

bool operator==(const PromptInput& a, const PromptInput& b) {
  return a.lines() == b.lines() && a.cursor() == b.cursor() && a.selection_range() == b.selection_range() &&
         a.paste_sidecars_ == b.paste_sidecars_ && a.revision_ == b.revision_ &&
         a.picker_scratch_ == b.picker_scratch_;
}

std::string PromptInput::text() const { return join_lines(text_area_.lines()); }

// ---- text changes ------------------------------------------------------------------------------

bool PromptInput::insert_str(std::string_view text) {
  if (!text_area_.insert_str(text)) return false;
  note_edited();
  return true;
}

bool PromptInput::insert_paste(std::string_view text, std::uint64_t collapse_threshold) {
  const auto prepared = paste_sidecars_.prepare_paste(text, collapse_threshold);
  if (text_area_.insert_str(prepared.insert_text)) {
    note_edited();
    return true;
  }
  if (prepared.sidecar_id) paste_sidecars_.remove(*prepared.sidecar_id);
  return false;
}

void PromptInput::reset_text(std::string_view text) {
  picker_scratch_ = false;
  // A fresh area: the replaced text leaves no undo history behind.
  text_area_ = TextArea(std::vector<std::string>{std::string(text)});
  text_area_.move_cursor(CursorMove::Bottom);
  text_area_.move_cursor(CursorMove::End);
  paste_sidecars_.remove_all();
  ++revision_;
}

void PromptInput::replace_with(std::string text) { reset_text(text); }

void PromptInput::clear() { reset_text(""); }

bool PromptInput::replace_token_range(std::size_t row, std::size_t start_col, std::size_t end_col,
                                      std::string_view candidate, std::string_view insertion) {
  if (has_markers(insertion)) return false;
  const auto& lines = text_area_.lines();
  if (row >= lines.size()) return false;
  const std::string& line = lines[row];
  for (const auto& [ms, me] : find_markers(line)) {
    if (ms < end_col && start_col < me) return false;
  }
  const auto [start_ok, start_byte] = char_to_byte_index(line, start_col);
  const auto [end_ok, end_byte] = char_to_byte_index(line, end_col);
  if (!start_ok || !end_ok || end_col < start_col) return false;
  if (std::string_view(line).substr(start_byte, end_byte - start_byte) == candidate) return false;
  std::vector<std::string> next = lines;
  next[row] = line.substr(0, start_byte) + std::string(insertion) + line.substr(end_byte);
  text_area_ = TextArea(std::move(next));
  jump({row, start_col + ow::tui::count_chars(insertion)});
  picker_scratch_ = false;
  ++revision_;
  return true;
}

// ---- cursor and selection ----------------------------------------------------------------------

void PromptInput::jump(TextPosition p) { text_area_.move_cursor(CursorMove::Jump(clamp16(p.row), clamp16(p.col))); }

void PromptInput::move_cursor_extending(CursorMove move, bool extend) {
  if (extend) {
    if (!text_area_.is_selecting()) text_area_.start_selection();
    text_area_.move_cursor(move);
  } else {
    text_area_.move_cursor(move);
    text_area_.cancel_selection();
  }
}

VisualMoveResult PromptInput::move_cursor_visual(CursorMove move) {
  if (!last_text_width_ || *last_text_width_ < 1) {
    text_area_.move_cursor(move);
    text_area_.cancel_selection();
    return VisualMoveResult::Moved;
  }
  TextArea scratch(std::vector<std::string>(text_area_.lines()));
  scratch.set_soft_wrap(true);
  scratch.move_cursor(CursorMove::Jump(clamp16(cursor().row), clamp16(cursor().col)));
  scratch.move_cursor_wrapped(move, *last_text_width_);
  if (scratch.cursor() == cursor()) return VisualMoveResult::Unchanged;
  jump(scratch.cursor());
  text_area_.cancel_selection();
  return VisualMoveResult::Moved;
}

bool PromptInput::move_cursor_to_end() {
  const bool had = text_area_.is_selecting();
  const auto before = cursor();
  text_area_.move_cursor(CursorMove::Bottom);
  text_area_.move_cursor(CursorMove::End);
  text_area_.cancel_selection();
  return had || before != cursor();
}

bool PromptInput::take_selection() {
  const bool had = text_area_.is_selecting();
  text_area_.cancel_selection();
  return had;
}

bool PromptInput::is_empty() const { return text().empty() && cursor() == TextPosition{0, 0}; }

// ---- mouse -------------------------------------------------------------------------------------

std::optional<TextPosition> PromptInput::text_position_at_point(std::uint16_t x, std::uint16_t y) const {
  if (!last_text_rect_ || last_text_rect_->is_empty()) return std::nullopt;
  const Rect r = *last_text_rect_;
  const std::size_t column = x > r.x ? x - r.x : 0;
  const std::uint16_t w = std::max<std::uint16_t>(1, r.width);
  const auto& lines = text_area_.lines();
  if (lines.empty()) return TextPosition{0, 0};
  std::vector<std::pair<std::string, std::vector<std::size_t>>> shown;
  shown.reserve(lines.size());
  std::size_t total = 0;
  for (const auto& line : lines) {
    shown.push_back(paste_sidecars_.display_line_with_columns(line));
    total += wrapped_line_count(shown.back().first, w);
  }
  const std::size_t v = visual_cursor(w).first;
  const std::size_t target = (y > r.y ? y - r.y : 0) + prompt_scroll_offset(total, r.height, v);
  std::size_t before = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [display, map] = shown[i];
    const std::size_t count = wrapped_line_count(display, w);
    if (target < before + count) {
      const auto segments = ow::tui::wrap_segments(display, w);
      const std::size_t k = std::min(target - before, segments.size() - 1);
      std::size_t cell = 0;
      for (std::size_t s = 0; s < k; ++s) cell += segments[s].width;
      cell += std::min(segments[k].width, column);
      std::size_t col = 0;
      if (map.empty()) col = ow::tui::count_chars(lines[i]);
      else col = cell < map.size() ? map[cell] : map.back();
      return TextPosition{i, col};
    }
    before += count;
  }
  return TextPosition{lines.size() - 1, ow::tui::count_chars(lines.back())};
}

bool PromptInput::move_cursor_to_point(std::uint16_t x, std::uint16_t y) {
  const auto p = text_position_at_point(x, y);
  if (!p) return false;
  const auto before = cursor();
  jump(*p);
  text_area_.cancel_selection();
  return before != cursor();
}

bool PromptInput::anchor_selection_at_point(std::uint16_t x, std::uint16_t y) {
  const auto p = text_position_at_point(x, y);
  if (!p) return false;
  jump(*p);
  text_area_.start_selection();
  return true;
}

bool PromptInput::extend_selection_to_point(std::uint16_t x, std::uint16_t y) {
  const auto p = text_position_at_point(x, y);
  if (!p) return false;
  const auto before = selection_range();
  if (!text_area_.is_selecting()) text_area_.start_selection();
  jump(*p);
  return selection_range() != before;
}

bool PromptInput::move_cursor_to_scroll_fraction(std::uint16_t pointer_row, std::uint16_t track_top,
                                                 std::uint16_t track_height) {
  if (pointer_row <= track_top || track_height < 2) {
    text_area_.move_cursor(CursorMove::Top);
  } else if (std::uint32_t{pointer_row} >= std::uint32_t{track_top} + track_height - 1) {
    text_area_.move_cursor(CursorMove::Bottom);
  } else {
    const std::size_t count = text_area_.lines().size();
    const std::size_t line =
        std::min(count - 1, (count - 1) * (pointer_row - track_top) / (std::size_t{track_height} - 1));
    jump({line, line_chars(text_area_.lines(), line)});
  }
  text_area_.cancel_selection();
  return true;
}

// ---- texts -------------------------------------------------------------------------------------

const DisplayCache& PromptInput::display_cache() const {
  if (!display_cache_ || display_cache_->revision != revision_) {
    DisplayCache cache;
    cache.display_text = paste_sidecars_.expand(text(), true);
    std::size_t start = 0;
    while (true) {
      const auto feed = cache.display_text.find('\n', start);
      if (feed == std::string::npos) {
        cache.display_lines.push_back(cache.display_text.substr(start));
        break;
      }
      cache.display_lines.push_back(cache.display_text.substr(start, feed - start));
      start = feed + 1;
    }
    cache.revision = revision_;
    display_cache_ = std::move(cache);
  }
  return *display_cache_;
}

std::string PromptInput::display_text() const { return display_cache().display_text; }

std::string PromptInput::expanded_text() const { return paste_sidecars_.expand(text(), false); }

std::optional<std::string> PromptInput::full_copy_text() const {
  auto text = expanded_text();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> PromptInput::selected_copy_text() const {
  const auto range = selection_range();
  if (!range || range->first == range->second) return std::nullopt;
  auto [start, end] = *range;
  const auto& lines = text_area_.lines();
  if (start.row >= lines.size() || end.row >= lines.size()) return std::nullopt;
  for (const auto& [ms, me] : find_markers(lines[start.row])) {
    if (ms < start.col && start.col < me) start.col = ms;
  }
  for (const auto& [ms, me] : find_markers(lines[end.row])) {
    if (ms < end.col && end.col < me) end.col = me;
  }
  const auto [s_ok, s_byte] = char_to_byte_index(lines[start.row], start.col);
  const auto [e_ok, e_byte] = char_to_byte_index(lines[end.row], end.col);
  if (!s_ok || !e_ok) return std::nullopt;
  std::string raw;
  if (start.row == end.row) {
    raw = lines[start.row].substr(s_byte, e_byte - s_byte);
  } else {
    raw = lines[start.row].substr(s_byte);
    for (std::size_t r = start.row + 1; r < end.row; ++r) raw += '\n' + lines[r];
    raw += '\n' + lines[end.row].substr(0, e_byte);
  }
  return paste_sidecars_.expand(raw, false);
}

// ---- layout ------------------------------------------------------------------------------------

const WrapLayout& PromptInput::layout(std::uint16_t width) const {
  for (const auto& slot : wrap_cache_) {
    if (slot && slot->revision == revision_ && slot->width == width) return *slot;
  }
  const auto& display = display_cache();
  WrapLayout built;
  built.revision = revision_;
  built.width = width;
  built.rows.reserve(display.display_lines.size());
  built.row_starts.reserve(display.display_lines.size());
  std::size_t start = 0;
  std::size_t sum = 0;
  for (const auto& line : display.display_lines) {
    built.row_starts.push_back(start);
    built.rows.push_back(ow::tui::wrap_segments(line, width));
    const std::size_t n = built.rows.back().size();
    start = std::max<std::size_t>(1, n) > std::numeric_limits<std::size_t>::max() - start
                ? std::numeric_limits<std::size_t>::max()
                : start + std::max<std::size_t>(1, n);
    sum += n;
  }
  built.total_rows = std::max<std::size_t>(1, sum);
  const bool current = std::any_of(wrap_cache_.begin(), wrap_cache_.end(),
                                   [&](const auto& slot) { return slot && slot->revision == revision_; });
  if (!current) wrap_cache_ = {};
  if (!wrap_cache_[0]) return *(wrap_cache_[0] = std::move(built));
  if (!wrap_cache_[1]) return *(wrap_cache_[1] = std::move(built));
  wrap_cache_[0] = std::move(wrap_cache_[1]);
  return *(wrap_cache_[1] = std::move(built));
}

std::array<std::optional<std::uint16_t>, 2> PromptInput::cached_layout_widths() const {
  std::array<std::optional<std::uint16_t>, 2> out;
  for (std::size_t i = 0; i < 2; ++i) {
    if (wrap_cache_[i] && wrap_cache_[i]->revision == revision_) out[i] = wrap_cache_[i]->width;
  }
  return out;
}

std::pair<std::size_t, std::size_t> PromptInput::display_position(std::size_t row, std::size_t col) const {
  return paste_sidecars_.display_position_in_lines(text_area_.lines(), row, col);
}

std::pair<std::size_t, std::size_t> PromptInput::display_cursor() const {
  return display_position(cursor().row, cursor().col);
}

std::pair<std::size_t, std::size_t> PromptInput::visual_cursor(std::uint16_t width) const {
  const auto [r, c] = display_cursor();
  const auto& lay = layout(width);
  if (r >= lay.rows.size()) return {lay.total_rows, 0};
  const auto& segments = lay.rows[r];
  std::size_t i = 0;
  while (i + 1 < segments.size() && segments[i].end_char < c) ++i;
  const WrapSegment& seg = segments[i];
  const auto& line = display_cache().display_lines[r];
  return {lay.row_starts[r] + i, cells_of(line, seg.begin_byte, c > seg.begin_char ? c - seg.begin_char : 0)};
}

std::uint16_t PromptInput::visual_row_count(std::uint16_t width) const {
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(layout(width).total_rows, 1, 65535));
}

bool PromptInput::needs_scrollbar(std::uint16_t width, std::uint16_t height) const {
  if (height == 0) return false;
  return layout(width).total_rows > height;
}

std::uint16_t PromptInput::text_width_for(std::uint16_t width, std::uint16_t height) const {
  if (width == 0) return 0;
  return needs_scrollbar(width, height) ? width - 1 : width;
}

std::uint16_t PromptInput::preferred_height(std::uint16_t width, std::uint16_t max_height) const {
  if (max_height == 0) return 0;
  const auto rows = visual_row_count(width);
  if (rows <= max_height) return rows;
  const auto narrower = visual_row_count(width > 0 ? width - 1 : 0);
  return std::clamp<std::uint16_t>(narrower, 1, max_height);
}

void PromptInput::prewarm_layout(std::uint16_t width) const {
  display_cache();
  layout(width);
  if (width > 0) layout(width - 1);
}

// ---- drawing -----------------------------------------------------------------------------------

void PromptInput::render_prompt_input(Rect area, ow::tui::Buffer& buffer, const tui_theme::Theme& theme, bool focused,
                                      const std::vector<ReferenceSpan>& reference_spans, PromptRenderMode mode) {
  Rect text_rect = area;
  const auto fill = [&](ThemeToken token) {
    const auto style = theme.to_style(token);
    for (std::uint16_t row = area.y; row < area.bottom(); ++row) {
      for (std::uint16_t col = area.x; col < area.right(); ++col) {
        if (auto* cell = buffer.cell({col, row})) cell->set_symbol(" ").set_style(style);
      }
    }
  };
  if (mode == PromptRenderMode::LocalCommand || mode == PromptRenderMode::SharedCommand) {
    const bool shared = mode == PromptRenderMode::SharedCommand;
    fill(shared ? ThemeToken::command_mode_background_bright : ThemeToken::command_mode_background);
    const auto style = theme.to_style(shared ? ThemeToken::error : ThemeToken::warning);
    if (area.width >= 1 && area.height >= 1) {
      if (auto* cell = buffer.cell({area.x, area.y})) cell->set_symbol("!").set_style(style);
    }
    if (area.width >= 2 && area.height >= 1) {
      if (auto* cell = buffer.cell({static_cast<std::uint16_t>(area.x + 1), area.y})) cell->set_symbol(" ").set_style(style);
    }
    text_rect = Rect{static_cast<std::uint16_t>(area.x + std::min<std::uint16_t>(2, area.width)), area.y,
                     static_cast<std::uint16_t>(area.width >= 2 ? area.width - 2 : 0), area.height};
  } else if (mode == PromptRenderMode::Slash) {
    fill(ThemeToken::slash_mode_background);
  }
  const bool needs = needs_scrollbar(text_rect.width, area.height);
  const std::uint16_t t = needs && text_rect.width != 0 ? text_rect.width - 1 : text_rect.width;
  draw(text_rect, t, area.height, needs, buffer, theme, focused, reference_spans);
  if (mode == PromptRenderMode::Slash && area.height >= 1 && t >= 1) {
    if (const auto fg = theme.resolve(ThemeToken::slash_mode_foreground).fg) {
      if (auto* cell = buffer.cell({text_rect.x, text_rect.y})) cell->fg = *fg;
    }
  }
  if (needs) render_prompt_scrollbar(text_rect, buffer, theme, t);
}

void PromptInput::render_prompt_input_plain(Rect area, ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                                            bool focused, const std::vector<ReferenceSpan>& reference_spans) {
  const std::uint16_t t = area.width >= 1 ? area.width - 1 : 0;
  const bool needs = needs_scrollbar(t, area.height);
  draw(area, t, area.height, needs, buffer, theme, focused, reference_spans);
  if (needs) render_prompt_scrollbar(area, buffer, theme, t);
}

void PromptInput::draw(Rect text_rect, std::uint16_t t, std::uint16_t h, bool /*needs*/, ow::tui::Buffer& buffer,
                       const tui_theme::Theme& theme, bool focused, const std::vector<ReferenceSpan>& spans) {
  last_text_width_ = t;
  last_text_rect_ = Rect{text_rect.x, text_rect.y, t, h};
  const auto text_style = theme.to_style(focused ? ThemeToken::body : ThemeToken::dim);
  text_area_.set_style(text_style);
  TextArea scratch(std::vector<std::string>(display_cache().display_lines));
  scratch.set_soft_wrap(true);
  const auto range = selection_range();
  if (range && range->first != range->second) {
    const auto [sr, sc] = display_position(range->first.row, range->first.col);
    const auto [er, ec] = display_position(range->second.row, range->second.col);
    scratch.move_cursor(CursorMove::Jump(clamp16(sr), clamp16(sc)));
    scratch.start_selection();
    scratch.move_cursor(CursorMove::Jump(clamp16(er), clamp16(ec)));
  } else {
    const auto [r, c] = display_cursor();
    scratch.move_cursor(CursorMove::Jump(clamp16(r), clamp16(c)));
  }
  scratch.set_style(text_style);
  scratch.set_selection_style(theme.to_style(ThemeToken::prompt_selection));
  const Rect rect{text_rect.x, text_rect.y, t, h};
  if (t == 0 || h == 0) return;
  const std::size_t total = layout(t).total_rows;
  const std::size_t scroll = prompt_scroll_offset(total, h, visual_cursor(t).first);
  scratch.render(rect, buffer, static_cast<std::uint32_t>(scroll));
  paint_reference_spans(rect, t, scroll, buffer, theme, spans);
}

void PromptInput::paint_reference_spans(Rect rect, std::uint16_t t, std::size_t scroll, ow::tui::Buffer& buffer,
                                        const tui_theme::Theme& theme, const std::vector<ReferenceSpan>& spans) const {
  const auto& lay = layout(t);
  const auto& lines = display_cache().display_lines;
  for (const auto& span : spans) {
    const auto [dr, ds, de] = paste_sidecars_.display_span(text_area_.lines(), span.row, span.start_col, span.end_col);
    if (ds >= de || dr >= lay.rows.size()) continue;
    const auto style =
        theme.to_style(span.resolved ? ThemeToken::prompt_reference_resolved : ThemeToken::prompt_reference_unresolved);
    const auto& line = lines[dr];
    const auto& segments = lay.rows[dr];
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& seg = segments[i];
      if (!(seg.begin_char < de && ds < seg.end_char)) continue;
      const std::size_t visual = lay.row_starts[dr] + i;
      if (visual < scroll || visual - scroll >= rect.height) continue;
      const std::size_t from = std::max(ds, seg.begin_char);
      const std::size_t to = std::min(de, seg.end_char);
      const std::size_t start_cell = cells_of(line, seg.begin_byte, from - seg.begin_char);
      const auto from_byte = ow::tui::advance_chars(line, seg.begin_byte, from - seg.begin_char).byte;
      const std::size_t end_cell = std::min<std::size_t>(start_cell + cells_of(line, from_byte, to - from), rect.width);
      const auto y = static_cast<std::uint16_t>(rect.y + (visual - scroll));
      for (std::size_t cell = start_cell; cell < end_cell; ++cell) {
        if (auto* c = buffer.cell({static_cast<std::uint16_t>(rect.x + cell), y})) c->set_style(style);
      }
    }
  }
}

void PromptInput::render_prompt_scrollbar(Rect area, ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                                          std::uint16_t text_width) const {
  if (area.width == 0) return;
  const std::size_t h = area.height;
  const std::size_t e = std::max<std::size_t>(1, h);
  const std::size_t total = layout(text_width).total_rows;
  const std::size_t thumb = scrollbar_thumb_height(e, total);
  std::size_t top = 0;
  if (e < total && thumb < h) {
    const std::size_t v = visual_cursor(text_width).first;
    const std::size_t scroll = v + 1 > e ? v + 1 - e : 0;
    top = std::min(e - thumb, std::min(total - e, scroll) * (e - thumb) / (total - e));
  }
  const auto x = static_cast<std::uint16_t>(area.x + area.width - 1);
  const auto accent = theme.to_style(ThemeToken::accent);
  const auto border = theme.to_style(ThemeToken::border);
  for (std::size_t row = 0; row < h; ++row) {
    const bool on = row >= top && row < top + thumb;
    if (auto* c = buffer.cell({x, static_cast<std::uint16_t>(area.y + row)})) {
      c->set_symbol(on ? "\u2588" : "\u2502").set_style(on ? accent : border);
    }
  }
}

}  // namespace ow::cli::tui
