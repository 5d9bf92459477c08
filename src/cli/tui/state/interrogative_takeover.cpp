#include "cli/tui/state/interrogative_takeover.hpp"

#include <algorithm>
#include <utility>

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

void InterrogativeTakeover::retarget(core::InterrogativeId id) {
  if (id == interrogative_id_) return;
  InterrogativeTakeover fresh(id, std::move(lent_editor_));
  *this = std::move(fresh);
}

void InterrogativeTakeover::configure_options(bool plan_review, bool context_clear_disabled) {
  plan_review_ = plan_review;
  context_clear_disabled_ = context_clear_disabled;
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
}

}  // namespace ow::cli::tui
