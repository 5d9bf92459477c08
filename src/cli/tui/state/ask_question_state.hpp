// The form of the `ask_user_question` tool inside the takeover: per question the highlighted
// row, the chosen options, the "Custom answer" checkbox, the typed answer and the context's
// scroll, plus which question is shown and whether the review screen is open. Every operation
// first brings the vectors in line with the questions it is given, so a form never indexes
// past the payload it draws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/tui/state/prompt_input.hpp"
#include "core/wire/ask_user_question.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/text.hpp"
#include "tui_text/wrap/wrap.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

// A scrolled region as the last drawing measured it.
struct ScrollTriple {
  std::uint32_t offset = 0;
  std::uint32_t content = 0;
  std::uint32_t viewport = 0;
  friend bool operator==(const ScrollTriple&, const ScrollTriple&) = default;
};

// offset := clamp(offset + delta, 0, content − viewport); true when it moved.
bool scroll_region(ScrollTriple& region, std::int64_t delta);
// The page step of a region, ±(viewport − 1); 0 when the viewport is below 2.
std::int64_t page_step(const ScrollTriple& region);

// Wrapped lines a view keeps between frames under the key of what they were built from. A
// cache is not state: two takeovers compare equal whatever their caches hold.
struct RenderCache {
  std::uint64_t key = 0;
  std::uint16_t width = 0;
  bool filled = false;
  std::vector<std::string> lines;
  std::vector<::ow::tui::Line> styled;  // for views whose text keeps its markdown styles
  std::vector<tui_text::WrappedRow> rows;  // the same rows with their wrap data, for selecting text
  friend bool operator==(const RenderCache&, const RenderCache&) { return true; }
};

using AskQuestions = std::span<const core::AskUserQuestion>;

// Mode text, or no options to pick from.
bool question_is_text_like(const core::AskUserQuestion& question);
// The question lists a "Custom answer" row after its options (it has options, is not in text
// mode and allows free text).
bool question_has_custom_row(const core::AskUserQuestion& question);

class AskQuestionState {
 public:
  // Sets active; rebuilds everything when the number of questions changed, then clamps.
  void sync(AskQuestions questions);
  // The context starts hidden exactly when no question has a context with text.
  void init_context_collapse(AskQuestions questions);

  // Each returns whether the form changed.
  bool select_next_option(AskQuestions questions);
  bool select_previous_option(AskQuestions questions);
  bool next_question(AskQuestions questions);
  bool previous_question(AskQuestions questions);
  bool toggle_selection(AskQuestions questions);
  bool toggle_custom_focus(AskQuestions questions);
  bool exit_custom_text(AskQuestions questions);
  bool custom_text_has_content(AskQuestions questions);
  bool clear_custom_text(AskQuestions questions);
  // The first Enter on a single-select option selects it, the next moves on; an answered
  // question moves to the next one or, from the last, to the review screen.
  bool advance(AskQuestions questions);
  bool page_context(AskQuestions questions, bool up);
  bool scroll_context_line(AskQuestions questions, bool up);
  // `position` is the scrollbar's row mapped over content - viewport + 1 positions; a context
  // that fits its viewport does not move.
  bool drag_context_scrollbar(AskQuestions questions, std::uint64_t position);
  bool toggle_context_collapse();
  // To the current custom text, only while it is focused and the review is not shown.
  bool handle_key(AskQuestions questions, const ::ow::tui::Input& key);
  bool handle_paste(AskQuestions questions, std::string_view text, std::uint64_t collapse_threshold);
  // One reply per question, in question order.
  std::vector<core::AskUserQuestionReply> answers(AskQuestions questions) const;

  bool active() const noexcept { return active_; }
  bool reviewing() const noexcept { return reviewing_; }
  bool custom_focused() const noexcept { return custom_focused_; }
  bool context_collapsed() const noexcept { return context_collapsed_; }
  std::size_t current() const noexcept { return current_; }
  std::size_t count() const noexcept { return cursor_.size(); }
  const std::optional<std::string>& validation() const noexcept { return validation_; }
  // Per question; an index past the end reads as the empty default.
  std::uint32_t cursor(std::size_t q) const { return q < cursor_.size() ? cursor_[q] : 0; }
  bool selected(std::size_t q, std::size_t option) const;
  bool custom_armed(std::size_t q) const { return q < armed_.size() && armed_[q]; }
  const PromptInput* custom_text(std::size_t q) const { return q < texts_.size() ? &texts_[q] : nullptr; }
  const ScrollTriple* context_scroll(std::size_t q) const { return q < context_.size() ? &context_[q] : nullptr; }

  // What the last drawing measured and where it put the answer editor; drawing reads the
  // state as const.
  void set_context_scroll(std::size_t q, ScrollTriple t) const {
    if (q < context_.size()) context_[q] = t;
  }
  PromptInput* drawn_custom_text(std::size_t q) const { return q < texts_.size() ? &texts_[q] : nullptr; }
  std::optional<::ow::tui::Rect>& answer_rect() const noexcept { return answer_rect_.rect; }
  RenderCache& context_cache() const noexcept { return context_cache_; }
  // The theme the cached context was styled with; another theme styles it again.
  std::optional<tui_theme::Theme>& context_theme() const noexcept { return context_theme_.theme; }

  friend bool operator==(const AskQuestionState&, const AskQuestionState&) = default;

 private:
  const core::AskUserQuestion* current_question(AskQuestions questions) const {
    return current_ < questions.size() ? &questions[current_] : nullptr;
  }
  bool answered(AskQuestions questions, std::size_t q) const;
  bool custom_counts(const core::AskUserQuestion& question, std::size_t q) const;

  std::vector<std::uint32_t> cursor_;
  std::vector<std::vector<std::uint32_t>> selected_;  // ascending option indices
  std::vector<bool> armed_;
  mutable std::vector<ScrollTriple> context_;
  mutable std::vector<PromptInput> texts_;
  std::optional<std::string> validation_;
  std::size_t current_ = 0;
  bool active_ = false;
  bool reviewing_ = false;
  bool custom_focused_ = false;
  bool context_collapsed_ = false;
  // Where the editor was last drawn; like a cache, not part of the form's value.
  struct DrawnRect {
    std::optional<::ow::tui::Rect> rect;
    friend bool operator==(const DrawnRect&, const DrawnRect&) { return true; }
  };
  mutable DrawnRect answer_rect_;
  mutable RenderCache context_cache_;
  struct CachedTheme {
    std::optional<tui_theme::Theme> theme;
    friend bool operator==(const CachedTheme&, const CachedTheme&) { return true; }
  };
  mutable CachedTheme context_theme_;
};

}  // namespace ow::cli::tui
