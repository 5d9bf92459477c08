#include "cli/tui/render_loop/event_handler.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/interrogative_takeover/permission_choices.hpp"
#include "cli/tui/prompt_typeahead/parse/parse.hpp"
#include "cli/tui/prompt_typeahead/active/span.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/typeahead_candidates.hpp"
#include "config/tui.hpp"

namespace ow::cli::tui {

namespace {

namespace ch = command_help;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyEvent;
using ::ow::tui::KeyEventKind;
using ::ow::tui::KeyModifiers;
using A = TerminalAction;

constexpr std::uint8_t kChordBits = KeyModifiers::kShift | KeyModifiers::kCtrl | KeyModifiers::kAlt;

bool is_viewer(FloatingWindow w) {
  return w == FloatingWindow::TodoViewer || w == FloatingWindow::JobsViewer || w == FloatingWindow::InputDebug || w == FloatingWindow::RewindPicker || w == FloatingWindow::LicenseViewer ||
         w == FloatingWindow::PluginsViewer;
}
bool is_modal(FloatingWindow w) {
  return w == FloatingWindow::HelpOverlay || w == FloatingWindow::RewindConfirmation || w == FloatingWindow::ErrorDialog || w == FloatingWindow::Feedback;
}
bool open_at(const std::optional<rt::Instant>& deadline, rt::Instant now) { return deadline && *deadline > now; }
bool is_char(const KeyEvent& k, char32_t c) {
  return k.code.kind() == KeyCodeKind::Char && k.code.character() == c;
}

struct Ctx {
  const AppState& s;
  const config::TuiConfig& c;
  rt::Instant now;
  bool matches(std::string_view id, const KeyEvent& k) const {
    return ch::key_event_matches_command(id, k, c.keyboard);
  }
  bool turn_in_flight() const { return s.current_prompt_id.has_value(); }
  bool interrogative_shown() const { return s.interrogative_takeover.has_value(); }
  bool shell_running() const { return s.local_shell_pending || s.local_shell_pending_alt; }
  bool may_cancel_turn() const {
    return turn_in_flight() && !s.cancel_pending && !interrogative_shown() && !s.plan_handoff_confirm_deadline;
  }
  bool anything_runs() const {
    return turn_in_flight() || shell_running() || s.cancel_pending || s.current_turn.has_value() ||
           s.live_work_count.value_or(0) != 0 || s.running_compactions != 0;
  }
};

A text_input(const KeyEvent& k) { return A{A::TextInput{::ow::tui::Input::from(k)}}; }

A key_with(KeyCodeKind code, std::uint8_t modifiers) {
  KeyEvent k;
  k.code = code;
  k.modifiers = modifiers;
  return text_input(k);
}

std::optional<A> repeat_rule(const Ctx& x, const KeyEvent& k) {
  if (k.kind == KeyEventKind::Release) return A{A::Ignore{}};
  if (k.kind != KeyEventKind::Repeat) return std::nullopt;
  if (k.code.kind() == KeyCodeKind::Enter || k.code.kind() == KeyCodeKind::Esc) return A{A::Ignore{}};
  if (x.matches("end-session", k)) {
    if (x.s.floating_window == FloatingWindow::None && x.may_cancel_turn()) return A{A::CancelTurn{}};
    return A{A::Ignore{}};
  }
  for (std::string_view id : {"detach-session", "paste-image", "pasted-image-remove", "submit-prompt"}) {
    if (x.matches(id, k)) return A{A::Ignore{}};
  }
  return std::nullopt;
}

std::optional<A> session_chords(const Ctx& x, const KeyEvent& k) {
  if (x.matches("end-session", k)) {
    if (open_at(x.s.end_session_confirm_deadline, x.now)) {
      return x.s.confirm_quit ? A{A::OpenQuitConfirmation{2}} : A{A::Quit{}};
    }
    return A{A::QuitChordFlash{ch::first_key_label_for_command("end-session", x.c.keyboard, "Ctrl+C"),
                               x.may_cancel_turn()}};
  }
  if (x.matches("detach-session", k)) {
    const auto& flash = x.s.status_flash;
    if (flash && flash->text.ends_with(" again to detach this TUI") && flash->expires_at > x.now) return A{A::Detach{}};
    return A{A::DetachConfirmationFlash{ch::first_key_label_for_command("detach-session", x.c.keyboard, "Ctrl+D")}};
  }
  if (x.s.floating_window == FloatingWindow::Feedback && x.matches("feedback-open", k)) return A{A::Ignore{}};
  return std::nullopt;
}

bool submit_chord(const Ctx& x, const KeyEvent& k) {
  return x.matches("interrogative-submit", k) && (k.modifiers & (KeyModifiers::kShift | KeyModifiers::kAlt)) == 0;
}

bool exactly_ctrl_char(const KeyEvent& k, char32_t c) {
  return is_char(k, c) && (k.modifiers & kChordBits) == KeyModifiers::kCtrl;
}

A permission_keys(const Ctx& x, const KeyEvent& k) {
  const InterrogativeTakeover& t = *x.s.interrogative_takeover;
  const KeyCodeKind code = k.code.kind();
  if (code == KeyCodeKind::Up) return A{A::SelectPreviousOption{}};
  if (code == KeyCodeKind::Down) return A{A::SelectNextOption{}};
  if (t.monitor_row_focused()) {
    if (x.matches("interrogative-monitor-mode-previous", k)) return A{A::PreviousMonitorMode{}};
    if (x.matches("interrogative-monitor-mode-next", k)) return A{A::NextMonitorMode{}};
  }
  if (code == KeyCodeKind::PageUp) return A{A::ScrollContextUp{}};
  if (code == KeyCodeKind::PageDown) return A{A::ScrollContextDown{}};
  if (code == KeyCodeKind::Char) {
    if (auto index = choice_index_within(k.code.character(), 5)) {
      if (is_permission_choice_offered(candidate_rule(*x.s.pending_interrogative), static_cast<std::uint8_t>(*index))) {
        return A{A::ChooseOptionByNumber{*index}};
      }
    }
  }
  if (submit_chord(x, k)) return t.monitor_row_focused() ? A{A::ApplyMonitorModeSwitch{}} : A{A::InterrogativeSubmit{}};
  return code == KeyCodeKind::Char ? A{A::NoAction{}} : A{A::Ignore{}};
}

bool input_locked(const Ctx& x) {
  return x.s.pending_interrogative && x.s.interrogative_response_pending == x.s.pending_interrogative->id;
}

A text_or_locked(const Ctx& x, const KeyEvent& k) { return input_locked(x) ? A{A::Ignore{}} : text_input(k); }

// The question form's editor holds text that Esc or the end-session chord clears first.
bool custom_answer_has_text(const Ctx& x) {
  if (!x.s.pending_interrogative || !ask_questions(*x.s.pending_interrogative)) return false;
  const AskQuestionState& ask = x.s.interrogative_takeover->ask();
  const PromptInput* text = ask.custom_text(ask.current());
  return ask.custom_focused() && !ask.reviewing() && text != nullptr &&
         !base::trim_unicode_whitespace(text->expanded_text()).empty();
}

bool plan_refusal_has_text(const Ctx& x) {
  return x.s.pending_interrogative && x.s.pending_interrogative->type == core::InterrogativeType::plan_handoff &&
         !ask_questions(*x.s.pending_interrogative) && x.s.interrogative_takeover->plan_refusal_has_text();
}

bool next_chord(const Ctx& x, const KeyEvent& k) {
  return x.matches("interrogative-next", k) && (k.modifiers & (KeyModifiers::kShift | KeyModifiers::kAlt)) == 0;
}

A question_keys(const Ctx& x, const KeyEvent& k, const std::vector<core::AskUserQuestion>& questions) {
  const AskQuestionState& ask = x.s.interrogative_takeover->ask();
  const KeyCodeKind code = k.code.kind();
  if (!ask.custom_focused()) {
    switch (code) {
      case KeyCodeKind::Left: return A{A::PreviousQuestion{}};
      case KeyCodeKind::Right: return A{A::NextQuestion{}};
      case KeyCodeKind::Up: return A{A::SelectPreviousOption{}};
      case KeyCodeKind::Down: return A{A::SelectNextOption{}};
      case KeyCodeKind::PageUp: return A{A::ScrollContextUp{}};
      case KeyCodeKind::PageDown: return A{A::ScrollContextDown{}};
      default: break;
    }
    if (x.matches("interrogative-toggle", k)) return A{A::ToggleOption{}};
    if (x.matches("interrogative-edit-custom", k)) return A{A::ToggleCustomAnswerFocus{}};
    if (next_chord(x, k)) return A{A::AdvanceOrSubmitQuestion{}};
    return text_or_locked(x, k);
  }
  if (x.matches("interrogative-previous-question-when-focused", k)) return A{A::PreviousQuestion{}};
  if (x.matches("interrogative-next-question-when-focused", k)) return A{A::NextQuestion{}};
  if (code == KeyCodeKind::Tab) return A{A::ToggleCustomAnswerFocus{}};
  if (code == KeyCodeKind::Up && (k.modifiers & KeyModifiers::kCtrl)) {
    const bool options = ask.current() < questions.size() && question_has_custom_row(questions[ask.current()]);
    return options ? A{A::LeaveCustomAnswer{}} : A{A::NoAction{}};
  }
  if (submit_chord(x, k)) return A{A::AdvanceOrSubmitQuestion{}};
  return text_or_locked(x, k);
}

// A digit 1-9 without modifiers naming one of `count` rows; none otherwise.
std::optional<std::uint64_t> numbered_row(const KeyEvent& k, std::size_t count) {
  if (k.code.kind() != KeyCodeKind::Char || (k.modifiers & kChordBits) != 0) return std::nullopt;
  const auto index = choice_index_within(k.code.character(), 9);
  if (!index || *index >= count) return std::nullopt;
  return index;
}

// Up and Left select the previous row, Down and Right the next.
std::optional<A> row_step(const KeyEvent& k) {
  switch (k.code.kind()) {
    case KeyCodeKind::Up:
    case KeyCodeKind::Left: return A{A::SelectPreviousOption{}};
    case KeyCodeKind::Down:
    case KeyCodeKind::Right: return A{A::SelectNextOption{}};
    default: return std::nullopt;
  }
}

A plan_keys(const Ctx& x, const KeyEvent& k) {
  const InterrogativeTakeover& t = *x.s.interrogative_takeover;
  const KeyCodeKind code = k.code.kind();
  if (x.matches("interrogative-copy", k)) return A{A::CopyInterrogativeContent{}};
  if (x.matches("toggle-sidebar", k)) return A{A::ToggleInterrogativeContext{}};
  if (code == KeyCodeKind::Tab && (k.modifiers & kChordBits) == 0) return A{A::TogglePlanRefuseFocus{}};
  if (code == KeyCodeKind::PageUp) return A{A::ScrollContextUp{}};
  if (code == KeyCodeKind::PageDown) return A{A::ScrollContextDown{}};
  if (submit_chord(x, k)) return A{A::InterrogativeSubmit{}};
  if (t.plan_refusal_editing()) {
    if (code == KeyCodeKind::Up && (k.modifiers & KeyModifiers::kCtrl)) return A{A::LeavePlanRefuseText{}};
    return text_or_locked(x, k);
  }
  if (auto step = row_step(k)) return *step;
  if (auto index = numbered_row(k, t.plan_choices().size())) return A{A::ChooseOptionByNumber{*index}};
  return code == KeyCodeKind::Char ? A{A::NoAction{}} : A{A::Ignore{}};
}

A clarification_keys(const Ctx& x, const KeyEvent& k) {
  const auto* e = interrogative_event(*x.s.pending_interrogative);
  const std::size_t count = e && e->clarification_options ? e->clarification_options->size() : 0;
  if (submit_chord(x, k)) return A{A::InterrogativeSubmit{}};
  // Without options the page keys scroll a long question and every other key types the answer.
  if (count == 0 && x.matches("interrogative-scroll-up", k)) return A{A::ScrollContextUp{}};
  if (count == 0 && x.matches("interrogative-scroll-down", k)) return A{A::ScrollContextDown{}};
  if (count == 0) return text_or_locked(x, k);
  if (auto step = row_step(k)) return *step;
  if (auto index = numbered_row(k, count)) return A{A::ChooseOptionByNumber{*index}};
  return k.code.kind() == KeyCodeKind::Char ? A{A::NoAction{}} : A{A::Ignore{}};
}

// Some text is selected, in a pane of the takeover or on a card behind it.
bool selection_shown(const Ctx& x) {
  const auto& pane = x.s.interrogative_takeover->pane_selection();
  const bool pane_text = pane && (pane->anchor_line != pane->focus_line || pane->anchor_column != pane->focus_column);
  return pane_text || x.s.text_selection.has_value();
}

A interrogative_layer(const Ctx& x, const KeyEvent& k) {
  if (k.code.kind() == KeyCodeKind::Esc || x.matches("interrogative-cancel", k)) return A{A::InterrogativeCancel{}};
  // The copy chords copy a selection; Ctrl+Y, which is also Yes in the yes/no views, then
  // never answers the question.
  if (selection_shown(x) &&
      (x.matches("interrogative-copy", k) || x.matches("copy-card", k) || exactly_ctrl_char(k, U'y'))) {
    return A{A::CopySelection{}};
  }
  // The editor decides whether it can take this interrogative's text, and says so when not.
  if (x.matches("open-editor", k)) return A{A::OpenEditor{}};
  if (!x.s.pending_interrogative) return A{A::Ignore{}};
  const PendingInterrogative& pending = *x.s.pending_interrogative;
  if (const auto* questions = ask_questions(pending)) {
    if (x.matches("interrogative-copy", k)) return A{A::CopyInterrogativeContent{}};
    if (x.matches("toggle-sidebar", k)) return A{A::ToggleInterrogativeContext{}};
    return question_keys(x, k, *questions);
  }
  const auto kind = pending.type;
  if (kind == core::InterrogativeType::permission && permission_tool_call(pending) != nullptr) {
    return permission_keys(x, k);
  }
  using core::InterrogativeType;
  if (kind == InterrogativeType::plan_handoff) return plan_keys(x, k);
  if (kind == InterrogativeType::clarification) return clarification_keys(x, k);
  if (kind == InterrogativeType::permission || kind == InterrogativeType::confirmation ||
      kind == InterrogativeType::capability || kind == InterrogativeType::goal_proposal) {
    if (x.matches("interrogative-yes", k) || exactly_ctrl_char(k, U'y')) return A{A::InterrogativeYes{}};
    if (x.matches("interrogative-no", k) || exactly_ctrl_char(k, U'n')) return A{A::InterrogativeNo{}};
  }
  // A question taller than its rows scrolls: a row with Up and Down, a page with the page keys.
  if (kind != InterrogativeType::goal_proposal) {
    if (k.code.kind() == KeyCodeKind::Up) return A{A::SelectPreviousOption{}};
    if (k.code.kind() == KeyCodeKind::Down) return A{A::SelectNextOption{}};
    if (x.matches("interrogative-scroll-up", k)) return A{A::ScrollContextUp{}};
    if (x.matches("interrogative-scroll-down", k)) return A{A::ScrollContextDown{}};
  }
  if (kind == InterrogativeType::goal_proposal) {
    if (k.code.kind() == KeyCodeKind::PageUp) return A{A::ScrollContextUp{}};
    if (k.code.kind() == KeyCodeKind::PageDown) return A{A::ScrollContextDown{}};
  }
  return A{A::Ignore{}};
}

A esc_fallback(const Ctx& x, const KeyEvent& k) {
  if (x.matches("prompt-facet-typeahead", k)) {
    return x.s.navigation_active ? A{A::Ignore{}} : A{A::OpenFacetTypeahead{}};
  }
  if (x.s.navigation_active) return A{A::Ignore{}};
  if (x.anything_runs()) return text_input(k);
  if (x.s.floating_window == FloatingWindow::None && x.s.prompt_typeahead == TypeaheadKind::None && !x.interrogative_shown()) {
    // The second press inside the rewind window opens the picker (its handler falls back to the
    // flash when nothing can be rewound to).
    if (open_at(x.s.esc_rewind_deadline, x.now)) return A{A::OpenRewindPicker{}};
    return A{A::RewindEscFlash{}};
  }
  return text_input(k);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool token_names_command(std::string_view token, const slash_commands::SlashCommandSpec& row) {
  if (equals_ignore_ascii_case(token, row.name)) return true;
  for (std::string_view alias : row.aliases) {
    if (equals_ignore_ascii_case(token, alias)) return true;
  }
  return false;
}

// Enter over an open typeahead whose token the selected candidate already completes: the
// prompt is submitted as it is.
std::optional<A> submit_completed_token(const Ctx& x, const prompt_typeahead::types::PromptTypeaheadCandidate& candidate,
                                        std::string_view token) {
  using slash_commands::SlashSubmit;
  using slash_commands::SystemAction;
  namespace types = prompt_typeahead::types;
  const auto parsed = prompt_typeahead::parse::parse_slash_submit(x.s.prompt_input.text());
  const auto* action = parsed ? std::get_if<SlashSubmit::SystemAction>(&parsed->v) : nullptr;
  const auto* slash = std::get_if<types::SlashCommandCandidate>(&candidate.v);
  if (slash && slash->spec->kind.tag == slash_commands::SlashCommandKind::Tag::Argument) {
    // A command whose argument is optional (/todo, /jobs) runs bare: its viewer opens at once
    // instead of the argument's list. The others open their list, which is what they do bare.
    const auto argument = slash->spec->kind.argument_kind();
    if (argument != slash_commands::SlashArgumentKind::Todo && argument != slash_commands::SlashArgumentKind::Jobs) {
      return std::nullopt;
    }
    const bool bare = action && (action->action == SystemAction::ShowTodos || action->action == SystemAction::ShowJobs);
    if (bare && token_names_command(token, *slash->spec)) return A{A::SubmitPrompt{}};
    return A{A::AcceptTypeaheadAndSubmit{TypeaheadKind::SlashCommand}};
  }
  std::string completion = typeahead_insertion_text(x.s, candidate);
  while (completion.ends_with(' ')) completion.pop_back();
  if (!equals_ignore_ascii_case(token, completion) && !(slash && token_names_command(token, *slash->spec))) {
    return std::nullopt;
  }
  if (action && action->action == SystemAction::Quit) return A{A::Quit{}};
  if (action && action->action == SystemAction::Detach) return A{A::Detach{}};
  return A{A::SubmitPrompt{}};
}

// The open prompt typeahead's keys; none when the key goes on to the prompt's rules.
std::optional<A> typeahead_layer(const Ctx& x, const KeyEvent& k) {
  const AppState& s = x.s;
  if (s.prompt_typeahead == TypeaheadKind::None || !s.typeahead_picker_state) return std::nullopt;
  const TypeaheadKind kind = s.prompt_typeahead;
  const auto& open = *s.typeahead_picker_state;
  if (kind == TypeaheadKind::Facet && x.matches("prompt-facet-typeahead", k)) return A{A::TypeaheadStep{TypeaheadKind::Facet}};
  const ch::SubmitKey submit = ch::classify_submit_key(k, x.c.keyboard);
  const auto* selected = open.selected_candidate();
  if (submit == ch::SubmitKey::none) {
    switch (k.code.kind()) {
      case KeyCodeKind::Up: case KeyCodeKind::Down: case KeyCodeKind::Tab: case KeyCodeKind::BackTab:
      case KeyCodeKind::Esc:
        return A{A::TypeaheadKey{k, kind}};
      default: break;
    }
    // A model reference, or a row of the model picker, steps its reasoning effort.
    const bool model_row = selected && (prompt_typeahead::span::reference_model_name(*selected) || kind == TypeaheadKind::Model);
    if (model_row && (x.matches("model-reasoning-previous", k) || x.matches("model-reasoning-next", k))) {
      return A{A::TypeaheadKey{k, kind}};
    }
    return std::nullopt;
  }
  if (submit == ch::SubmitKey::newline) return std::nullopt;
  if (open.selected_is_informational()) return A{A::Ignore{}};
  if (!selected) return std::nullopt;
  if (is_argument_typeahead(kind) || kind == TypeaheadKind::SlashCommand) {
    if (auto submitted = submit_completed_token(x, *selected, open.token)) return submitted;
  }
  if (kind == TypeaheadKind::Reference || typeahead_accept_keeps_open(s, *selected)) return A{A::TypeaheadKey{k, kind}};
  return A{A::AcceptTypeaheadAndSubmit{kind}};
}

A prompt_layer(const Ctx& x, const KeyEvent& k) {
  const AppState& s = x.s;
  const bool nav = s.navigation_active;
  const std::uint8_t held = k.modifiers & kChordBits;
  const KeyCodeKind code = k.code.kind();

  if (code == KeyCodeKind::Esc && s.running_compactions != 0) {
    return open_at(s.compaction_cancel_deadline, x.now) ? A{A::CancelCompaction{}} : A{A::CompactionCancelFlash{}};
  }
  if (x.matches("feedback-open", k)) {
    const char* off = std::getenv("OSTRAWIND_DISABLE_FEEDBACK");
    return off != nullptr && std::string_view(off) == "1" ? A{A::Ignore{}} : A{A::OpenFeedback{}};
  }
  if (x.matches("open-help", k)) return A{A::OpenHelp{}};
  if (is_viewer(s.floating_window)) return A{A::FloatingWindowKey{k, s.floating_window}};
  if (s.history_search) {
    return A{A::HistorySearchInput{history_search_popup::history_search_input_for_key(k.code, k.modifiers)}};
  }
  if (x.matches("send-to-background", k) && x.turn_in_flight() && !s.daemon_disconnected) {
    return A{A::SendToBackground{}};
  }
  if (nav && x.matches("exit-navigation", k)) return A{A::ExitNavigation{}};
  if ((k.modifiers & KeyModifiers::kCtrl) && (k.modifiers & KeyModifiers::kShift) && code == KeyCodeKind::Char &&
      ch::chars_equal_ignore_ascii_case(k.code.character(), U'c')) {
    return A{A::CopySelection{}};
  }
  if (x.matches("open-editor", k)) return A{A::OpenEditor{}};
  if (!nav) {
    if (x.matches("history-search", k)) return A{A::OpenHistorySearch{}};
    if (x.matches("prompt-permission-typeahead", k)) return A{A::OpenPermissionTypeahead{}};
  }
  if (auto typeahead = typeahead_layer(x, k)) return *typeahead;
  if (x.matches("toggle-sidebar", k)) return A{A::ToggleSidebar{}};
  if (x.matches("toggle-sidebar-flags", k)) return A{A::ToggleSidebarPane{1}};
  if (x.matches("toggle-sidebar-jobs", k)) return A{A::ToggleSidebarPane{2}};
  if (x.matches("toggle-sidebar-todos", k)) return A{A::ToggleSidebarPane{3}};
  if (x.matches("enter-navigation", k)) {
    if (nav) return A{A::NavigateCards{CardNavigation::Previous}};
    if (s.prompt_typeahead == TypeaheadKind::None) return A{A::EnterNavigation{}};
  }
  if (nav && x.matches("copy-card", k)) return A{A::CopyFocusedCard{}};
  if (!nav) {
    if (x.matches("copy-prompt", k)) return A{A::CopyPrompt{}};
    if (x.matches("cut-prompt", k)) return A{A::CutPrompt{}};
    if (x.matches("local-paste", k)) return A{A::LocalPaste{}};
    if (x.matches("paste-image", k)) return A{A::PasteImage{}};
    if (x.matches("pasted-image-remove", k)) return A{A::RemovePastedImages{}};
  }

  // By key code.
  const bool command_mode = s.command_mode != CommandMode::Off;
  if (code == KeyCodeKind::Enter && command_mode) {
    if (nav) return A{A::Ignore{}};
    // With Shift or Alt it is a newline, below.
    if (!(held & (KeyModifiers::kShift | KeyModifiers::kAlt))) return A{A::SubmitShellCommand{}};
  }
  if (nav) {
    if (code == KeyCodeKind::Left) return A{A::NavigateCards{CardNavigation::Collapse}};
    if (code == KeyCodeKind::Right) return A{A::NavigateCards{CardNavigation::Expand}};
    if (code == KeyCodeKind::Up) return A{A::NavigateCards{held & KeyModifiers::kShift ? CardNavigation::PageUp : CardNavigation::Previous}};
    if (code == KeyCodeKind::Down) return A{A::NavigateCards{held & KeyModifiers::kShift ? CardNavigation::PageDown : CardNavigation::Next}};
  }
  if (is_char(k, U'!') && !nav && s.prompt_input.is_empty() && !(held & (KeyModifiers::kCtrl | KeyModifiers::kAlt))) {
    return command_mode ? A{A::CycleCommandMode{}} : A{A::EnterCommandMode{}};
  }
  if (nav && code == KeyCodeKind::Char && ch::chars_equal_ignore_ascii_case(k.code.character(), U'r') &&
      (held & KeyModifiers::kCtrl) && !(held & KeyModifiers::kAlt)) {
    // The confirmation's state is built by its window's handler, which says when the card
    // cannot be rewound to.
    return A{A::OpenRewindConfirmation{}};
  }
  if (code == KeyCodeKind::Esc && command_mode) {
    if (nav) return esc_fallback(x, k);
    return A{A::ExitCommandMode{}};
  }

  if (!nav) {
    const ch::SubmitKey submit = ch::classify_submit_key(k, x.c.keyboard);
    if (submit == ch::SubmitKey::submit && !command_mode) {
      using slash_commands::SlashSubmit;
      using slash_commands::SystemAction;
      const auto slash = prompt_typeahead::parse::parse_slash_submit(s.prompt_input.text());
      const auto* command = slash ? std::get_if<SlashSubmit::SystemAction>(&slash->v) : nullptr;
      if (command && command->action == SystemAction::Detach) return A{A::Detach{}};
      if (command && command->action == SystemAction::Quit && !x.turn_in_flight() && !x.shell_running()) {
        return A{A::Quit{}};
      }
      return A{A::SubmitPrompt{}};
    }
    if (submit == ch::SubmitKey::newline) {
      if (code == KeyCodeKind::Enter) return text_input(k);
      return key_with(KeyCodeKind::Enter, 0);
    }
  }

  const bool super = (k.modifiers & KeyModifiers::kSuper) != 0;
  if (!nav) {
    const std::uint8_t shift = held & KeyModifiers::kShift;
    if ((code == KeyCodeKind::Left || code == KeyCodeKind::Right) && super) {
      return key_with(code == KeyCodeKind::Left ? KeyCodeKind::Home : KeyCodeKind::End, shift);
    }
    if (code == KeyCodeKind::Up) {
      if (x.turn_in_flight() && !s.queued_turn_inputs.empty() && s.prompt_input.is_empty()) {
        return A{A::DequeueNewestTurnInput{}};
      }
      if (super) return key_with(KeyCodeKind::Home, shift | KeyModifiers::kCtrl | KeyModifiers::kAlt);
    }
    if (code == KeyCodeKind::Down && super) {
      return key_with(KeyCodeKind::End, shift | KeyModifiers::kCtrl | KeyModifiers::kAlt);
    }
    if (code == KeyCodeKind::PageUp || code == KeyCodeKind::PageDown) return text_input(k);
    if (code == KeyCodeKind::Esc && x.turn_in_flight() && !s.cancel_pending) {
      if (s.plan_handoff_confirm_deadline && *s.plan_handoff_confirm_deadline <= x.now) {
        return A{A::ConfirmPlanHandoffCancel{}};
      }
      return A{A::CancelTurn{}};
    }
  }
  if (code == KeyCodeKind::Esc) return esc_fallback(x, k);

  if (!nav && x.matches("prompt-facet-typeahead", k)) return A{A::OpenFacetTypeahead{}};
  if (code == KeyCodeKind::Char) {
    if (!nav && held == 0 && (is_char(k, U'/') || is_char(k, U'@')) && s.prompt_input.is_empty() &&
        s.prompt_input.cursor() == ::ow::tui::TextPosition{}) {
      return A{A::InsertPromptPrefix{is_char(k, U'/') ? TypeaheadKind::SlashCommand : TypeaheadKind::Reference}};
    }
    if (!nav) return text_input(k);
    if (held & (KeyModifiers::kCtrl | KeyModifiers::kAlt)) return A{A::Ignore{}};
    return A{A::ExitNavigationAndType{::ow::tui::Input::from(k)}};
  }
  return nav ? A{A::Ignore{}} : text_input(k);
}

A key_event(const Ctx& x, const KeyEvent& k) {
  if (auto r = repeat_rule(x, k)) return *r;
  const FloatingWindow w = x.s.floating_window;
  if (w == FloatingWindow::QuitConfirmation) return A{A::FloatingWindowKey{k, w}};
  const bool plain = (k.modifiers & kChordBits) == 0;
  if (k.code.kind() == KeyCodeKind::Esc && plain && !x.interrogative_shown() && is_viewer(w)) {
    return A{A::FloatingWindowKey{k, w}};
  }
  // Esc and the end-session chord first empty the question form's answer editor or the plan's
  // refusal feedback.
  if (x.interrogative_shown() && (k.code.kind() == KeyCodeKind::Esc || x.matches("end-session", k))) {
    if (custom_answer_has_text(x)) return A{A::ClearCustomAnswer{}};
    if (plan_refusal_has_text(x)) return A{A::ClearPlanRefuseText{}};
  }
  if (auto r = session_chords(x, k)) return *r;
  if (is_modal(w)) return A{A::FloatingWindowKey{k, w}};
  if (!x.s.history_search && (k.modifiers & (kChordBits | KeyModifiers::kSuper)) == KeyModifiers::kShift) {
    switch (k.code.kind()) {
      case KeyCodeKind::Home: return A{A::ScrollConversationTop{}};
      case KeyCodeKind::End: return A{A::ScrollConversationBottom{}};
      case KeyCodeKind::PageUp: return A{A::ScrollConversationUp{}};
      case KeyCodeKind::PageDown: return A{A::ScrollConversationDown{}};
      default: break;
    }
  }
  if (x.interrogative_shown()) return interrogative_layer(x, k);
  return prompt_layer(x, k);
}

// The open window's own rectangle as the last frame recorded it.
std::optional<::ow::tui::Rect> window_rect(const AppState& s, FloatingWindow w) {
  const auto& regions = s.viewport.hit_map.regions();
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (it->target.is_window(w)) return it->rect;
  }
  return std::nullopt;
}

std::optional<A> floating_window_mouse(const Ctx& x, const MouseActionInput& m) {
  const FloatingWindow w = x.s.floating_window;
  if (w == FloatingWindow::None) return std::nullopt;
  const auto rect = window_rect(x.s, w);
  const bool outside = !rect || !rect->contains(::ow::tui::Position{m.column, m.row});
  const bool applies = !x.interrogative_shown() || w == FloatingWindow::HelpOverlay || w == FloatingWindow::RewindConfirmation || w == FloatingWindow::QuitConfirmation ||
                       w == FloatingWindow::ErrorDialog || w == FloatingWindow::Feedback || (is_viewer(w) && outside);
  if (!applies) return std::nullopt;
  if (m.target.is_window(w)) return A{A::FloatingWindowMouse{m, w}};
  // The regions a window records inside itself belong to it too.
  const bool own_part = w == FloatingWindow::LicenseViewer && (m.target.kind == HitTargetKind::LicenseDocument ||
                                                m.target.kind == HitTargetKind::LicenseScrollbar);
  if (own_part && !outside) return A{A::FloatingWindowMouse{m, w}};
  const bool jobs_region = m.target.kind == HitTargetKind::JobsRow || m.target.kind == HitTargetKind::JobsListScrollbar ||
                           m.target.kind == HitTargetKind::JobsDetail ||
                           m.target.kind == HitTargetKind::JobsDetailScrollbar || m.target.kind == HitTargetKind::JobsHeader;
  if (jobs_region && w == FloatingWindow::JobsViewer) return A{A::FloatingWindowMouse{m, w}};
  // A sub-agent's conversation inside the viewer: its cards, jump bar and scrollbar.
  const bool history_region = m.target.kind == HitTargetKind::JobsHistory ||
                              m.target.kind == HitTargetKind::JobsHistoryTitle || m.target.kind == HitTargetKind::Card ||
                              m.target.kind == HitTargetKind::JumpToEnd ||
                              m.target.kind == HitTargetKind::ConversationScrollbar;
  if (history_region && w == FloatingWindow::JobsViewer && !outside) return A{A::FloatingWindowMouse{m, w}};
  const bool todo_region = m.target.kind == HitTargetKind::TodoViewerRow || m.target.kind == HitTargetKind::TodoViewerList ||
                           m.target.kind == HitTargetKind::TodoViewerDetails || m.target.kind == HitTargetKind::TodoLink ||
                           m.target.kind == HitTargetKind::TodoViewerListScrollbar ||
                           m.target.kind == HitTargetKind::TodoViewerDetailsScrollbar;
  if (todo_region && w == FloatingWindow::TodoViewer && !outside) return A{A::FloatingWindowMouse{m, w}};
  if (m.kind == MouseKind::LeftPress && is_viewer(w)) return A{A::DismissFloatingWindow{}};
  return std::nullopt;
}

A mouse_event(const Ctx& x, const ::ow::tui::MouseEvent& m) {
  using ::ow::tui::MouseButton;
  using ::ow::tui::MouseEventKind;
  if (m.modifiers & KeyModifiers::kShift) return A{A::ShiftMouse{}};
  if (!x.c.mouse.enabled) return A{A::Ignore{}};
  MouseKind kind = MouseKind::LeftPress;
  switch (m.kind) {
    case MouseEventKind::Down: kind = MouseKind::LeftPress; break;
    case MouseEventKind::Drag: kind = MouseKind::LeftDrag; break;
    case MouseEventKind::Up: kind = MouseKind::LeftRelease; break;
    case MouseEventKind::ScrollUp: kind = MouseKind::WheelUp; break;
    case MouseEventKind::ScrollDown: kind = MouseKind::WheelDown; break;
    default: return A{A::Ignore{}};
  }
  const bool button_event = m.kind == MouseEventKind::Down || m.kind == MouseEventKind::Drag || m.kind == MouseEventKind::Up;
  if (button_event && m.button != MouseButton::Left) return A{A::Ignore{}};
  if (m.kind == MouseEventKind::Drag) return A{A::MouseAction{MouseActionInput{kind, m.column, m.row, {}}}};
  const MouseActionInput input{kind, m.column, m.row, x.s.viewport.hit_map.hit_test(m.column, m.row)};
  if (auto taken = floating_window_mouse(x, input)) return *taken;
  if (x.s.typeahead_picker_state &&
      (kind == MouseKind::LeftRelease || kind == MouseKind::WheelUp || kind == MouseKind::WheelDown)) {
    // The popup's rows carry the completion kind and the row's candidate index.
    const HitTarget& hit = input.target;
    const bool ours = (hit.kind == HitTargetKind::CompletionItem || hit.kind == HitTargetKind::CompletionMenu) &&
                      hit.typeahead() == x.s.prompt_typeahead;
    using TA = TypeaheadMouseAction;
    if (ours && kind == MouseKind::LeftRelease && hit.kind == HitTargetKind::CompletionItem) {
      const bool on_selected = x.s.typeahead_picker_state->selected_candidate_index() == std::optional<std::size_t>(hit.second);
      return A{A::TypeaheadMouse{on_selected ? TA::ClickSelected : TA::Click, hit.second, x.s.prompt_typeahead}};
    }
    if (ours && kind != MouseKind::LeftRelease) {
      return A{A::TypeaheadMouse{kind == MouseKind::WheelUp ? TA::WheelUp : TA::WheelDown, 0, x.s.prompt_typeahead}};
    }
  }
  return A{A::MouseAction{input}};
}

}  // namespace

std::string_view TerminalAction::name() const {
  static constexpr std::array<std::string_view, 84> kNames{
    "DetachConfirmationFlash",
    "QuitChordFlash",
    "Quit",
    "Detach",
    "Resize",
    "Ignore",
    "OpenEditor",
    "EnterNavigation",
    "ExitNavigation",
    "ExitNavigationAndType",
    "NavigateCards",
    "CopyFocusedCard",
    "CopyPrompt",
    "CutPrompt",
    "LocalPaste",
    "PasteImage",
    "RemovePastedImages",
    "Paste",
    "ShiftMouse",
    "SubmitPrompt",
    "SubmitShellCommand",
    "EnterCommandMode",
    "CycleCommandMode",
    "ExitCommandMode",
    "DequeueNewestTurnInput",
    "ConfirmPlanHandoffCancel",
    "CancelTurn",
    "TextInput",
    "CopySelection",
    "AutoscrollDragSelection",
    "SendToBackground",
    "OpenFloatingWindow",
    "OpenFeedback",
    "InsertPromptPrefix",
    "OpenFacetTypeahead",
    "OpenPermissionTypeahead",
    "OpenHelp",
    "OpenRewindConfirmation",
    "RewindEscFlash",
    "OpenRewindPicker",
    "OpenQuitConfirmation",
    "FloatingWindowKey",
    "FloatingWindowMouse",
    "DismissFloatingWindow",
    "TypeaheadKey",
    "TypeaheadStep",
    "AcceptTypeaheadAndSubmit",
    "TypeaheadMouse",
    "OpenHistorySearch",
    "HistorySearchInput",
    "InterrogativeYes",
    "InterrogativeNo",
    "InterrogativeSubmit",
    "AdvanceOrSubmitQuestion",
    "InterrogativeCancel",
    "SelectPreviousOption",
    "SelectNextOption",
    "PreviousQuestion",
    "NextQuestion",
    "ScrollContextUp",
    "ScrollContextDown",
    "ScrollConversationUp",
    "ScrollConversationDown",
    "ScrollConversationTop",
    "ScrollConversationBottom",
    "ToggleOption",
    "ToggleCustomAnswerFocus",
    "ClearCustomAnswer",
    "LeaveCustomAnswer",
    "TogglePlanRefuseFocus",
    "ClearPlanRefuseText",
    "LeavePlanRefuseText",
    "CopyInterrogativeContent",
    "ToggleInterrogativeContext",
    "ChooseOptionByNumber",
    "PreviousMonitorMode",
    "NextMonitorMode",
    "ApplyMonitorModeSwitch",
    "CompactionCancelFlash",
    "CancelCompaction",
    "ToggleSidebar",
    "ToggleSidebarPane",
    "MouseAction",
    "NoAction",
  };
  return kNames[v.index()];
}

std::optional<std::uint64_t> choice_index_within(char32_t c, std::uint64_t count) {
  if (c < U'1' || c > U'9') return std::nullopt;
  const std::uint64_t index = c - U'1';
  if (index >= count) return std::nullopt;
  return index;
}

TerminalAction handle_event(const AppState& state, const config::TuiConfig& config, const ::ow::tui::Event& event,
                            rt::Instant now) {
  const Ctx x{state, config, now};
  return std::visit(
      [&](const auto& e) -> TerminalAction {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ::ow::tui::FocusGained> || std::is_same_v<E, ::ow::tui::FocusLost>) {
          return A{A::Ignore{}};
        } else if constexpr (std::is_same_v<E, ::ow::tui::Resize>) {
          return A{A::Resize{}};
        } else if constexpr (std::is_same_v<E, ::ow::tui::Paste>) {
          return A{A::Paste{e.text}};
        } else if constexpr (std::is_same_v<E, ::ow::tui::MouseEvent>) {
          return mouse_event(x, e);
        } else {
          return key_event(x, e);
        }
      },
      event.value);
}

}  // namespace ow::cli::tui
