// Text selection inside one card and the plain text a card stands for. A mouse position maps to
// a (wrapped line, character) point of the card's cached body; a selection becomes per-line
// character ranges for the highlight and the selected text for the clipboard; the focused
// card's backing text is its source data as plain text, without drawing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/surface/card.hpp"
#include "cli/tui/surface/surface_types.hpp"

namespace ow::cli::tui {

using SelectionRange = LineCharRange;

// The ranges between two points over `lines`: ordered, empty when the points are equal; a line
// strictly inside that is empty gets the range 0..0, so the copy keeps the blank line.
std::vector<SelectionRange> selection_ranges(std::uint32_t anchor_line, std::uint32_t anchor_column,
                                             std::uint32_t focus_line, std::uint32_t focus_column,
                                             std::span<const tui_text::WrappedRow> lines);
// The ranges of the view's selection when it lies in `key`'s card, else none.
std::vector<SelectionRange> card_selection_ranges(const ConversationView* view, const CardKey& key,
                                                  std::span<const tui_text::WrappedRow> lines);

// The row's text; characters count, not bytes or cells.
std::string row_text(const tui_text::WrappedRow& line);
std::size_t row_length(const tui_text::WrappedRow& line);
// The characters [start, end) of the row.
std::string line_char_range_text(const tui_text::WrappedRow& line, std::size_t start, std::size_t end);
// How many characters fit within `columns` display cells of the row.
std::size_t char_index_at_width(const tui_text::WrappedRow& line, std::size_t columns);
// The display cells before character `start` and before character `end` of the row.
std::pair<std::size_t, std::size_t> char_range_columns(const tui_text::WrappedRow& line, std::size_t start,
                                                       std::size_t end);

struct SelectedPiece {
  std::string text;
  const tui_text::WrappedRow* line = nullptr;
};
// Pieces of one source line join into one output line (a soft-wrap continuation loses its
// leading spaces and gets one space, where the wrap dropped white space); output lines are
// joined with line feeds.
std::string join_selected_pieces(std::span<const SelectedPiece> pieces);
// The ranges' text over `lines`, decoration prefixes left out.
std::string selection_text(std::span<const SelectionRange> ranges, std::span<const tui_text::WrappedRow> lines);

struct SelectionPoint {
  std::uint32_t line = 0, column = 0;
  friend bool operator==(const SelectionPoint&, const SelectionPoint&) = default;
};

// The card's wrapped body as the last frame cached it, through the wrap map.
std::shared_ptr<const tui_text::CachedBody> cached_card_body(const AppState& state, const CardKey& key);
// The point a mouse position in the card's region designates; none above the body, past its
// lines, or in another card's region.
std::optional<SelectionPoint> selection_point_in_card(const AppState& state, const LayoutHitMap::Region& region,
                                                      std::uint16_t column, std::uint16_t row, const CardKey& key);
// Any position: outside the card the row is clamped to the card's nearest visible body row,
// so a drag past the surface's edge selects up to the card's first or last visible line.
std::optional<SelectionPoint> selection_point(const AppState& state, const LayoutHitMap& hit_map, std::uint16_t column,
                                              std::uint16_t row, const CardKey& key);
// The point a mouse position designates in a takeover pane's rows, drawn in `region` from row
// `offset` on: none above the region or past the rows; a column left of the region is 0, one
// past a row's end is its end.
std::optional<SelectionPoint> pane_selection_point(const AppState& state, TakeoverPane pane, ::ow::tui::Rect region,
                                                   std::uint16_t column, std::uint16_t row, std::uint32_t offset);
// The text of the takeover's pane selection; none without a takeover, a selection or text.
std::optional<std::string> pane_selected_text(const AppState& state);
// The text to copy: the card selection's when it holds text, else the pane selection's.
std::optional<std::string> selected_text(const AppState& state);

// --- Copy texts of tool calls ---------------------------------------------------------------------

// "shell_exec ls": a shell tool's name with its trimmed command; other tools their name.
std::string tool_copy_title(std::string_view tool_name, const std::optional<std::string>& input);

// A tool call's result as the cards read it: a display (content that is not plain text, or a
// diff) or plain text, and whether it failed.
struct ToolResultText {
  const core::ToolLiveDisplayContent* display = nullptr;
  std::optional<std::string_view> text;
  bool is_error = false;
};
// The first result after `after` (from the start when none) answering `call_id` that has
// something to show. (`find_tool_result` of the state module answers with the summary the
// reducers keep; this one with what the card shows.)
std::optional<ToolResultText> find_tool_result_text(std::span<const ConversationEntry> entries,
                                                    std::optional<std::uint64_t> after, std::string_view call_id);
// "ok"/"error", a space and the title, then the result's text on the following lines (a shell
// command's plain output after the command and a blank line).
std::string tool_copy_text(std::string_view tool_name, const std::optional<std::string>& input,
                           const std::optional<ToolResultText>& result);
// The text blocks' texts, concatenated.
std::string text_blocks_text(std::span<const core::ContentBlock> blocks);

// --- Backing text ---------------------------------------------------------------------------------

struct BackingText {
  std::string text;
  std::size_t lines = 1;  // line feeds + 1
  friend bool operator==(const BackingText&, const BackingText&) = default;
};
// The plain text `key`'s card stands for; none for kinds that have none (turn footers, plugin
// and goal cards, ...) and for a key whose entry is gone. `options` are the derivation's, so a
// tool group covers the calls its card shows.
std::optional<BackingText> card_backing_text(const ConversationView& view, const CardKey& key, DeriveOptions options);
// The focused card's, only while navigation is on.
std::optional<BackingText> focused_card_backing_text(const AppState& state, DeriveOptions options);

}  // namespace ow::cli::tui
