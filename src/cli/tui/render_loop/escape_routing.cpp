#include "cli/tui/render_loop/escape_routing.hpp"

#include <array>
#include <atomic>

#include "base/log/log.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kEscapeRoutingTarget = "ostrawind_tui_escape_routing";
std::atomic<std::uint64_t> trace_counter{0};

bool looks_busy(const AppState& s) {
  return s.prompt_busy || s.cancel_pending || s.current_turn.has_value() || s.running_turn_timers > 0;
}

std::string_view consuming_surface(const AppState& s, rt::Instant now) {
  const FloatingWindow w = s.floating_window;
  if (w == FloatingWindow::HelpOverlay || w == FloatingWindow::RewindConfirmation ||
      w == FloatingWindow::QuitConfirmation || w == FloatingWindow::ErrorDialog || w == FloatingWindow::Feedback)
    return "floating_window";
  if (s.interrogative_takeover) return "interrogative_takeover";
  if (s.pending_interrogative) return "interrogative_pending";
  if (w != FloatingWindow::None) return "floating_window";
  if (s.compaction_cancel_deadline && *s.compaction_cancel_deadline > now) return "compaction_cancel";
  if (s.esc_rewind_deadline && *s.esc_rewind_deadline > now) return "esc_rewind_armed";
  if (s.history_search) return "history_search";
  if (s.navigation_active) return "navigation";
  if (s.prompt_typeahead != TypeaheadKind::None) return "typeahead";
  if (s.command_mode != CommandMode::Off) return "command_mode";
  if (s.plan_handoff_confirm_deadline && *s.plan_handoff_confirm_deadline > now) return "plan_handoff_confirm";
  if (s.plan_handoff_confirm_deadline) return "plan_handoff_guard";
  if (s.cancel_pending) return "cancel_pending";
  if (s.prompt_busy) return "prompt_busy";
  if (s.current_turn || s.running_turn_timers > 0) return "visually_busy";
  return "prompt_fallback";
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

std::optional<BusyEscapeContext> busy_escape_gate(const AppState& state, const ::ow::tui::Event& event) {
  const auto* key = event.get_if<::ow::tui::KeyEvent>();
  if (key == nullptr || key->code.kind() != ::ow::tui::KeyCodeKind::Esc) return std::nullopt;
  if (key->kind == ::ow::tui::KeyEventKind::Release || !looks_busy(state)) return std::nullopt;
  BusyEscapeContext context{key->kind, {}};
  using M = ::ow::tui::KeyModifiers;
  const std::array<std::pair<std::uint8_t, std::string_view>, 6> names{
      {{M::kShift, "shift"}, {M::kCtrl, "control"}, {M::kAlt, "alt"}, {M::kSuper, "super"}, {M::kHyper, "hyper"},
       {M::kMeta, "meta"}}};
  for (auto [bit, name] : names) {
    if (key->modifiers & bit) context.modifiers.push_back(name);
  }
  return context;
}

std::string_view escape_destination(const TerminalAction& action) {
  static constexpr std::array<std::string_view, 38> kNames{
      "confirm_detach", "arm_quit_chord", "terminate", "detach", "redraw", "ignored", "open_editor",
      "enter_navigation", "exit_navigation", "exit_navigation_and_input", "navigate", "nav_copy", "prompt_copy_full",
      "prompt_cut_full", "prompt_local_paste", "paste_image", "remove_pasted_image", "paste",
      "mouse_shift_passthrough", "submit_prompt", "submit_local_command", "enter_command_mode", "cycle_command_mode",
      "exit_command_mode", "dequeue_queued_input", "confirm_plan_handoff_cancel", "cancel_turn", "prompt_input",
      "selection_copy", "selection_auto_scroll", "send_to_background", "open_floating_window", "open_feedback",
      "open_prompt_typeahead", "open_facet_typeahead", "open_or_cycle_permission_typeahead", "open_help_overlay",
      "open_rewind_confirmation"};
  // The first 38 actions stand in the router's order; the later ones are named as they are.
  const std::size_t index = action.v.index();
  return index < kNames.size() ? kNames[index] : action.name();
}

void emit_busy_escape_trace(const AppState& state, const BusyEscapeContext& context, std::string_view destination,
                            rt::Instant now) {
  const std::uint64_t event_id = trace_counter.fetch_add(1);
  const std::string prompt_id = state.current_prompt_id ? state.current_prompt_id->to_string() : std::string();
  const std::string interrogative_id = state.pending_interrogative ? state.pending_interrogative->id.to_string()
                                                                   : std::string();
  static constexpr std::array<std::string_view, 3> kFocus{"prompt", "conversation", "status"};
  OW_LOG_INFO(kEscapeRoutingTarget, "escape_routing_projection", {"event_id", event_id},
              {"kind", context.kind == ::ow::tui::KeyEventKind::Repeat ? "repeat" : "press"},
              {"modifiers", joined(context.modifiers)}, {"destination", destination},
              {"consuming_surface", consuming_surface(state, now)}, {"focus", kFocus[state.navigation_active ? 1 : 0]},
              {"input_disabled", state.prompt_busy}, {"cancel_in_flight", state.cancel_pending},
              {"visually_busy", state.current_turn.has_value() || state.running_turn_timers > 0},
              {"current_prompt_id", prompt_id}, {"pending_interrogative_id", interrogative_id},
              {"compaction_cancel_armed", state.compaction_cancel_deadline && *state.compaction_cancel_deadline > now});
  if (destination == "cancel_turn") {
    OW_LOG_INFO(kEscapeRoutingTarget, "escape_cancel_turn_dispatched", {"event_id", event_id}, {"current_prompt_id", prompt_id},
                {"cancel_in_flight", state.cancel_pending});
  }
}

}  // namespace ow::cli::tui
