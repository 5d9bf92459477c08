#include "cli/tui/state/ask_question_state.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "cli/tui/state/text_edit_keys.hpp"

namespace ow::cli::tui {

namespace {

bool has_text(std::string_view text) { return !base::trim_unicode_whitespace(text).empty(); }

// The last row the cursor may reach: the "Custom answer" row after the options of an option
// question, the last option of a text-mode question that lists some, 0 without options.
std::uint32_t last_row(const core::AskUserQuestion& q) {
  if (q.options.empty()) return 0;
  const auto n = static_cast<std::uint32_t>(q.options.size());
  return question_has_custom_row(q) ? n : n - 1;
}

}  // namespace

bool scroll_region(ScrollTriple& region, std::int64_t delta) {
  const std::int64_t top = region.content > region.viewport ? region.content - region.viewport : 0;
  const std::int64_t wanted = std::clamp<std::int64_t>(static_cast<std::int64_t>(region.offset) + delta, 0, top);
  if (wanted == region.offset) return false;
  region.offset = static_cast<std::uint32_t>(wanted);
  return true;
}

std::int64_t page_step(const ScrollTriple& region) {
  return region.viewport < 2 ? 0 : static_cast<std::int64_t>(region.viewport) - 1;
}

bool question_is_text_like(const core::AskUserQuestion& q) {
  return q.mode == core::AskUserQuestionMode::text || q.options.empty();
}

bool question_has_custom_row(const core::AskUserQuestion& q) {
  // The daemon refuses free text for a question that does not allow it, so none is offered.
  return !q.options.empty() && q.mode != core::AskUserQuestionMode::text && q.allow_free_text;
}

void AskQuestionState::sync(AskQuestions questions) {
  active_ = true;
  const std::size_t n = questions.size();
  if (n != cursor_.size()) {
    cursor_.assign(n, 0);
    selected_.assign(n, {});
    armed_.assign(n, false);
    context_.assign(n, ScrollTriple{});
    texts_.assign(n, PromptInput{});
    current_ = 0;
    reviewing_ = false;
    validation_.reset();
    custom_focused_ = n > 0 && question_is_text_like(questions[0]);
  }
  if (n == 0) {
    current_ = 0;
    custom_focused_ = false;
    return;
  }
  current_ = std::min(current_, n - 1);
  for (std::size_t i = 0; i < n; ++i) cursor_[i] = std::min(cursor_[i], last_row(questions[i]));
}

void AskQuestionState::init_context_collapse(AskQuestions questions) {
  context_collapsed_ = std::none_of(questions.begin(), questions.end(), [](const core::AskUserQuestion& q) {
    return q.context && has_text(*q.context);
  });
}

bool AskQuestionState::selected(std::size_t q, std::size_t option) const {
  if (q >= selected_.size()) return false;
  const auto& s = selected_[q];
  return std::binary_search(s.begin(), s.end(), static_cast<std::uint32_t>(option));
}

bool AskQuestionState::select_next_option(AskQuestions questions) {
  sync(questions);
  const auto* q = current_question(questions);
  if (reviewing_ || q == nullptr) return false;
  const bool changed = cursor_[current_] < last_row(*q) || custom_focused_ || validation_;
  cursor_[current_] = std::min(cursor_[current_] + 1, last_row(*q));
  custom_focused_ = false;
  validation_.reset();
  return changed;
}

bool AskQuestionState::select_previous_option(AskQuestions questions) {
  sync(questions);
  if (current_question(questions) == nullptr) return false;
  const bool changed = cursor_[current_] > 0 || custom_focused_ || validation_;
  if (cursor_[current_] > 0) --cursor_[current_];
  custom_focused_ = false;
  validation_.reset();
  return changed;
}

bool AskQuestionState::next_question(AskQuestions questions) {
  sync(questions);
  if (reviewing_ || current_ + 1 >= questions.size()) {
    const bool changed = validation_.has_value();
    validation_.reset();
    return changed;
  }
  ++current_;
  validation_.reset();
  custom_focused_ = question_is_text_like(questions[current_]);
  return true;
}

bool AskQuestionState::previous_question(AskQuestions questions) {
  sync(questions);
  if (questions.empty()) return false;
  if (reviewing_) {
    reviewing_ = false;
    current_ = questions.size() - 1;
  } else if (current_ > 0) {
    --current_;
  } else {
    const bool changed = validation_.has_value();
    validation_.reset();
    return changed;
  }
  validation_.reset();
  custom_focused_ = question_is_text_like(questions[current_]);
  return true;
}

bool AskQuestionState::toggle_selection(AskQuestions questions) {
  sync(questions);
  const auto* q = current_question(questions);
  if (reviewing_ || q == nullptr || question_is_text_like(*q)) return false;
  const std::uint32_t row = cursor_[current_];
  if (row >= q->options.size()) {
    armed_[current_] = !armed_[current_];
    custom_focused_ = armed_[current_];
  } else {
    auto& s = selected_[current_];
    const auto at = std::lower_bound(s.begin(), s.end(), row);
    const bool present = at != s.end() && *at == row;
    if (q->mode == core::AskUserQuestionMode::single_select) {
      const bool only = present && s.size() == 1;
      s.clear();
      if (!only) s.push_back(row);
    } else if (present) {
      s.erase(at);
    } else {
      s.insert(at, row);
    }
  }
  validation_.reset();
  return true;
}

bool AskQuestionState::toggle_custom_focus(AskQuestions questions) {
  sync(questions);
  const auto* q = current_question(questions);
  if (reviewing_ || q == nullptr) return false;
  validation_.reset();
  if (question_is_text_like(*q)) {
    custom_focused_ = true;
    return false;
  }
  if (!question_has_custom_row(*q)) return false;
  if (armed_[current_]) {
    custom_focused_ = !custom_focused_;
  } else {
    armed_[current_] = true;
    custom_focused_ = true;
  }
  return true;
}

bool AskQuestionState::exit_custom_text(AskQuestions questions) {
  sync(questions);
  const auto* q = current_question(questions);
  if (q == nullptr || !custom_focused_ || question_is_text_like(*q)) return false;
  custom_focused_ = false;
  armed_[current_] = false;
  return true;
}

bool AskQuestionState::custom_text_has_content(AskQuestions questions) {
  sync(questions);
  return custom_focused_ && current_question(questions) != nullptr && has_text(texts_[current_].expanded_text());
}

bool AskQuestionState::clear_custom_text(AskQuestions questions) {
  if (!custom_text_has_content(questions)) return false;
  texts_[current_].clear();
  if (!question_is_text_like(questions[current_])) {
    armed_[current_] = false;
    custom_focused_ = false;
  }
  validation_.reset();
  return true;
}

bool AskQuestionState::custom_counts(const core::AskUserQuestion& question, std::size_t q) const {
  return (question_is_text_like(question) || armed_[q]) && has_text(texts_[q].expanded_text());
}

bool AskQuestionState::answered(AskQuestions questions, std::size_t q) const {
  return !selected_[q].empty() || custom_counts(questions[q], q);
}

bool AskQuestionState::advance(AskQuestions questions) {
  sync(questions);
  const auto* q = current_question(questions);
  if (reviewing_ || q == nullptr) return false;
  const std::uint32_t row = cursor_[current_];
  if (q->mode == core::AskUserQuestionMode::single_select && !custom_focused_ && row < q->options.size()) {
    auto& s = selected_[current_];
    if (!(s.size() == 1 && s.front() == row)) {
      s.assign(1, row);
      validation_.reset();
      return true;
    }
  }
  const bool last = current_ + 1 >= questions.size();
  if (answered(questions, current_)) {
    validation_.reset();
    if (last) {
      reviewing_ = true;
      custom_focused_ = false;
    } else {
      ++current_;
      custom_focused_ = question_is_text_like(questions[current_]);
    }
    return true;
  }
  if (q->mode == core::AskUserQuestionMode::multi_select) {
    validation_ = last ? "select at least one answer" : "select at least one answer, or press {skip_key} to skip";
    return true;
  }
  return false;
}

bool AskQuestionState::page_context(AskQuestions questions, bool up) {
  sync(questions);
  if (reviewing_ || current_question(questions) == nullptr) return false;
  const std::int64_t step = page_step(context_[current_]);
  if (step == 0) return false;
  return scroll_region(context_[current_], up ? -step : step);
}

bool AskQuestionState::scroll_context_line(AskQuestions questions, bool up) {
  sync(questions);
  if (reviewing_ || current_question(questions) == nullptr) return false;
  return scroll_region(context_[current_], up ? -1 : 1);
}

bool AskQuestionState::drag_context_scrollbar(AskQuestions questions, std::uint64_t position) {
  sync(questions);
  if (reviewing_ || current_question(questions) == nullptr) return false;
  ScrollTriple& region = context_[current_];
  if (region.content <= region.viewport) return false;
  const auto offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(position, region.content - region.viewport));
  if (offset == region.offset) return false;
  region.offset = offset;
  return true;
}

bool AskQuestionState::toggle_context_collapse() {
  context_collapsed_ = !context_collapsed_;
  if (context_collapsed_ && current_ < context_.size()) context_[current_].offset = 0;
  return true;
}

bool AskQuestionState::handle_key(AskQuestions questions, const ::ow::tui::Input& key) {
  sync(questions);
  if (reviewing_ || !custom_focused_ || current_question(questions) == nullptr) return false;
  PromptInput& text = texts_[current_];
  const std::uint8_t result = apply_text_edit_key(text, key);
  if (result == kTextEditChanged || result == kTextEditMoved) return true;
  const bool plain = !key.ctrl && !key.alt && !key.shift;
  if (plain && key.key.kind() == ::ow::tui::InputKeyKind::End) return text.move_cursor_to_end();
  return false;
}

bool AskQuestionState::handle_paste(AskQuestions questions, std::string_view text, std::uint64_t collapse_threshold) {
  sync(questions);
  if (reviewing_ || !custom_focused_ || current_question(questions) == nullptr) return false;
  return texts_[current_].insert_paste(text, collapse_threshold);
}

std::vector<core::AskUserQuestionReply> AskQuestionState::answers(AskQuestions questions) const {
  std::vector<core::AskUserQuestionReply> out;
  out.reserve(questions.size());
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const core::AskUserQuestion& q = questions[i];
    core::AskUserQuestionReply reply;
    reply.question_id = q.id;
    if (i < selected_.size()) {
      for (std::uint32_t option : selected_[i]) {
        if (option < q.options.size()) reply.selected_option_ids.push_back(q.options[option].id);
      }
      if (custom_counts(q, i)) reply.free_text = texts_[i].expanded_text();
    }
    out.push_back(std::move(reply));
  }
  return out;
}

}  // namespace ow::cli::tui
