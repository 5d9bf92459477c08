#include "cli/tui/render_loop/terminal_event_handler.hpp"

#include "cli/tui/jobs_viewer/render.hpp"

#include <chrono>
#include <string>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "cli/tui/interrogative_handler/interrogative_handler.hpp"
#include "cli/tui/jobs_viewer/render.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/link/turn_actions.hpp"
#include "cli/tui/prompt_typeahead/parse/parse.hpp"
#include "cli/tui/link/jobs_viewer_requests.hpp"
#include "cli/tui/render_loop/clipboard_actions.hpp"
#include "cli/tui/render_loop/jobs_viewer_keys.hpp"
#include "cli/tui/render_loop/todo_viewer_keys.hpp"
#include "cli/tui/state/todo_viewer_state.hpp"
#include "cli/tui/render_loop/feedback_modal_keys.hpp"
#include "cli/tui/render_loop/floating_window_handler.hpp"
#include "cli/tui/link/feedback_link.hpp"
#include "cli/tui/render_loop/mouse_handler.hpp"
#include "cli/tui/slash_commands/slash_commands.hpp"
#include "cli/tui/slash_commands/slash_tasks.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "cli/tui/popups/rewind_confirmation.hpp"
#include "cli/tui/popups/rewind_picker.hpp"
#include "cli/tui/quit_preferences/quit_preferences.hpp"
#include "cli/tui/render_loop/prompt_typeahead_steps.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_types.hpp"
#include "config/tui.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kTerminalEventHandlerLogTarget = "ostrawind_cli::tui::terminal_event_handler";
using A = TerminalAction;
using ::ow::tui::InputKeyKind;

void flash(AppState& state, std::string text, FlashLevel level, rt::Instant now) {
  state.status_flash = Flash::lasting(std::move(text), level, now);
}

void arm_rewind_window(TerminalContext& c) {
  c.state.esc_rewind_deadline = c.now + Flash::kLifetime;
  flash(c.state, "Press Esc again to rewind to a prompt.", FlashLevel::info, c.now);
}

TerminalOutcome open_rewind_picker(TerminalContext& c) {
  std::optional<RewindPickerState> picker = rewind_picker::from_app_state(c.state);
  if (!picker) {
    arm_rewind_window(c);
    return {true};
  }
  c.state.esc_rewind_deadline.reset();
  close_sidebar_overlay(c.state);
  c.state.open_floating_window(FloatingWindow::RewindPicker);
  c.state.rewind_picker = std::move(*picker);
  return {true};
}

TerminalOutcome open_rewind_confirmation(AppState& s, RewindConfirmationState confirmation) {
  s.open_floating_window(FloatingWindow::RewindConfirmation);
  s.rewind_confirmation = std::move(confirmation);
  return {true};
}

// Enter hands the entry to the confirmation; Up and Down move; anything else closes.
TerminalOutcome rewind_picker_key(AppState& s, const ::ow::tui::KeyEvent& key) {
  if (!s.rewind_picker) {
    s.dismiss_floating_window();
    return {true};
  }
  RewindPickerKeyResult result = rewind_picker::handle_key(*s.rewind_picker, key);
  if (result.key == RewindPickerKey::handled) return {true};
  if (result.key == RewindPickerKey::selected && result.selection) {
    RewindSummary summary = rewind_picker::selected_summary(*s.rewind_picker);
    s.dismiss_floating_window();
    return open_rewind_confirmation(
        s, rewind_confirmation::for_picker_selection_with_summary(s, *result.selection, std::move(summary)));
  }
  s.dismiss_floating_window();
  return {true};
}

TerminalOutcome rewind_confirmation_key(TerminalContext& c, const ::ow::tui::KeyEvent& key) {
  AppState& s = c.state;
  if (!s.rewind_confirmation) {
    s.dismiss_floating_window();
    return {true};
  }
  switch (rewind_confirmation::handle_key(*s.rewind_confirmation, key)) {
    case rewind_confirmation::Outcome::confirm: {
      RewindConfirmationState confirmation = std::move(*s.rewind_confirmation);
      s.rewind_confirmation.reset();
      s.dismiss_floating_window();
      // The prompt's text is read now: the daemon's rewound event may cut its card before the
      // answer comes back.
      std::optional<std::string> label;
      if (std::holds_alternative<core::PromptId>(confirmation.target))
        label = rewind_target_text(s, TuiExternalEvent::RewindCompleted{std::nullopt, confirmation.target,
                                                                        std::unexpected(std::string())});
      spawn_rewind(c.tasks, confirmation.target, std::move(label), std::move(confirmation.reask_question));
      flash(s, "Rewinding session", FlashLevel::info, c.now);
      return {true};
    }
    case rewind_confirmation::Outcome::cancel:
      s.dismiss_floating_window();
      return {true};
    case rewind_confirmation::Outcome::handled:
      return {true};
    case rewind_confirmation::Outcome::not_handled:
      return {};
  }
  return {};
}


bool blank(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

// The takeover's steps; none for an action that is not one of them.
std::optional<TerminalOutcome> interrogative_action(TerminalContext& c, const TerminalAction& action) {
  AppState& s = c.state;
  const auto sent = [](ExternalEventOutcome o) { return TerminalOutcome{o.redraw}; };
  if (action.is<A::InterrogativeCancel>()) {
    return sent(submit_pending_interrogative(s, c.tasks, core::InterrogativeResponse{core::InterrogativeResponse::Cancel{}}, c.now));
  }
  if (action.is<A::InterrogativeYes>()) return sent(submit_pending_interrogative(s, c.tasks, pending_yes_response(s), c.now));
  if (action.is<A::InterrogativeNo>()) return sent(submit_pending_interrogative(s, c.tasks, pending_no_response(s), c.now));
  if (action.is<A::InterrogativeSubmit>()) {
    return sent(submit_pending_interrogative(s, c.tasks, pending_submit_response(s), c.now));
  }
  if (const auto* choose = action.get_if<A::ChooseOptionByNumber>()) {
    if (!select_interrogative_index_for_submit(s, choose->index)) return TerminalOutcome{};
    return sent(submit_pending_interrogative(s, c.tasks, pending_submit_response(s), c.now));
  }
  if (action.is<A::ApplyMonitorModeSwitch>()) return sent(apply_permission_monitor_switch(s, c.tasks, c.now));
  if (action.is<A::SelectPreviousOption>()) return TerminalOutcome{select_interrogative_option(s, false)};
  if (action.is<A::SelectNextOption>()) return TerminalOutcome{select_interrogative_option(s, true)};
  if (action.is<A::PreviousMonitorMode>()) return TerminalOutcome{cycle_interrogative_monitor_mode(s, false)};
  if (action.is<A::NextMonitorMode>()) return TerminalOutcome{cycle_interrogative_monitor_mode(s, true)};
  if (action.is<A::ScrollContextUp>()) return TerminalOutcome{page_interrogative_context(s, true)};
  if (action.is<A::ScrollContextDown>()) return TerminalOutcome{page_interrogative_context(s, false)};
  if (action.is<A::AdvanceOrSubmitQuestion>()) return sent(advance_or_submit_ask_user_question(s, c.tasks, c.now));
  if (action.is<A::PreviousQuestion>()) return TerminalOutcome{select_ask_question(s, false)};
  if (action.is<A::NextQuestion>()) return TerminalOutcome{select_ask_question(s, true)};
  if (action.is<A::ToggleOption>()) return TerminalOutcome{toggle_interrogative_selection(s)};
  if (action.is<A::ToggleCustomAnswerFocus>()) return TerminalOutcome{toggle_ask_custom_focus(s)};
  if (action.is<A::ClearCustomAnswer>()) return TerminalOutcome{clear_ask_custom_text(s)};
  if (action.is<A::LeaveCustomAnswer>()) return TerminalOutcome{exit_ask_custom_text(s)};
  if (action.is<A::ToggleInterrogativeContext>()) return TerminalOutcome{toggle_interrogative_context(s)};
  if (action.is<A::TogglePlanRefuseFocus>()) return TerminalOutcome{toggle_plan_refusal_focus(s)};
  if (action.is<A::ClearPlanRefuseText>()) return TerminalOutcome{clear_plan_refusal_text(s)};
  if (action.is<A::LeavePlanRefuseText>()) return TerminalOutcome{close_plan_refusal(s)};
  if (action.is<A::CopyInterrogativeContent>()) return copy_interrogative_content(c);
  return std::nullopt;
}

// `input_history_mode` 1 is the unified history (the default): every kind in one recall.
std::uint8_t history_filter(const AppState& state) {
  if (state.input_history_mode == 1) return 3;
  if (state.command_mode != CommandMode::Off) return 1;
  if (state.prompt_input.text().starts_with('/')) return 2;
  return 0;
}

bool history_step(AppState& state, bool down) {
  if (down && !state.prompt_history.navigation()) {
    if (state.queue_edit_recall) {
      auto [text, images] = std::move(*state.queue_edit_recall);
      state.queue_edit_recall.reset();
      state.prompt_input.replace_with(std::move(text));
      state.pasted_images = std::move(images);
      state.recompute_prompt_typeahead();
      return true;
    }
    if (state.prompt_input.move_cursor_to_end()) return true;
  }
  NavigationStep step = state.prompt_history.navigate(down, state.prompt_input.expanded_text(), history_filter(state),
                                                      state.command_mode);
  if (auto* entry = std::get_if<NavigationStep::Entry>(&step.step)) {
    state.command_mode = entry->kind != PromptHistoryKind::command ? CommandMode::Off
                         : entry->command_shared                   ? CommandMode::Shared
                                                                   : CommandMode::Local;
    state.prompt_input.replace_with(std::move(entry->text));
    state.suppress_completed_history_reference_typeahead();
    return true;
  }
  if (auto* draft = std::get_if<NavigationStep::RestoredDraft>(&step.step)) {
    state.command_mode = draft->command_mode;
    state.prompt_input.replace_with(std::move(draft->text));
    state.suppress_completed_history_reference_typeahead();
    return true;
  }
  return false;
}

TerminalOutcome paste(TerminalContext& c, std::string text) {
  AppState& s = c.state;
  if (s.floating_window == FloatingWindow::Feedback && s.feedback_modal) return paste_into_feedback_modal(c, text);
  if (s.interrogative_takeover) {
    if (handle_interrogative_paste(s, text, c.config.paste.collapse_threshold)) return {true};
    OW_LOG_DEBUG(kTerminalEventHandlerLogTarget, "dropping paste outside free-text interrogative input", {"bytes", text.size()});
    return {};
  }
  if (s.history_search) return {s.history_search->paste_text(text)};
  if (s.navigation_active) {
    OW_LOG_DEBUG(kTerminalEventHandlerLogTarget, "dropping paste outside active prompt input", {"bytes", text.size()});
    return {};
  }
  if (!s.edit_prompt_input(text, c.config.paste.collapse_threshold)) return {};
  s.prompt_history.reset_navigation();
  s.recompute_prompt_typeahead();
  return {true};
}

// The popup's answer to a key. An accepted entry replaces the prompt, in the shell mode it was
// entered in; accepting and cancelling both give the parked draft back where it still fits.
TerminalOutcome history_search_input(AppState& s, const history_search_popup::HistorySearchInput& input) {
  using O = history_search_popup::HistorySearchOutcome;
  if (!s.history_search) return {};
  O outcome = s.history_search->handle_input(input);
  if (auto* accepted = std::get_if<O::Accepted>(&outcome.v)) {
    using Shell = history_search_popup::HistoryShellMode;
    s.command_mode = !accepted->shell_mode                  ? CommandMode::Off
                     : *accepted->shell_mode == Shell::visible ? CommandMode::Shared
                                                              : CommandMode::Local;
    s.prompt_input.replace_with(std::move(accepted->text));
    s.suppress_completed_history_reference_typeahead();
    s.prompt_history.reset_navigation();
    s.close_history_search();
    return {true};
  }
  if (outcome.is<O::Cancelled>()) {
    s.close_history_search();
    return {true};
  }
  return {outcome.is<O::Changed>()};
}

// The quit dialog takes every key. A quit ends the session through the exit request, so it
// asks for no redraw.
TerminalOutcome quit_confirmation_key(AppState& s, const ::ow::tui::KeyEvent& key) {
  if (!s.quit_confirmation_choice) {
    s.floating_window = FloatingWindow::None;
    return {true};
  }
  const std::uint8_t outcome = quit_confirmation::handle_key(*s.quit_confirmation_choice, key);
  if (outcome == 3) return {true};
  if (outcome == 4) return {};
  s.floating_window = FloatingWindow::None;
  s.quit_confirmation_choice.reset();
  if (outcome == 2) return {true};
  if (outcome == 1) {
    if (auto saved = quit_preferences::disable_confirm_quit(); !saved) {
      OW_LOG_WARN(kTerminalEventHandlerLogTarget, "failed to persist quit confirmation preference: " + saved.error());
    }
    s.confirm_quit = false;
  }
  s.pending_exit = ExitRequest::terminate;
  return {};
}

// The card list navigation walks, derived with the display settings.
std::vector<CardKey> navigation_keys(const TerminalContext& c) {
  return navigation_card_keys(ConversationView::from_app_state(c.state), derive_options_of(c.config));
}

// A click on a sidebar job opens the jobs viewer on it, looking it up when it is not known.
TerminalOutcome open_sidebar_job(TerminalContext& c, const std::string& handle) {
  AppState& s = c.state;
  if (!handle.empty()) {
    jobs_viewer::open_jobs_mk2_for_handle(s, handle, c.tasks);
    return {true};
  }
  if (jobs_viewer::select_initial_jobs_mk2_target(s)) {
    s.jobs_viewer.selection_changed = true;
    return {true};
  }
  flash(s, "No async jobs to view", FlashLevel::info, c.now);
  return {true};
}

// A drag that started on a card of a sub-agent's conversation in the jobs viewer selects text
// of that conversation: the selection works on the pane's own wrapped bodies.
std::optional<TerminalOutcome> drag_in_subagent_pane(TerminalContext& c, const MouseActionInput& m) {
  AppState& s = c.state;
  if (m.kind != MouseKind::LeftDrag || s.floating_window != FloatingWindow::JobsViewer ||
      s.pointer.press_target.kind != HitTargetKind::Card) {
    return std::nullopt;
  }
  const std::optional<std::string> handle = jobs_viewer::selected_subagent_handle(s);
  if (!handle) return TerminalOutcome{};
  MouseActionOutcome outcome;
  {
    jobs_viewer::SubagentViewportScope scope(s, s.subagent_views.at(*handle));
    outcome = handle_mouse_action(s, m, c.now, c.config.keyboard);
  }
  if (s.text_selection) s.jobs_viewer.selection_subagent = *handle;
  return TerminalOutcome{outcome.redraw};
}

// The first copy the mouse asked for wins; without one the mouse's own outcome stands.
TerminalOutcome serve_mouse_copies(TerminalContext& c, MouseActionOutcome mouse) {
  if (mouse.open_job) return open_sidebar_job(c, *mouse.open_job);
  if (mouse.copy_selection) {
    const TerminalOutcome copied = copy_current_selection(c, false);
    return {copied.redraw || mouse.redraw};
  }
  if (mouse.copy_session_id) return copy_session_id(c);
  if (mouse.copy_flag_path) return copy_path(c, *mouse.copy_flag_path);
  if (mouse.copy_link) return copy_link_destination(c, *mouse.copy_link);
  if (mouse.copy_job_url) return copy_job_url(c, *mouse.copy_job_url);
  if (mouse.copy_card) {
    const TerminalOutcome copied = copy_card_target(c, *mouse.copy_card);
    return {copied.redraw || mouse.redraw};
  }
  if (mouse.prompt_copy == 0) return copy_prompt_selection(c);
  if (mouse.prompt_copy == 1) return copy_prompt_full(c);
  return {mouse.redraw};
}

// A click on the selected row accepts it, and a slash line it completes runs at once.
TerminalOutcome typeahead_mouse(TerminalContext& c, const A::TypeaheadMouse& a) {
  AppState& s = c.state;
  if (a.action != TypeaheadMouseAction::ClickSelected) return {handle_prompt_typeahead_mouse(s, a.kind, a.action, a.index)};
  const bool on_selected = s.prompt_typeahead == a.kind && s.typeahead_picker_state &&
                           a.index < s.typeahead_picker_state->candidates().size() &&
                           s.typeahead_picker_state->selected_candidate_index() == std::optional<std::size_t>(a.index);
  if (!on_selected) return {};
  const bool accepted = accept_active_prompt_typeahead(s);
  if (accepted && prompt_typeahead::parse::parse_slash_submit(s.prompt_input.text())) return submit_prompt(c);
  return {accepted};
}

TerminalOutcome per_action(TerminalContext& c, TerminalAction action) {
  AppState& s = c.state;
  if (auto taken = interrogative_action(c, action)) return *taken;
  return std::visit(
      [&](auto&& a) -> TerminalOutcome {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::DetachConfirmationFlash>) {
          flash(s, "press " + a.label + " again to detach this TUI", FlashLevel::warning, c.now);
          return {true};
        } else if constexpr (std::is_same_v<T, A::QuitChordFlash>) {
          s.end_session_confirm_deadline = c.now + Flash::kLifetime;
          if (a.cancel_turn) {
            cancel_turn(s, c.tasks, c.now);
            flash(s, "Assistant turn stopped. Press " + a.label + " again to quit.", FlashLevel::warning, c.now);
          } else {
            flash(s, "Press " + a.label + " again to quit.", FlashLevel::warning, c.now);
          }
          return {true};
        } else if constexpr (std::is_same_v<T, A::Paste>) {
          return paste(c, std::move(a.text));
        } else if constexpr (std::is_same_v<T, A::SubmitPrompt>) {
          return submit_prompt(c);
        } else if constexpr (std::is_same_v<T, A::SubmitShellCommand>) {
          return submit_shell_command(c);
        } else if constexpr (std::is_same_v<T, A::EnterCommandMode>) {
          s.command_mode = CommandMode::Local;
          return {true};
        } else if constexpr (std::is_same_v<T, A::CycleCommandMode>) {
          s.command_mode = s.command_mode == CommandMode::Local ? CommandMode::Shared : CommandMode::Local;
          return {true};
        } else if constexpr (std::is_same_v<T, A::ExitCommandMode>) {
          s.command_mode = CommandMode::Off;
          s.prompt_input.clear();
          return {true};
        } else if constexpr (std::is_same_v<T, A::DequeueNewestTurnInput>) {
          dequeue_newest_turn_input(s, c.tasks);
          return {true};
        } else if constexpr (std::is_same_v<T, A::ConfirmPlanHandoffCancel>) {
          confirm_plan_handoff_cancel(s, c.now);
          return {true};
        } else if constexpr (std::is_same_v<T, A::CancelTurn>) {
          s.esc_rewind_deadline.reset();
          s.compaction_cancel_deadline.reset();
          cancel_turn(s, c.tasks, c.now);
          return {true};
        } else if constexpr (std::is_same_v<T, A::SendToBackground>) {
          send_to_background(s, c.tasks, c.now);
          return {true};
        } else if constexpr (std::is_same_v<T, A::TextInput>) {
          const bool closed = close_sidebar_overlay(s);
          if (s.interrogative_takeover) return {handle_interrogative_input(s, a.input) || closed};
          const bool consumed = handle_prompt_input(s, a.input);
          if (consumed && !s.prompt_history.navigation()) s.recompute_prompt_typeahead();
          return {consumed || closed};
        } else if constexpr (std::is_same_v<T, A::ExitNavigationAndType>) {
          s.exit_navigation();
          if (handle_prompt_input(s, a.input)) s.recompute_prompt_typeahead();
          return {true};
        } else if constexpr (std::is_same_v<T, A::ExitNavigation>) {
          return {s.exit_navigation()};
        } else if constexpr (std::is_same_v<T, A::EnterNavigation>) {
          const bool closed = close_sidebar_overlay(s);
          const std::vector<CardKey> keys = navigation_keys(c);
          return {s.enter_navigation(keys) || closed};
        } else if constexpr (std::is_same_v<T, A::NavigateCards>) {
          const std::vector<CardKey> keys = navigation_keys(c);
          return {s.navigate_cards(a.direction, keys)};
        } else if constexpr (std::is_same_v<T, A::InsertPromptPrefix>) {
          s.prompt_input.insert_str(a.kind == TypeaheadKind::SlashCommand ? "/" : "@");
          s.prompt_history.reset_navigation();
          s.recompute_prompt_typeahead();
          return {true};
        } else if constexpr (std::is_same_v<T, A::TypeaheadKey>) {
          return {handle_prompt_typeahead_key(s, c.config, a.kind, a.key)};
        } else if constexpr (std::is_same_v<T, A::TypeaheadStep>) {
          return {handle_prompt_typeahead_select_next(s, a.kind)};
        } else if constexpr (std::is_same_v<T, A::AcceptTypeaheadAndSubmit>) {
          if (!accept_active_prompt_typeahead(s)) return {};
          return submit_prompt(c);
        } else if constexpr (std::is_same_v<T, A::TypeaheadMouse>) {
          return typeahead_mouse(c, a);
        } else if constexpr (std::is_same_v<T, A::OpenFacetTypeahead>) {
          s.sidebar_overlay_open = false;
          s.open_facet_argument_typeahead();
          return {true};
        } else if constexpr (std::is_same_v<T, A::OpenPermissionTypeahead>) {
          const bool closed = close_sidebar_overlay(s);
          return {open_or_cycle_slash_argument_typeahead(s, TypeaheadKind::Permissions, c.now, c.config.keyboard).redraw || closed};
        } else if constexpr (std::is_same_v<T, A::RemovePastedImages>) {
          const std::size_t n = s.pasted_images.size();
          if (n == 0) return {};
          s.pasted_images.clear();
          flash(s, "Removed " + std::to_string(n) + " pasted image" + (n == 1 ? "" : "s"), FlashLevel::info, c.now);
          return {true};
        } else if constexpr (std::is_same_v<T, A::PasteImage>) {
          if (s.prompt_busy || s.local_shell_pending || s.local_shell_pending_alt) {
            if (s.plan_handoff_confirm_deadline) {
              defer_plan_handoff_continuation_input(s, c.now);
            } else {
              flash(s, "Cannot paste an image while a turn or shell command is running", FlashLevel::warning, c.now);
            }
            return {true};
          }
          spawn_clipboard_image_capture(c.tasks.sender, c.tasks.runtime, c.refresh,
                                        clipboard_image::CaptureMode::PromptImage, s.prompt_input.revision());
          return {};
        } else if constexpr (std::is_same_v<T, A::ScrollConversationTop>) {
          const std::uint32_t before = std::exchange(s.viewport.conversation_scroll_offset, s.viewport.conversation_max_scroll);
          mark_scrolled(s, before);
          return {};
        } else if constexpr (std::is_same_v<T, A::ScrollConversationBottom>) {
          const std::uint32_t before = std::exchange(s.viewport.conversation_scroll_offset, 0);
          s.viewport.new_messages_below = false;
          mark_scrolled(s, before);
          return {};
        } else if constexpr (std::is_same_v<T, A::ScrollConversationUp>) {
          scroll_conversation_up(s, s.viewport.viewport_rows);
          return {};
        } else if constexpr (std::is_same_v<T, A::ScrollConversationDown>) {
          scroll_conversation_down(s, s.viewport.viewport_rows);
          return {};
        } else if constexpr (std::is_same_v<T, A::ToggleSidebar>) {
          toggle_sidebar_visibility(s);
          return {true};
        } else if constexpr (std::is_same_v<T, A::ToggleSidebarPane>) {
          show_sidebar_pane(s, a.pane);
          return {true};
        } else if constexpr (std::is_same_v<T, A::MouseAction>) {
          if (auto dragged = drag_in_subagent_pane(c, a.mouse)) return *dragged;
          return serve_mouse_copies(c, handle_mouse_action(s, a.mouse, c.now, c.config.keyboard));
        } else if constexpr (std::is_same_v<T, A::CancelCompaction>) {
          return {cancel_pending_compaction(s, c.tasks, c.now)};
        } else if constexpr (std::is_same_v<T, A::OpenFloatingWindow>) {
          close_sidebar_overlay(s);
          s.open_floating_window(a.kind);
          return {true};
        } else if constexpr (std::is_same_v<T, A::OpenQuitConfirmation>) {
          s.end_session_confirm_deadline.reset();
          s.open_floating_window(FloatingWindow::QuitConfirmation);
          s.quit_confirmation_choice = a.choice;
          return {true};
        } else if constexpr (std::is_same_v<T, A::FloatingWindowKey>) {
          if (a.kind == FloatingWindow::QuitConfirmation) return quit_confirmation_key(s, a.key);
          if (a.kind == FloatingWindow::ErrorDialog) {
            if (!error_dialog::handle_key(a.key)) return {};
            s.floating_window = FloatingWindow::None;
            s.error_dialog.reset();
            return {true};
          }
          if (a.kind == FloatingWindow::TodoViewer) return handle_todo_viewer_key(c, a.key);
          if (a.kind == FloatingWindow::JobsViewer) return handle_jobs_viewer_key(c, a.key);
          if (a.kind == FloatingWindow::HelpOverlay) return {handle_help_key(s, a.key, c.config.keyboard)};
          if (a.kind == FloatingWindow::LicenseViewer) return {handle_license_viewer_key(s, a.key, c.config.keyboard)};
          if (a.kind == FloatingWindow::RewindPicker) return rewind_picker_key(s, a.key);
          if (a.kind == FloatingWindow::RewindConfirmation) return rewind_confirmation_key(c, a.key);
          if (a.kind == FloatingWindow::Feedback) return handle_feedback_modal_key(c, a.key);
          // The input-debug view shows the keys it is given (the loop records each one); only
          // Esc, as its hint says, closes it.
          if (a.kind == FloatingWindow::InputDebug && a.key.code.kind() != ::ow::tui::KeyCodeKind::Esc) return {true};
          // The other windows have no key handler yet: a key dismisses them.
          s.dismiss_floating_window();
          return {true};
        } else if constexpr (std::is_same_v<T, A::FloatingWindowMouse>) {
          if (a.kind != s.floating_window) return {};
          if (a.kind == FloatingWindow::TodoViewer) return handle_todo_viewer_mouse(c, a.mouse);
          if (a.kind == FloatingWindow::JobsViewer) return handle_jobs_viewer_mouse(c, a.mouse);
          if (a.kind == FloatingWindow::LicenseViewer) return {handle_license_viewer_mouse(s, a.mouse)};
          if (a.kind == FloatingWindow::Feedback) return handle_feedback_modal_mouse(c, a.mouse);
          return {};
        } else if constexpr (std::is_same_v<T, A::DismissFloatingWindow>) {
          s.dismiss_floating_window();
          return {true};
        } else if constexpr (std::is_same_v<T, A::CopyPrompt>) {
          return copy_prompt_full(c);
        } else if constexpr (std::is_same_v<T, A::CutPrompt>) {
          return cut_prompt_full(c);
        } else if constexpr (std::is_same_v<T, A::LocalPaste>) {
          return local_paste(c);
        } else if constexpr (std::is_same_v<T, A::CopySelection>) {
          return copy_current_selection(c, true);
        } else if constexpr (std::is_same_v<T, A::CopyFocusedCard>) {
          return copy_focused_card_backing(c);
        } else if constexpr (std::is_same_v<T, A::OpenHistorySearch>) {
          s.open_history_search();
          return {true};
        } else if constexpr (std::is_same_v<T, A::HistorySearchInput>) {
          return history_search_input(s, a.input);
        } else if constexpr (std::is_same_v<T, A::RewindEscFlash>) {
          arm_rewind_window(c);
          return {true};
        } else if constexpr (std::is_same_v<T, A::OpenRewindPicker>) {
          return open_rewind_picker(c);
        } else if constexpr (std::is_same_v<T, A::OpenRewindConfirmation>) {
          std::optional<RewindConfirmationState> confirmation = rewind_confirmation::for_selected_card(s);
          if (!confirmation) return {};
          return open_rewind_confirmation(s, std::move(*confirmation));
        } else if constexpr (std::is_same_v<T, A::OpenHelp>) {
          close_sidebar_overlay(s);
          s.open_help_overlay();
          return {true};
        } else if constexpr (std::is_same_v<T, A::OpenFeedback>) {
          open_feedback_with_metadata_fetch(s, c.tasks);
          return {true};
        } else if constexpr (std::is_same_v<T, A::CompactionCancelFlash>) {
          s.compaction_cancel_deadline = c.now + Flash::kLifetime;
          flash(s, "Press Esc again to cancel compaction.", FlashLevel::warning, c.now);
          return {true};
        } else {
          // The rest belongs to handlers not in this build; the steps after still run.
          return {};
        }
      },
      std::move(action.v));
}

}  // namespace

bool handle_prompt_input(AppState& state, const ::ow::tui::Input& input) {
  const bool plain = !input.ctrl && !input.alt && !input.shift;
  const bool vertical = plain && (input.key.kind() == InputKeyKind::Up || input.key.kind() == InputKeyKind::Down);
  const std::uint8_t result = state.edit_prompt_input(input);
  if (result == 0) {
    state.prompt_history.reset_navigation();
    state.queue_edit_recall.reset();
    return true;
  }
  if (result == 1) return true;
  if (!vertical || result != 3) return false;
  return history_step(state, input.key.kind() == InputKeyKind::Down);
}

TerminalOutcome submit_prompt(TerminalContext& c) {
  AppState& s = c.state;
  const bool dismissed = s.dismiss_prompt_typeahead();
  {
    const std::string line = s.prompt_input.text();
    if (auto slash = prompt_typeahead::parse::parse_slash_submit(line)) {
      StateRefreshTaskSlot detached;  // the loop's slot when it has one; else the task runs detached
      slash_commands::SlashContext sc{s, c.tasks, c.refresh, c.state_refresh_task ? *c.state_refresh_task : detached,
                                      c.now};
      return {slash_commands::handle_slash_submit(sc, std::move(*slash), line).redraw};
    }
    if (auto message = prompt_typeahead::parse::slash_command_rejection_message(line)) {
      flash(s, std::move(*message), FlashLevel::warning, c.now);
      return {true};
    }
  }
  s.parked_prompt_draft.reset();
  std::string text = s.prompt_input.expanded_text();
  s.prompt_history.reset_navigation();
  if (blank(text) && s.pasted_images.empty()) return {dismissed};
  if (s.prompt_busy && s.plan_handoff_confirm_deadline) {
    defer_plan_handoff_continuation_input(s, c.now);
    return {true};
  }
  s.prompt_busy = true;
  s.prompt_in_flight = text;
  // The sent prompt leaves the composer now, not when the daemon answers: on a slow link the
  // turn's stream can come well before that answer, and what is typed meanwhile (a /quit) is
  // the user's next line, neither appended to the sent text nor wiped by the answer. A refusal
  // puts the prompt back (the later draft behind Down).
  s.sent_prompt_draft = std::move(s.prompt_input);
  s.prompt_input = PromptInput{};
  spawn_prompt_submission(c.tasks, std::move(text), s.pasted_images);
  return {true};
}

TerminalOutcome submit_shell_command(TerminalContext& c) {
  AppState& s = c.state;
  std::string command = s.prompt_input.text();
  if (blank(command)) {
    s.status_flash = Flash{"Command is empty", c.now + std::chrono::seconds(2), FlashLevel::warning};
    return {true};
  }
  const bool visible = s.command_mode == CommandMode::Shared;
  if (auto entry = s.prompt_history.append_with_kind(PromptHistoryKind::command, command, visible)) {
    stage_prompt_history_write(c.tasks.runtime, PromptHistoryWrite::of(std::move(*entry)), c.refresh,
                               c.tasks.sender);
  }
  s.command_mode = CommandMode::Off;
  // Until the answer comes the session counts as busy: the status line shows it working.
  (visible ? s.local_shell_pending_alt : s.local_shell_pending) = true;
  s.prompt_input.clear();
  slash_commands::spawn_local_shell(c.tasks, std::move(command), visible);
  return {true};
}

namespace {


// The theme picker closed. A choice (a line run after the accept) waits for its load; any
// other way out puts back the theme from before the previews. Either way no preview still on
// its way is shown.
bool theme_picker_closed(TerminalContext& c, bool choosing) {
  AppState& s = c.state;
  s.pending_theme_preview.reset();
  if (c.refresh.theme_preview_in_flight || c.refresh.theme_preview_pending) abort_theme_preview(c.refresh);
  ++s.theme_preview_generation;
  return !choosing && s.restore_theme_before_preview();
}

}  // namespace

TerminalOutcome handle_terminal_event(TerminalContext& context, TerminalAction action) {
  // The status notice of the attach (a theme warning) lasts until the first action.
  const bool notice = context.state.theme_notice.has_value();
  context.state.theme_notice.reset();
  const std::uint64_t theme_loads_before = context.refresh.theme_apply_loads;
  const bool theme_picker_open = context.state.prompt_typeahead == TypeaheadKind::Theme;
  TerminalOutcome outcome = per_action(context, std::move(action));
  // A selection that changed asks for its detail at once, not only on the next tick.
  AppState& s = context.state;
  if (s.floating_window == FloatingWindow::JobsViewer && s.jobs_viewer.selection_changed &&
      s.jobs_viewer.selected_handle && jobs_viewer::find_job(s, *s.jobs_viewer.selected_handle)) {
    jobs_viewer::request_selected_job_detail(s, context.tasks);
  }
  spawn_typeahead_follow_ups(context.tasks, context.refresh, context.state);
  if (theme_picker_open && s.prompt_typeahead != TypeaheadKind::Theme) {
    outcome.redraw = theme_picker_closed(context, context.refresh.theme_apply_loads != theme_loads_before || s.resubmit_after_accept) || outcome.redraw;
  } else {
    spawn_theme_preview_follow_up(context.tasks.runtime, context.tasks.sender, context.refresh, s);
  }
  if (s.resubmit_after_accept) {
    s.resubmit_after_accept = false;
    if (prompt_typeahead::parse::parse_slash_submit(s.prompt_input.text())) {
      const TerminalOutcome submitted = submit_prompt(context);
      return {submitted.redraw || outcome.redraw || notice};
    }
  }
  outcome.redraw = outcome.redraw || notice;
  return outcome;
}

}  // namespace ow::cli::tui
