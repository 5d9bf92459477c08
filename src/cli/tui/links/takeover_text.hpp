// Text routines of the interrogative takeover (questions, permission and plan review): wrapped
// lines, prefixed wrapped paragraphs, the footer of key hints, the answer area, and the height
// the takeover asks the screen layout for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/state/app_state.hpp"
#include "core/wire/ask_user_question.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/style.hpp"
#include "tui_kit/text.hpp"
#include "tui_kit/widgets/text_area.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

// The rows the prompt area is asked for. Ordinary values are rows; 65532..65535 are the
// takeover's symbolic sizes the screen layout resolves against the frame height.
using InputHeightRequest = std::uint16_t;
inline constexpr InputHeightRequest kHeightPlanCollapsed = 65532;
inline constexpr InputHeightRequest kHeightQuestionsCollapsed = 65533;
inline constexpr InputHeightRequest kHeightExpanded = 65534;
inline constexpr InputHeightRequest kHeightFull = 65535;

// Each line of the text wrapped at `width` (at least 1); an empty line stays one empty line.
std::vector<std::string> wrap_plain_lines(std::string_view text, std::uint16_t width);
// Writes the text on row `row` of the rectangle, at most its width, when the row is inside.
void draw_line_at(::ow::tui::Buffer& buffer, ::ow::tui::Rect rect, std::uint16_t row, const ::ow::tui::Style& style,
                  std::string_view text);
// The key-hint line (rotation 0) on the rectangle's last row.
void render_footer_hints(::ow::tui::Rect rect, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                         const std::vector<KeyHint>& hints);

struct PrefixedWrapped {
  std::string_view text;
  std::uint16_t wrap_width = 1;
  std::string_view first_prefix;
  std::string_view continuation_prefix;
  ::ow::tui::Style style;
  std::uint16_t start_row = 0;
  std::uint16_t end_row = 0;  // exclusive
};
// Returns the next free row.
std::uint16_t draw_prefixed_wrapped(::ow::tui::Buffer& buffer, ::ow::tui::Rect rect, const PrefixedWrapped& record);

// Lines from `scroll` as one paragraph in the rectangle, then the scrollbar in its last column.
void render_scrolled_lines(const std::vector<::ow::tui::Line>& lines, std::size_t scroll, ::ow::tui::Rect rect,
                           ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme);

// The label on `start_row` (`ask_user_question_chrome` bold when focused, else `dim`), the
// editor below it, at most 6 rows. Returns the editor's rectangle when it was drawn.
std::optional<::ow::tui::Rect> answer_editor_block(PromptInput& editor, bool focused, std::string_view label,
                                                  ::ow::tui::Rect rect, ::ow::tui::Buffer& buffer,
                                                  const tui_theme::Theme& theme, std::uint16_t start_row,
                                                  std::uint16_t end_row);

inline constexpr std::string_view kCustomAnswerLabel =
    "Custom answer text (Shift+Enter/Alt+Enter newline, Ctrl+Up to exit):";
inline constexpr std::string_view kAnswerTextLabel = "Answer text (Shift+Enter/Alt+Enter newline):";

// Which question's editor goes where: rows are the buffer's, the end row exclusive.
struct AnswerPosition {
  std::size_t question = 0;
  std::uint16_t start_row = 0;
  std::uint16_t end_row = 0;
};
// The answer area of one question of the form, with the label its kind reads; nothing for a
// question past the end. The editor's rectangle is kept in the form for the cursor.
std::optional<::ow::tui::Rect> render_custom_answer(const AskQuestionState& ask, AskQuestions questions,
                                                    ::ow::tui::Rect rect, ::ow::tui::Buffer& buffer,
                                                    const tui_theme::Theme& theme, AnswerPosition position);

// "{} - {}" with the label and the description when the description has text, else the label.
std::string option_text(const core::AskUserQuestionOption& option);
// The rows of an option behind its 5-column marker: the marker, a space and `option_text`
// wrapped to the width, then its justification, every continuation indented by six spaces.
std::vector<std::string> option_rows(const core::AskUserQuestionOption& option, std::string_view marker,
                                     std::uint16_t width);

// A question's text wrapped at the width.
std::vector<std::string> question_text_lines(const core::AskUserQuestion& question, std::uint16_t width);

// Extra rows + the options' wrapped rows + 1 for the "Custom answer" row of an option question
// + the question's wrapped rows + 1, at most 65535.
std::uint16_t question_block_height(const core::AskUserQuestion& question, std::uint16_t width, std::uint16_t extra);

// "1-{}" with min(n, 9) for n > 1, else "1".
std::string number_key_label(std::size_t choices);
// Wrapped rows of the text plus those of the second text when it is not blank, at most 65535.
std::uint16_t free_text_height(std::string_view text, std::optional<std::string_view> second, std::uint16_t width);

// What the height request depends on, taken from the pending interrogative.
struct InterrogativeShape {
  enum class Kind : std::uint8_t { permission, confirmation, clarification, capability, plan_handoff, goal_proposal };
  Kind kind = Kind::confirmation;
  bool has_questions = false;            // a question form
  bool permission_details = false;       // the permission choice list
  bool permission_second_part = false;   // its optional second part
  std::size_t clarification_options = 0;
  bool capability_record = false;
  bool capability_optional_part = false;
  std::size_t capability_count = 0;
  // A confirmation's question in lines: one that lists what it approves shows every line.
  std::size_t confirmation_lines = 1;
};
// Read from the event the pending interrogative came in. The permission choice list is the
// tool-call view, its second part the candidate rule (the recommendation and the longer
// choices); the capability record's optional part is its signature status.
InterrogativeShape interrogative_shape(const PendingInterrogative& pending);
// 1 without an interrogative; otherwise by its shape (see the constants above).
InputHeightRequest interrogative_height_request(const std::optional<InterrogativeShape>& shape, bool collapsed);

// A clarification's free-text editor: below the title, the question's rows and the prompt row
// (row 3 for a one-row question, at most the row before the last) down to the row before the
// last, at most h - 3 - question rows; none when that leaves no row.
std::optional<::ow::tui::Rect> clarification_text_rect(::ow::tui::Rect area, std::uint16_t question_rows = 1);

// Where the terminal's caret goes in the takeover: only while a question's answer, the plan's
// feedback (its editor open) or a clarification's free text is typed, in the editor's last
// drawn rectangle (or where the view puts it, before a first drawing), clamped to that
// rectangle; none when it is not on screen.
std::optional<::ow::tui::Position> interrogative_cursor(const InterrogativeTakeover* takeover,
                                                        const PendingInterrogative* pending, ::ow::tui::Rect area);

}  // namespace ow::cli::tui
