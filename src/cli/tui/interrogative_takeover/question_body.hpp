// The text below the title of the yes/no views (a confirmation, a plugin capability approval,
// a permission without a tool call) and of the clarification view, as wrapped rows. The view
// asks for as many rows as the text wraps to and scrolls what still does not fit, so that what
// Yes approves has been on screen before Yes counts: a project's hooks question lists every
// hook, and one long command must not push the next hook out of sight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/tui/links/takeover_text.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_kit/text.hpp"
#include "tui_text/wrap/wrap.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

enum class QuestionView : std::uint8_t {
  none,          // drawn by another view (the question form, the permission view, plan, goal)
  yes_no,        // confirmation, capability, permission without a tool call: Yes waits for the end
  choices,       // a clarification with options: the marked option stays in view
  free_text,     // a clarification without options: the question above the answer editor
};
QuestionView question_view(const PendingInterrogative& pending);

struct QuestionBody {
  std::vector<::ow::tui::Line> lines;
  // The rows (ascending) that carry on the row above them where a line was wrapped (at any
  // character, dropping nothing): a copy of a selection over them joins them back as they are.
  struct Continuation {
    std::size_t row = 0;
    std::size_t indent = 0;  // the leading spaces that line it up, not part of its text
  };
  std::vector<Continuation> continuations;
  // The rows of the marked option of a clarification, kept in view while it is selected.
  std::size_t marked_first = 0;
  std::size_t marked_rows = 0;
};
// The rows at `width` (at least 1); without a theme the rows are unstyled (for measuring).
// `marked` is the clarification's selected option.
QuestionBody question_body(const PendingInterrogative& pending, std::uint16_t width, std::size_t marked,
                           const tui_theme::Theme* theme);

// The body's rows as a text selection reads them: one source line per unwrapped line.
std::vector<tui_text::WrappedRow> question_body_rows(const QuestionBody& body);

// The rows the free-text clarification keeps below its question: the "Type a response." row,
// at least one editor row and the hints.
inline constexpr std::uint16_t kFreeTextRowsBelowQuestion = 3;

// The takeover's height for these views at `width`: the title, every body row and the hints
// (and the editor rows of a free text), as rows while that is at most the prompt area's 8,
// else the expanded height; none for the other views.
std::optional<InputHeightRequest> question_view_height(const PendingInterrogative& pending, std::uint16_t width);

// The flash of a Yes pressed too early.
inline constexpr std::string_view kScrollBeforeYes = "Scroll to the end of the question before answering Yes";

// Whether this answer is a Yes that the view must not take yet: the question of a yes/no view
// has not been shown to its last row.
bool yes_before_question_end(const AppState& state, const core::InterrogativeResponse& answer);

}  // namespace ow::cli::tui
