#include "cli/tui/state/interrogative_takeover.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "cli/tui/state/text_edit_keys.hpp"

namespace ow::cli::tui {

namespace {

using Mode = core::PermissionMonitorMode;

bool offered_contains(std::span<const std::uint8_t> offered, std::uint8_t id) {
  return std::find(offered.begin(), offered.end(), id) != offered.end();
}

}  // namespace

Mode next_monitor_mode(Mode mode) { return static_cast<Mode>((static_cast<int>(mode) + 1) % 4); }
Mode previous_monitor_mode(Mode mode) { return static_cast<Mode>((static_cast<int>(mode) + 3) % 4); }
Mode monitor_mode_of(const core::PermissionMonitor& monitor) {
  return static_cast<Mode>(std::min<std::size_t>(monitor.v.index(), 3));
}

InterrogativeTakeover::InterrogativeTakeover(core::InterrogativeId id, PromptInput lent_editor)
    : interrogative_id_(id), lent_editor_(std::move(lent_editor)) {}

PromptInput InterrogativeTakeover::into_lent_editor() && { return std::move(lent_editor_); }

void InterrogativeTakeover::reset_for(core::InterrogativeId id) {
  if (id == interrogative_id_) return;
  InterrogativeTakeover fresh(id, std::move(lent_editor_));
  *this = std::move(fresh);
}

std::span<const tui_text::WrappedRow> InterrogativeTakeover::pane_rows(TakeoverPane pane) const {
  switch (pane) {
    case TakeoverPane::plan: return plan_cache_.rows;
    case TakeoverPane::context: return ask_.context_cache().rows;
    case TakeoverPane::question: return question_rows_.rows;
    case TakeoverPane::goal: return goal_cache_.rows;
  }
  return {};
}

void InterrogativeTakeover::sync_plan_choices(bool context_clear_disabled, bool plan_review) {
  plan_review_ = plan_review;
  if (context_clear_disabled != context_clear_disabled_) {
    // The decision stays selected where the new list still offers it.
    std::optional<core::PlanHandoffDecision> kept;
    const auto before = plan_handoff_choices(context_clear_disabled_);
    if (plan_choice_ && *plan_choice_ < before.size()) kept = before[*plan_choice_];
    context_clear_disabled_ = context_clear_disabled;
    plan_choice_.reset();
    const auto after = plan_handoff_choices(context_clear_disabled_);
    if (kept) {
      const auto at = std::find(after.begin(), after.end(), *kept);
      if (at != after.end()) plan_choice_ = static_cast<std::size_t>(at - after.begin());
    }
    if (!plan_choice_ && plan_review_) plan_choice_ = 0;
    return;
  }
  if (plan_review_ && !plan_choice_) plan_choice_ = 0;
}

std::vector<core::PlanHandoffDecision> InterrogativeTakeover::plan_handoff_choices(bool context_clearing_unavailable) {
  using D = core::PlanHandoffDecision;
  if (context_clearing_unavailable) return {D{D::ImplementCurrentContext{}}, D{D::Cancel{}}};
  return {D{D::ImplementNewContext{}}, D{D::ImplementCurrentContext{}}, D{D::Cancel{}}};
}

bool InterrogativeTakeover::select_next_option(std::size_t option_count, bool is_plan) {
  if (ask_.active() || plan_refusal_editing_) return false;
  if (is_plan) {
    if (!plan_choice_) {
      plan_choice_ = 0;
      return true;
    }
    if (*plan_choice_ + 1 >= plan_choices().size()) return false;
    ++*plan_choice_;
    return true;
  }
  if (option_count == 0 || clarification_index_ + 1 >= option_count) return false;
  ++clarification_index_;
  return true;
}

bool InterrogativeTakeover::select_previous_option(bool is_plan) {
  if (ask_.active() || plan_refusal_editing_) return false;
  if (is_plan) {
    if (!plan_choice_ || *plan_choice_ == 0) return false;
    --*plan_choice_;
    return true;
  }
  if (clarification_index_ == 0) return false;
  --clarification_index_;
  return true;
}

bool InterrogativeTakeover::select_plan_choice(std::size_t index) {
  if (index >= plan_choices().size()) return false;
  const bool changed = plan_choice_ != index;
  plan_choice_ = index;
  return changed;
}

bool InterrogativeTakeover::select_clarification(std::size_t index, std::size_t option_count) {
  if (index >= option_count) return false;
  const bool changed = clarification_index_ != index;
  clarification_index_ = index;
  return changed;
}

bool InterrogativeTakeover::toggle_context_collapse(bool ask_present) {
  if (ask_present) return ask_.toggle_context_collapse();
  plan_collapsed_ = !plan_collapsed_;
  if (plan_collapsed_) plan_.offset = 0;
  return true;
}

bool InterrogativeTakeover::toggle_plan_refusal_focus() {
  if (!plan_review_) return false;
  plan_refusal_editing_ = !plan_refusal_editing_;
  return true;
}

bool InterrogativeTakeover::close_plan_refusal() {
  if (!plan_refusal_editing_) return false;
  plan_refusal_editing_ = false;
  return true;
}

bool InterrogativeTakeover::plan_refusal_has_text() const {
  return plan_refusal_editing_ && !base::trim_unicode_whitespace(answer_.expanded_text()).empty();
}

bool InterrogativeTakeover::clear_plan_refusal_text() {
  if (!plan_refusal_has_text()) return false;
  answer_ = PromptInput{};
  plan_refusal_editing_ = false;
  return true;
}

bool InterrogativeTakeover::scroll_plan(std::int64_t delta) { return scroll_region(plan_, delta); }
bool InterrogativeTakeover::scroll_goal(std::int64_t delta) { return scroll_region(goal_, delta); }
bool InterrogativeTakeover::scroll_question(std::int64_t delta) { return scroll_region(question_, delta); }

namespace {
bool drag_region(ScrollTriple& region, std::uint64_t position) {
  if (region.content <= region.viewport) return false;
  const auto offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(position, region.content - region.viewport));
  if (offset == region.offset) return false;
  region.offset = offset;
  return true;
}
}  // namespace

bool InterrogativeTakeover::drag_plan_scrollbar(std::uint64_t position) { return drag_region(plan_, position); }
bool InterrogativeTakeover::drag_goal_scrollbar(std::uint64_t position) { return drag_region(goal_, position); }
bool InterrogativeTakeover::drag_question_scrollbar(std::uint64_t position) { return drag_region(question_, position); }

bool InterrogativeTakeover::handle_key(const ::ow::tui::Input& key) {
  const std::uint8_t result = apply_text_edit_key(answer_, key);
  if (result == kTextEditChanged || result == kTextEditMoved) return true;
  const bool plain = !key.ctrl && !key.alt && !key.shift;
  if (plain && key.key.kind() == ::ow::tui::InputKeyKind::End) return answer_.move_cursor_to_end();
  return false;
}

bool InterrogativeTakeover::handle_paste(std::string_view text, std::uint64_t collapse_threshold) {
  return answer_.insert_paste(text, collapse_threshold);
}

bool InterrogativeTakeover::apply_prepared_answer(std::string text) {
  if (text.empty() || text == answer_.text()) return false;
  answer_.replace_with(std::move(text));
  return true;
}

std::uint8_t InterrogativeTakeover::normalized_permission_choice(std::span<const std::uint8_t> offered) const {
  if (offered.empty() || offered_contains(offered, permission_choice_)) return permission_choice_;
  return offered.front();
}

bool InterrogativeTakeover::select_permission_choice(std::uint8_t id, std::span<const std::uint8_t> offered) {
  if (!offered_contains(offered, id)) return false;
  const bool changed = permission_choice_ != id || monitor_row_focused_;
  permission_choice_ = id;
  monitor_row_focused_ = false;
  return changed;
}

bool InterrogativeTakeover::permission_select_next(std::span<const std::uint8_t> offered, Mode current) {
  if (offered.empty() || monitor_row_focused_) return false;
  permission_choice_ = normalized_permission_choice(offered);
  const auto at = std::find(offered.begin(), offered.end(), permission_choice_);
  if (at + 1 != offered.end()) {
    permission_choice_ = *(at + 1);
    return true;
  }
  monitor_row_focused_ = true;
  // The row never proposes the mode already in force.
  if (monitor_target() == current) cycle_permission_monitor_mode_forward(current);
  return true;
}

bool InterrogativeTakeover::permission_select_previous(std::span<const std::uint8_t> offered) {
  if (offered.empty()) return false;
  if (monitor_row_focused_) {
    monitor_row_focused_ = false;
    permission_choice_ = offered.back();
    return true;
  }
  const std::uint8_t before = permission_choice_;
  permission_choice_ = normalized_permission_choice(offered);
  const auto at = std::find(offered.begin(), offered.end(), permission_choice_);
  if (at != offered.begin()) permission_choice_ = *(at - 1);
  return permission_choice_ != before;
}

bool InterrogativeTakeover::set_current_monitor_mode(Mode current) {
  const std::uint8_t before = monitor_selection_;
  set_monitor_selection(static_cast<std::uint8_t>(current));
  if (monitor_row_focused_) cycle_permission_monitor_mode_forward(current);
  return monitor_selection_ != before;
}

bool InterrogativeTakeover::cycle_permission_monitor_mode_forward(Mode current) {
  Mode target = next_monitor_mode(monitor_target());
  if (target == current) target = next_monitor_mode(current);
  set_monitor_selection(static_cast<std::uint8_t>(target));
  return true;
}

bool InterrogativeTakeover::cycle_permission_monitor_mode_backward(Mode current) {
  Mode target = previous_monitor_mode(monitor_target());
  if (target == current) target = previous_monitor_mode(current);
  set_monitor_selection(static_cast<std::uint8_t>(target));
  return true;
}

bool InterrogativeTakeover::scroll_permission(std::int64_t delta) {
  if (scroll_region(preview_, delta)) return true;
  return scroll_region(classifier_, delta);
}

void InterrogativeTakeover::apply_draw_report(const TakeoverDrawReport& report) {
  if (report.interrogative_id != interrogative_id_) return;
  command_visible_ = report.command_visible;
  preview_ = report.preview;
  classifier_ = report.classifier;
  rule_ = report.rule;
  plan_ = report.plan;
  goal_ = report.goal;
  question_ = report.question;
  question_end_seen_ = question_end_seen_ || report.question_end_visible;
}

}  // namespace ow::cli::tui
