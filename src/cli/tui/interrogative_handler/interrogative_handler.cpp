#include "cli/tui/interrogative_handler/interrogative_handler.hpp"

#include <algorithm>
#include <span>

#include "base/log/log.hpp"
#include "cli/tui/interrogative_takeover/permission_choices.hpp"
#include "cli/tui/interrogative_takeover/question_body.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/reducer/reducer.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kInterrogativeHandlerLogTarget = "ostrawind::tui::interrogative";

using R = core::InterrogativeResponse;
using Mode = core::PermissionMonitorMode;
using core::InterrogativeType;

R cancel() { return R{R::Cancel{}}; }

bool is_cancellation(const R& answer) {
  if (std::holds_alternative<R::Cancel>(answer.v)) return true;
  const auto* plan = std::get_if<R::PlanHandoffAnswer>(&answer.v);
  return plan && std::holds_alternative<core::PlanHandoffDecision::Cancel>(plan->decision.v);
}

bool is_allow_once(const R& answer) {
  const auto* p = std::get_if<R::PermissionAnswer>(&answer.v);
  return p && p->granted && !p->persistence_target;
}

std::string_view target_name(core::PersistenceTarget t) {
  switch (t) {
    case core::PersistenceTarget::session: return "session";
    case core::PersistenceTarget::project_local: return "project local";
    case core::PersistenceTarget::project: return "project";
    case core::PersistenceTarget::user_local: return "user local";
    case core::PersistenceTarget::user: return "user";
  }
  return "session";
}

R yes_or_no(const AppState& state, bool yes) {
  if (!state.pending_interrogative) return cancel();
  switch (state.pending_interrogative->type) {
    case InterrogativeType::permission:
      return yes ? R{R::PermissionAnswer{true, core::PersistenceTarget::session}} : R{R::PermissionAnswer{false, {}}};
    case InterrogativeType::confirmation: return R{R::ConfirmationAnswer{yes}};
    case InterrogativeType::capability: return R{R::CapabilityAnswer{yes}};
    case InterrogativeType::goal_proposal: return R{R::GoalProposalAnswer{yes}};
    default: return cancel();
  }
}

// The permission view's ids, or none when the pending interrogative is not one.
std::optional<std::vector<std::uint8_t>> permission_ids(const AppState& state) {
  if (!state.pending_interrogative || !state.interrogative_takeover) return std::nullopt;
  if (has_questions(*state.pending_interrogative) || !permission_tool_call(*state.pending_interrogative)) {
    return std::nullopt;
  }
  return offered_permission_ids(candidate_rule(*state.pending_interrogative));
}

// The form of the pending interrogative with its questions; none for the other kinds.
struct AskForm {
  AskQuestionState& ask;
  AskQuestions questions;
};
std::optional<AskForm> ask_form(AppState& state) {
  if (!state.pending_interrogative || !state.interrogative_takeover) return std::nullopt;
  const auto* questions = ask_questions(*state.pending_interrogative);
  if (questions == nullptr) return std::nullopt;
  return AskForm{state.interrogative_takeover->ask(), *questions};
}

bool pending_is(const AppState& state, InterrogativeType kind) {
  return state.pending_interrogative && state.interrogative_takeover && !has_questions(*state.pending_interrogative) &&
         state.pending_interrogative->type == kind;
}

// The clarification's options; an absent list reads as empty.
std::span<const core::ClarificationOption> clarification_options(const PendingInterrogative& pending) {
  const auto* e = interrogative_event(pending);
  if (e == nullptr || !e->clarification_options) return {};
  return *e->clarification_options;
}

bool clarification_takes_text(const AppState& state) {
  return pending_is(state, InterrogativeType::clarification) &&
         clarification_options(*state.pending_interrogative).empty();
}

// The plan text or the goal summary under the pointer and the page keys; none for other views.
const ScrollTriple* document_scroll(const AppState& state) {
  if (pending_is(state, InterrogativeType::plan_handoff)) {
    if (state.interrogative_takeover->plan_collapsed()) return nullptr;
    return &state.interrogative_takeover->plan_scroll();
  }
  if (pending_is(state, InterrogativeType::goal_proposal)) {
    return &state.interrogative_takeover->goal_scroll();
  }
  // A question taller than its rows; a clarification's options scroll with the selection.
  if (state.pending_interrogative && state.interrogative_takeover) {
    const QuestionView view = question_view(*state.pending_interrogative);
    if (view == QuestionView::yes_no || view == QuestionView::free_text)
      return &state.interrogative_takeover->question_scroll();
  }
  return nullptr;
}

bool scroll_document(AppState& state, std::int64_t delta) {
  InterrogativeTakeover& t = *state.interrogative_takeover;
  if (pending_is(state, InterrogativeType::plan_handoff)) return t.scroll_plan(delta);
  if (pending_is(state, InterrogativeType::goal_proposal)) return t.scroll_goal(delta);
  return t.scroll_question(delta);
}

rt::Task<void> interrogative_response_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                           core::InterrogativeId id, R answer, std::string label,
                                           std::optional<Mode> monitor, AnswerFlags flags) {
  auto call = transport.interrogative_respond(id, std::move(answer));
  auto result = co_await std::move(call);
  TuiExternalEvent::InterrogativeResponded responded{id, label, std::nullopt, flags};
  if (!result) responded.error = result.error().display();
  const bool answered = result.has_value();
  TuiExternalEvent event(std::move(responded));
  co_await deliver(sender, std::move(event));
  if (!answered || !monitor) co_return;
  auto switch_call = transport.permission_monitor(*monitor);
  auto switched = co_await std::move(switch_call);
  TuiExternalEvent::PermissionMonitorSwitched outcome{*monitor, std::nullopt};
  if (!switched) outcome.error = switched.error().display();
  TuiExternalEvent switch_event(std::move(outcome));
  co_await deliver(std::move(sender), std::move(switch_event));
}

}  // namespace

R pending_yes_response(const AppState& state) { return yes_or_no(state, true); }
R pending_no_response(const AppState& state) { return yes_or_no(state, false); }

R pending_submit_response(const AppState& state) {
  if (!state.pending_interrogative || !state.interrogative_takeover) return cancel();
  const PendingInterrogative& pending = *state.pending_interrogative;
  if (const auto* questions = ask_questions(pending)) {
    const AskQuestionState& ask = state.interrogative_takeover->ask();
    if (!ask.reviewing() || ask.count() != questions->size()) return cancel();
    return R{R::AskUserQuestionAnswers{ask.answers(*questions)}};
  }
  const InterrogativeTakeover& t = *state.interrogative_takeover;
  if (pending.type == InterrogativeType::plan_handoff) {
    if (t.plan_refusal_has_text()) {
      return R{R::PlanHandoffAnswer{core::PlanHandoffDecision{core::PlanHandoffDecision::Refuse{t.answer().expanded_text()}}}};
    }
    const auto choices = t.plan_choices();
    if (!t.plan_choice() || *t.plan_choice() >= choices.size()) return cancel();
    return R{R::PlanHandoffAnswer{choices[*t.plan_choice()]}};
  }
  if (permission_tool_call(pending)) {
    const std::uint8_t choice = t.permission_choice();
    if (!is_permission_choice_offered(candidate_rule(pending), choice)) return cancel();
    auto answer = permission_choice_answer(choice);
    return answer ? R{*answer} : cancel();
  }
  if (pending.type == InterrogativeType::clarification) {
    const auto options = clarification_options(pending);
    // An empty text is an answer too: the daemon decides what it means.
    if (options.empty()) return R{R::ClarificationText{t.answer().expanded_text()}};
    return R{R::ClarificationChoice{options[std::min(t.clarification_index(), options.size() - 1)].key}};
  }
  return cancel();
}

std::string response_label(const R& answer) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, R::Cancel>) {
          return "Cancel";
        } else if constexpr (std::is_same_v<T, R::PermissionAnswer>) {
          if (!a.granted) return "Deny";
          if (!a.persistence_target) return "Allow once";
          return "Allow (" + std::string(target_name(*a.persistence_target)) + ")";
        } else if constexpr (std::is_same_v<T, R::ConfirmationAnswer>) {
          return a.confirmed ? "Confirm" : "Reject";
        } else if constexpr (std::is_same_v<T, R::ClarificationChoice>) {
          return "Choose clarification";
        } else if constexpr (std::is_same_v<T, R::ClarificationText>) {
          return "Send clarification";
        } else if constexpr (std::is_same_v<T, R::CapabilityAnswer>) {
          return a.granted ? "Grant capability" : "Deny capability";
        } else if constexpr (std::is_same_v<T, R::PlanHandoffAnswer>) {
          return std::holds_alternative<core::PlanHandoffDecision::Refuse>(a.decision.v) ? "Refuse with feedback"
                                                                                         : "Answer plan handoff";
        } else if constexpr (std::is_same_v<T, R::GoalProposalAnswer>) {
          return a.accepted ? "Approve goal" : "Reject goal";
        } else {
          return "Answer question";
        }
      },
      answer.v);
}

bool allow_of_unseen_command(const AppState& state, const R& answer) {
  const auto* p = std::get_if<R::PermissionAnswer>(&answer.v);
  if (!p || !p->granted || !state.pending_interrogative || !state.interrogative_takeover) return false;
  if (!permission_tool_call(*state.pending_interrogative)) return false;
  return !state.interrogative_takeover->command_visible();
}

ExternalEventOutcome submit_pending_interrogative_with_monitor_switch(AppState& state, TaskHandles tasks, R answer,
                                                                      std::optional<Mode> monitor, rt::Instant now) {
  if (!state.pending_interrogative) return {};
  const PendingInterrogative& pending = *state.pending_interrogative;
  const core::InterrogativeId id = pending.id;
  if (state.interrogative_response_pending == id) return {};
  if (allow_of_unseen_command(state, answer)) {
    OW_LOG_INFO(kInterrogativeHandlerLogTarget, "refusing to allow a command that is not on screen", {"interrogative", id.to_string()});
    return {};
  }
  if (yes_before_question_end(state, answer)) {
    state.status_flash = Flash::lasting(std::string(kScrollBeforeYes), FlashLevel::warning, now);
    return ExternalEventOutcome{true, false, false};
  }
  const bool cancellation = is_cancellation(answer);
  const bool stops_turn = cancellation && !pending.subagent_handle &&
                          (has_questions(pending) || pending.type == InterrogativeType::plan_handoff);
  const bool dismiss_now = cancellation || is_allow_once(answer);
  const AnswerFlags flags{false, !cancellation, dismiss_now, stops_turn};
  std::string label = response_label(answer);
  spawn_interrogative_response(tasks, id, std::move(answer), std::move(label), monitor, flags);
  state.interrogative_response_pending = id;
  if (dismiss_now && state.clear_interrogative_takeover(id)) {
    state.remove_parent_interrogative_note(id);
    if (stops_turn && !state.pending_interrogative) release_turn_for_cancelled_interrogative(state, now);
  }
  state.status_flash = Flash::lasting("Sending response", FlashLevel::info, now);
  return ExternalEventOutcome{true, false, dismiss_now};
}

ExternalEventOutcome submit_pending_interrogative(AppState& state, TaskHandles tasks, R answer, rt::Instant now) {
  return submit_pending_interrogative_with_monitor_switch(state, tasks, std::move(answer), std::nullopt, now);
}

ExternalEventOutcome apply_permission_monitor_switch(AppState& state, TaskHandles tasks, rt::Instant now) {
  if (!state.pending_interrogative || !state.interrogative_takeover) return {};
  if (!state.interrogative_takeover->monitor_row_focused()) return {};
  const Mode target = state.interrogative_takeover->monitor_target();
  const Mode current = monitor_mode_of(state.permission_monitor);
  std::optional<Mode> monitor;
  if (target != current) monitor = target;
  return submit_pending_interrogative_with_monitor_switch(state, tasks, R{R::PermissionAnswer{true, std::nullopt}},
                                                          monitor, now);
}

bool select_interrogative_index_for_submit(AppState& state, std::uint64_t index) {
  if (pending_is(state, InterrogativeType::plan_handoff)) {
    InterrogativeTakeover& t = *state.interrogative_takeover;
    if (index >= t.plan_choices().size()) return false;
    t.select_plan_choice(static_cast<std::size_t>(index));
    return true;
  }
  if (pending_is(state, InterrogativeType::clarification)) {
    const std::size_t count = clarification_options(*state.pending_interrogative).size();
    if (index >= count) return false;
    state.interrogative_takeover->select_clarification(static_cast<std::size_t>(index), count);
    return true;
  }
  const auto ids = permission_ids(state);
  if (!ids || index > 4) return false;
  const auto id = static_cast<std::uint8_t>(index);
  if (std::find(ids->begin(), ids->end(), id) == ids->end()) return false;
  state.interrogative_takeover->select_permission_choice(id, *ids);
  return true;
}

bool select_interrogative_option(AppState& state, bool forward) {
  if (auto form = ask_form(state)) {
    if (form->ask.custom_focused()) return false;
    return forward ? form->ask.select_next_option(form->questions) : form->ask.select_previous_option(form->questions);
  }
  for (const auto kind : {InterrogativeType::plan_handoff, InterrogativeType::clarification}) {
    if (!pending_is(state, kind)) continue;
    InterrogativeTakeover& t = *state.interrogative_takeover;
    const bool plan = kind == InterrogativeType::plan_handoff;
    const std::size_t count = plan ? 0 : clarification_options(*state.pending_interrogative).size();
    return forward ? t.select_next_option(count, plan) : t.select_previous_option(plan);
  }
  // A yes/no view has nothing to select: Up and Down move its question a row.
  if (state.pending_interrogative && state.interrogative_takeover &&
      question_view(*state.pending_interrogative) == QuestionView::yes_no)
    return state.interrogative_takeover->scroll_question(forward ? 1 : -1);
  const auto ids = permission_ids(state);
  if (!ids) return false;
  InterrogativeTakeover& t = *state.interrogative_takeover;
  return forward ? t.permission_select_next(*ids, monitor_mode_of(state.permission_monitor))
                 : t.permission_select_previous(*ids);
}

bool cycle_interrogative_monitor_mode(AppState& state, bool forward) {
  if (!permission_ids(state)) return false;
  InterrogativeTakeover& t = *state.interrogative_takeover;
  const Mode current = monitor_mode_of(state.permission_monitor);
  return forward ? t.cycle_permission_monitor_mode_forward(current) : t.cycle_permission_monitor_mode_backward(current);
}

bool page_interrogative_context(AppState& state, bool up) {
  if (auto form = ask_form(state)) return form->ask.page_context(form->questions, up);
  if (const ScrollTriple* doc = document_scroll(state)) {
    const std::int64_t step = page_step(*doc);
    return step != 0 && scroll_document(state, up ? -step : step);
  }
  if (!permission_ids(state)) return false;
  InterrogativeTakeover& t = *state.interrogative_takeover;
  std::int64_t step = page_step(t.preview_scroll());
  if (step == 0) step = page_step(t.classifier_scroll());
  if (step == 0) return false;
  return t.scroll_permission(up ? -step : step);
}

ExternalEventOutcome advance_or_submit_ask_user_question(AppState& state, TaskHandles tasks, rt::Instant now) {
  auto form = ask_form(state);
  if (!form) return {};
  if (form->ask.reviewing()) return submit_pending_interrogative(state, tasks, pending_submit_response(state), now);
  const std::size_t before = form->ask.current();
  const bool changed = form->ask.advance(form->questions);
  if (form->ask.current() != before || form->ask.reviewing()) state.interrogative_scroll = 0;
  return ExternalEventOutcome{changed, false, false};
}

bool select_ask_question(AppState& state, bool forward) {
  auto form = ask_form(state);
  if (!form) return false;
  const bool changed = forward ? form->ask.next_question(form->questions) : form->ask.previous_question(form->questions);
  if (changed) state.interrogative_scroll = 0;
  return changed;
}

bool toggle_interrogative_selection(AppState& state) {
  auto form = ask_form(state);
  return form && form->ask.toggle_selection(form->questions);
}

bool toggle_ask_custom_focus(AppState& state) {
  auto form = ask_form(state);
  if (!form) return false;
  const bool focused = form->ask.custom_focused();
  // Focusing a text question's own editor reports no change, but the caret still moves there.
  return form->ask.toggle_custom_focus(form->questions) || focused != form->ask.custom_focused();
}

bool clear_ask_custom_text(AppState& state) {
  auto form = ask_form(state);
  return form && form->ask.clear_custom_text(form->questions);
}

bool exit_ask_custom_text(AppState& state) {
  auto form = ask_form(state);
  return form && form->ask.exit_custom_text(form->questions);
}

std::optional<InterrogativeCopyTarget> interrogative_copy_target(const AppState& state) {
  if (!state.pending_interrogative || !state.interrogative_takeover) return std::nullopt;
  if (pending_is(state, InterrogativeType::plan_handoff)) {
    const auto* e = interrogative_event(*state.pending_interrogative);
    if (e == nullptr || !e->plan_handoff) return std::nullopt;
    return InterrogativeCopyTarget{(*e->plan_handoff)->plan_text, "Copy plan"};
  }
  const auto* questions = ask_questions(*state.pending_interrogative);
  const AskQuestionState& ask = state.interrogative_takeover->ask();
  if (questions == nullptr || ask.reviewing() || ask.current() >= questions->size()) return std::nullopt;
  const auto& context = (*questions)[ask.current()].context;
  if (!context) return std::nullopt;
  return InterrogativeCopyTarget{*context, "Copy explanation"};
}

bool scroll_interrogative_context_line(AppState& state, bool up) {
  if (document_scroll(state)) return scroll_document(state, up ? -1 : 1);
  auto form = ask_form(state);
  return form && form->ask.scroll_context_line(form->questions, up);
}

bool toggle_interrogative_context(AppState& state) {
  if (pending_is(state, InterrogativeType::plan_handoff)) return state.interrogative_takeover->toggle_context_collapse(false);
  auto form = ask_form(state);
  if (!form) return false;
  state.interrogative_scroll = 0;
  return state.interrogative_takeover->toggle_context_collapse(true);
}

std::optional<ScrollTriple> interrogative_context_scroll(AppState& state) {
  if (const ScrollTriple* doc = document_scroll(state)) return *doc;
  auto form = ask_form(state);
  if (!form) return std::nullopt;
  form->ask.sync(form->questions);
  if (form->ask.reviewing()) return std::nullopt;
  const ScrollTriple* t = form->ask.context_scroll(form->ask.current());
  return t ? std::optional<ScrollTriple>(*t) : std::nullopt;
}

bool drag_interrogative_context_scrollbar(AppState& state, std::uint64_t position) {
  if (document_scroll(state)) {
    InterrogativeTakeover& t = *state.interrogative_takeover;
    if (pending_is(state, InterrogativeType::plan_handoff)) return t.drag_plan_scrollbar(position);
    if (pending_is(state, InterrogativeType::goal_proposal)) return t.drag_goal_scrollbar(position);
    return t.drag_question_scrollbar(position);
  }
  auto form = ask_form(state);
  return form && form->ask.drag_context_scrollbar(form->questions, position);
}

bool handle_interrogative_input(AppState& state, const ::ow::tui::Input& input) {
  if (!state.pending_interrogative || state.interrogative_response_pending == state.pending_interrogative->id) {
    return false;
  }
  if (auto form = ask_form(state)) return form->ask.handle_key(form->questions, input);
  const bool refusal = pending_is(state, InterrogativeType::plan_handoff) &&
                       state.interrogative_takeover->plan_refusal_editing();
  if (!refusal && !clarification_takes_text(state)) return false;
  return state.interrogative_takeover->handle_key(input);
}

bool handle_interrogative_paste(AppState& state, std::string_view text, std::uint64_t collapse_threshold) {
  if (!state.pending_interrogative || state.interrogative_response_pending == state.pending_interrogative->id) {
    return false;
  }
  if (auto form = ask_form(state)) return form->ask.handle_paste(form->questions, text, collapse_threshold);
  // A plan's paste goes to its feedback whether or not the editor is open.
  if (!pending_is(state, InterrogativeType::plan_handoff) && !clarification_takes_text(state)) return false;
  return state.interrogative_takeover->handle_paste(text, collapse_threshold);
}

bool toggle_plan_refusal_focus(AppState& state) {
  return pending_is(state, InterrogativeType::plan_handoff) && state.interrogative_takeover->toggle_plan_refusal_focus();
}

bool close_plan_refusal(AppState& state) {
  return pending_is(state, InterrogativeType::plan_handoff) && state.interrogative_takeover->close_plan_refusal();
}

bool clear_plan_refusal_text(AppState& state) {
  return pending_is(state, InterrogativeType::plan_handoff) && state.interrogative_takeover->clear_plan_refusal_text();
}

bool plan_refusal_has_text(const AppState& state) {
  return pending_is(state, InterrogativeType::plan_handoff) && state.interrogative_takeover->plan_refusal_has_text();
}

void spawn_interrogative_response(TaskHandles tasks, core::InterrogativeId id, R answer, std::string label,
                                  std::optional<Mode> monitor, AnswerFlags flags) {
  tasks.runtime.spawn(interrogative_response_task(tasks.transport, tasks.sender, id, std::move(answer),
                                                  std::move(label), monitor, flags),
                      "tui-interrogative-response");
}

}  // namespace ow::cli::tui
