// The prompt editor: raw lines (a large paste is a marker) in a toolkit text area, and the
// display text (markers shown as placeholders) that everything drawn, wrapped and mapped to the
// mouse refers to. Layouts are memoised per revision, for at most two widths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/state/paste_sidecar.hpp"
#include "cli/tui/state/references.hpp"
#include "cli/tui/state/scroll.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/soft_wrap.hpp"
#include "tui_kit/widgets/text_area.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

enum class PromptRenderMode : std::uint8_t { Normal = 0, LocalCommand = 1, SharedCommand = 2, Slash = 3 };
enum class VisualMoveResult : std::uint8_t { Moved, Unchanged };

struct DisplayCache {
  std::string display_text;
  std::vector<std::string> display_lines;
  std::uint64_t revision = 0;
};

struct WrapLayout {
  std::vector<std::vector<ow::tui::WrapSegment>> rows;
  std::vector<std::size_t> row_starts;
  std::uint64_t revision = 0;
  std::size_t total_rows = 1;
  std::uint16_t width = 0;
};

// (true, byte offset) of a character index; (true, length) one past the last; (false, length) beyond.
std::pair<bool, std::size_t> char_to_byte_index(std::string_view text, std::size_t char_index);
// The text's rows at `width` (0 counts as 1): a character that would overflow starts a row.
std::vector<std::string> wrap_lines_for_width(std::string_view text, std::uint16_t width);
std::size_t wrapped_line_count(std::string_view text, std::uint16_t width);
// max(0, min(T - h, v + 1 - h)): the smallest scroll that shows the cursor row.
std::size_t prompt_scroll_offset(std::size_t total_rows, std::size_t height, std::size_t cursor_row);

class PromptInput {
 public:
  PromptInput() = default;

  // Raw text: lines joined with line feeds.
  std::string text() const;
  const std::vector<std::string>& lines() const noexcept { return text_area_.lines(); }
  ow::tui::TextPosition cursor() const noexcept { return text_area_.cursor(); }
  std::optional<std::pair<ow::tui::TextPosition, ow::tui::TextPosition>> selection_range() const noexcept {
    return text_area_.selection_range();
  }
  const ow::tui::TextArea& text_area() const noexcept { return text_area_; }
  // For the key map, which edits the area itself and raises the revision on a change.
  ow::tui::TextArea& text_area_mut() noexcept { return text_area_; }
  const PasteSidecarStore& paste_sidecars() const noexcept { return paste_sidecars_; }
  std::uint64_t revision() const noexcept { return revision_; }
  void note_edited() noexcept {
    ++revision_;
    picker_scratch_ = false;
  }
  bool picker_scratch() const noexcept { return picker_scratch_; }
  void set_picker_scratch(bool on) noexcept { picker_scratch_ = on; }
  std::optional<std::uint16_t> last_text_width() const noexcept { return last_text_width_; }
  std::optional<ow::tui::Rect> last_text_rect() const noexcept { return last_text_rect_; }

  // Text changes; each returns whether the text changed.
  bool insert_str(std::string_view text);
  bool insert_paste(std::string_view text, std::uint64_t collapse_threshold);
  void replace_with(std::string text);
  void clear();
  bool replace_token_range(std::size_t row, std::size_t start_col, std::size_t end_col, std::string_view candidate,
                           std::string_view insertion);

  // Cursor and selection.
  void move_cursor_extending(ow::tui::CursorMove move, bool extend);
  VisualMoveResult move_cursor_visual(ow::tui::CursorMove move);
  bool move_cursor_to_end();
  bool take_selection();
  bool is_empty() const;

  // Mouse, against where the text was last drawn.
  std::optional<ow::tui::TextPosition> text_position_at_point(std::uint16_t x, std::uint16_t y) const;
  bool move_cursor_to_point(std::uint16_t x, std::uint16_t y);
  bool anchor_selection_at_point(std::uint16_t x, std::uint16_t y);
  bool extend_selection_to_point(std::uint16_t x, std::uint16_t y);
  // For an owner that draws the text itself: where it went, for the point queries above.
  void note_drawn_at(ow::tui::Rect text_rect) noexcept {
    last_text_rect_ = text_rect;
    last_text_width_ = text_rect.width;
  }
  // Drops every stored paste whose marker is no longer in the text.
  void drop_unused_pastes() { paste_sidecars_.reconcile(text()); }
  bool move_cursor_to_scroll_fraction(std::uint16_t pointer_row, std::uint16_t track_top, std::uint16_t track_height);

  // Texts.
  std::string display_text() const;
  std::string expanded_text() const;
  std::optional<std::string> full_copy_text() const;
  std::optional<std::string> selected_copy_text() const;

  // Layout queries; width is the text column's.
  std::pair<std::size_t, std::size_t> display_cursor() const;
  std::pair<std::size_t, std::size_t> display_position(std::size_t row, std::size_t col) const;
  std::pair<std::size_t, std::size_t> visual_cursor(std::uint16_t width) const;
  std::uint16_t visual_row_count(std::uint16_t width) const;
  bool needs_scrollbar(std::uint16_t width, std::uint16_t height) const;
  std::uint16_t text_width_for(std::uint16_t width, std::uint16_t height) const;
  std::uint16_t preferred_height(std::uint16_t width, std::uint16_t max_height) const;
  void prewarm_layout(std::uint16_t width) const;

  void render_prompt_input(ow::tui::Rect area, ow::tui::Buffer& buffer, const tui_theme::Theme& theme, bool focused,
                           const std::vector<ReferenceSpan>& reference_spans, PromptRenderMode mode);
  void render_prompt_input_plain(ow::tui::Rect area, ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                                 bool focused, const std::vector<ReferenceSpan>& reference_spans);

  // The slot widths of the wrap cache, for tests of its eviction.
  std::array<std::optional<std::uint16_t>, 2> cached_layout_widths() const;

  // The text, cursor, selection, sidecars, revision and scratch flag; the caches do not count.
  friend bool operator==(const PromptInput& a, const PromptInput& b);

 private:
  const DisplayCache& display_cache() const;
  const WrapLayout& layout(std::uint16_t width) const;
  void reset_text(std::string_view text);
  void jump(ow::tui::TextPosition p);
  void draw(ow::tui::Rect text_rect, std::uint16_t t, std::uint16_t h, bool needs, ow::tui::Buffer& buffer,
            const tui_theme::Theme& theme, bool focused, const std::vector<ReferenceSpan>& spans);
  void paint_reference_spans(ow::tui::Rect rect, std::uint16_t t, std::size_t scroll, ow::tui::Buffer& buffer,
                             const tui_theme::Theme& theme, const std::vector<ReferenceSpan>& spans) const;
  void render_prompt_scrollbar(ow::tui::Rect area, ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                               std::uint16_t text_width) const;

  ow::tui::TextArea text_area_;
  PasteSidecarStore paste_sidecars_;
  std::uint64_t revision_ = 0;
  mutable std::optional<DisplayCache> display_cache_;
  mutable std::array<std::optional<WrapLayout>, 2> wrap_cache_;
  std::optional<std::uint16_t> last_text_width_;
  std::optional<ow::tui::Rect> last_text_rect_;
  bool picker_scratch_ = false;
};

}  // namespace ow::cli::tui
