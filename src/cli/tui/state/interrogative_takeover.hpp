// The view that takes over the prompt area while an interrogative is shown. It holds the
// prompt editor the user was typing in (lent to it until the last interrogative is cleared),
// the choices the keyboard answers with, and what the last drawing measured: the permission
// choices and the monitor row, the plan decision with its refusal feedback, the clarification
// option, the plan and goal scrolls, and the question form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/tui/state/ask_question_state.hpp"
#include "cli/tui/state/navigation.hpp"
#include "cli/tui/state/prompt_input.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/plan_handoff.hpp"
#include "tui_kit/widgets/text_area.hpp"

namespace ow::cli::tui {

// Permission choice ids: 0 allow once, 1 session, 2 project, 3 user, 4 no.
inline constexpr std::uint8_t kAllowOnceChoice = 0, kDenyChoice = 4;

// standard → bypass → bypass_plus → autonomous → standard.
core::PermissionMonitorMode next_monitor_mode(core::PermissionMonitorMode mode);
core::PermissionMonitorMode previous_monitor_mode(core::PermissionMonitorMode mode);
core::PermissionMonitorMode monitor_mode_of(const core::PermissionMonitor& monitor);

// What a drawing of the takeover found, written back by the screen after each frame.
struct TakeoverDrawReport {
  core::InterrogativeId interrogative_id;
  // The tool call's command (or its name and input) was on screen, in full or on one line.
  bool command_visible = false;
  ScrollTriple preview, classifier, rule;
  // The plan text and the goal summary as drawn.
  ScrollTriple plan, goal;
  // The question text of a yes/no or clarification view as drawn, and whether its last row
  // was on screen.
  ScrollTriple question;
  bool question_end_visible = false;
  // The view's mouse regions, in drawing order, for the screen's hit map.
  std::vector<LayoutHitMap::Region> regions;
  friend bool operator==(const TakeoverDrawReport&, const TakeoverDrawReport&) = default;
};

// The takeover's text panes a drag selects in: the plan, the question form's context, the
// text of a yes/no or clarification view, and the goal's summary. The number is the `second`
// of the pane's `InterrogativeContext` region.
enum class TakeoverPane : std::uint8_t { plan = 0, context = 1, question = 2, goal = 3 };
inline constexpr std::size_t kTakeoverPanes = 4;

// A selection in one pane, between two (wrapped row, character) points of its rows.
struct PaneSelection {
  TakeoverPane pane = TakeoverPane::plan;
  std::uint32_t anchor_line = 0, anchor_column = 0, focus_line = 0, focus_column = 0;
  friend bool operator==(const PaneSelection&, const PaneSelection&) = default;
};

class InterrogativeTakeover {
 public:
  InterrogativeTakeover(core::InterrogativeId id, PromptInput lent_editor);

  const core::InterrogativeId& interrogative_id() const noexcept { return interrogative_id_; }
  // The fresh state for the next interrogative; the lent editor stays.
  void reset_for(core::InterrogativeId id);
  // Takes the context-clear-disabled flag the plan's decisions are built from and whether a
  // plan is pending, keeping the selected decision where the new list still offers it; a plan
  // without a selection gets the first row.
  void sync_plan_choices(bool context_clearing_unavailable, bool is_plan);
  // Puts a prepared answer text into the answer editor; true when it was taken.
  bool apply_prepared_answer(std::string text);
  // 0 standard, 1 bypass, 2 bypass+, 3 autonomous.
  void set_monitor_selection(std::uint8_t selection) noexcept { monitor_selection_ = selection & 3; }
  std::uint8_t monitor_selection() const noexcept { return monitor_selection_; }
  core::PermissionMonitorMode monitor_target() const noexcept {
    return static_cast<core::PermissionMonitorMode>(monitor_selection_);
  }
  bool plan_review() const noexcept { return plan_review_; }
  bool context_clear_disabled() const noexcept { return context_clear_disabled_; }
  // The clarification's free text and the plan's refusal feedback.
  const PromptInput& answer() const noexcept { return answer_; }
  PromptInput& drawn_answer() const noexcept { return answer_; }
  // Where the answer editor was last drawn, for the terminal's caret.
  std::optional<::ow::tui::Rect>& answer_rect() const noexcept { return answer_rect_.rect; }
  const PromptInput& lent_editor() const noexcept { return lent_editor_; }
  PromptInput& lent_editor() noexcept { return lent_editor_; }
  // Dissolves the takeover, giving back the editor it was lent.
  PromptInput into_lent_editor() &&;

  // --- Permission choices and the monitor row -------------------------------------------------
  std::uint8_t permission_choice() const noexcept { return permission_choice_; }
  bool monitor_row_focused() const noexcept { return monitor_row_focused_; }
  // The selection as drawn: one that is not offered is the first offered id.
  std::uint8_t normalized_permission_choice(std::span<const std::uint8_t> offered) const;
  // Each returns whether the state changed.
  bool select_permission_choice(std::uint8_t id, std::span<const std::uint8_t> offered);
  bool permission_select_next(std::span<const std::uint8_t> offered, core::PermissionMonitorMode current);
  bool permission_select_previous(std::span<const std::uint8_t> offered);
  bool set_current_monitor_mode(core::PermissionMonitorMode current);
  bool cycle_permission_monitor_mode_forward(core::PermissionMonitorMode current);
  bool cycle_permission_monitor_mode_backward(core::PermissionMonitorMode current);
  // Pages the tool preview, or the classifier section when the preview does not move.
  bool scroll_permission(std::int64_t delta);

  // --- Plans and clarifications --------------------------------------------------------------
  // The plan's decision rows; refusing is the feedback editor's, never a row.
  static std::vector<core::PlanHandoffDecision> plan_handoff_choices(bool context_clearing_unavailable);
  std::vector<core::PlanHandoffDecision> plan_choices() const { return plan_handoff_choices(context_clear_disabled_); }
  const std::optional<std::size_t>& plan_choice() const noexcept { return plan_choice_; }
  std::size_t clarification_index() const noexcept { return clarification_index_; }
  // Up and Down (and Left and Right) over the plan's decisions or the clarification's options;
  // nothing while the question form is active or the refusal editor is open.
  bool select_next_option(std::size_t option_count, bool is_plan);
  bool select_previous_option(bool is_plan);
  // A digit: an index past the list is refused.
  bool select_plan_choice(std::size_t index);
  bool select_clarification(std::size_t index, std::size_t option_count);
  // Hides or shows the plan (the question form's context when `ask_present`); a hidden plan
  // starts again at its top.
  bool toggle_context_collapse(bool ask_present);
  bool plan_collapsed() const noexcept { return plan_collapsed_; }
  bool plan_refusal_editing() const noexcept { return plan_refusal_editing_; }
  bool toggle_plan_refusal_focus();
  bool close_plan_refusal();
  // The refusal editor is open and its text (pastes expanded) is not blank.
  bool plan_refusal_has_text() const;
  // Empties the feedback and closes its editor, only when `plan_refusal_has_text`.
  bool clear_plan_refusal_text();
  bool scroll_plan(std::int64_t delta);
  bool scroll_goal(std::int64_t delta);
  // `position` is a scrollbar row mapped over content - viewport + 1 positions.
  bool drag_plan_scrollbar(std::uint64_t position);
  bool drag_goal_scrollbar(std::uint64_t position);
  const ScrollTriple& plan_scroll() const noexcept { return plan_; }
  const ScrollTriple& goal_scroll() const noexcept { return goal_; }
  // The question text of the yes/no views (confirmation, capability, a permission without a
  // tool call) and of a free-text clarification, when it is taller than its rows.
  bool scroll_question(std::int64_t delta);
  bool drag_question_scrollbar(std::uint64_t position);
  const ScrollTriple& question_scroll() const noexcept { return question_; }
  // Some frame has shown the question's last row: only then does Yes count.
  bool question_end_seen() const noexcept { return question_end_seen_; }
  // Keys and pastes for the answer editor.
  bool handle_key(const ::ow::tui::Input& key);
  bool handle_paste(std::string_view text, std::uint64_t collapse_threshold);
  RenderCache& plan_cache() const noexcept { return plan_cache_; }
  RenderCache& goal_cache() const noexcept { return goal_cache_; }

  // --- What the last drawing measured ------------------------------------------------------------
  // A report for another interrogative is dropped; offsets are kept as the renderer clamped them.
  void apply_draw_report(const TakeoverDrawReport& report);
  bool command_visible() const noexcept { return command_visible_; }
  const ScrollTriple& preview_scroll() const noexcept { return preview_; }
  const ScrollTriple& classifier_scroll() const noexcept { return classifier_; }
  const ScrollTriple& rule_scroll() const noexcept { return rule_; }

  // Filled by the views while drawing; drawing reads the state as const.
  RenderCache& preview_cache() const noexcept { return preview_cache_; }
  RenderCache& rule_cache() const noexcept { return rule_cache_; }
  RenderCache& classifier_cache() const noexcept { return classifier_cache_; }

  // --- Text selection -------------------------------------------------------------------------
  // Dies with the takeover: the next interrogative starts without one.
  std::optional<PaneSelection>& pane_selection() noexcept { return pane_selection_; }
  const std::optional<PaneSelection>& pane_selection() const noexcept { return pane_selection_; }
  // The rows a pane showed in the last frame (whole, not only the visible ones): the mouse maps
  // into them and the copy reads them. The question view's are written by its drawing.
  std::span<const tui_text::WrappedRow> pane_rows(TakeoverPane pane) const;
  std::vector<tui_text::WrappedRow>& drawn_question_rows() const noexcept { return question_rows_.rows; }

  // --- The ask_user_question form -------------------------------------------------------------
  AskQuestionState& ask() noexcept { return ask_; }
  const AskQuestionState& ask() const noexcept { return ask_; }

  friend bool operator==(const InterrogativeTakeover&, const InterrogativeTakeover&) = default;

 private:
  core::InterrogativeId interrogative_id_;
  PromptInput lent_editor_;
  mutable PromptInput answer_;
  std::uint8_t monitor_selection_ = 0;
  bool plan_review_ = false;
  bool context_clear_disabled_ = false;
  std::uint8_t permission_choice_ = 0;
  bool monitor_row_focused_ = false;
  // Nothing is allowable before a frame has shown the command.
  bool command_visible_ = false;
  ScrollTriple preview_, classifier_, rule_;
  std::optional<std::size_t> plan_choice_;
  std::size_t clarification_index_ = 0;
  bool plan_refusal_editing_ = false;
  bool plan_collapsed_ = false;
  ScrollTriple plan_, goal_;
  ScrollTriple question_;
  // Nothing is approvable before a frame has shown the whole question.
  bool question_end_seen_ = false;
  AskQuestionState ask_;
  mutable RenderCache preview_cache_, rule_cache_, classifier_cache_, plan_cache_, goal_cache_, question_rows_;
  std::optional<PaneSelection> pane_selection_;
  struct DrawnRect {
    std::optional<::ow::tui::Rect> rect;
    friend bool operator==(const DrawnRect&, const DrawnRect&) { return true; }
  };
  mutable DrawnRect answer_rect_;
};

}  // namespace ow::cli::tui
