#include "cli/tui/slash_commands/table/switch_completion.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace ow::cli::tui::slash_commands {

std::optional<core::PermissionMonitorMode> permission_monitor_mode_for_slash_value(std::string_view value) {
  std::string v(base::trim_unicode_whitespace(value));
  std::ranges::transform(v, v.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  using M = core::PermissionMonitorMode;
  if (v == "normal" || v == "standard") return M::standard;
  if (v == "bypass") return M::bypass;
  if (v == "bypass_plus" || v == "bypass+") return M::bypass_plus;
  if (v == "autonomous" || v == "auto") return M::autonomous;
  return std::nullopt;
}

std::string format_option_value(const core::RequestOptionValue& value) {
  if (const auto* b = std::get_if<core::RequestOptionValue::Boolean>(&value.v)) return b->value ? "true" : "false";
  if (const auto* e = std::get_if<core::RequestOptionValue::Enum>(&value.v)) return e->value.as_str();
  return std::get<core::RequestOptionValue::Open>(value.v).value.as_str();
}

bool prompt_is_plain(const AppState& state) {
  return !state.interrogative_takeover && !state.pending_interrogative && state.floating_window == FloatingWindow::None &&
         !state.editor_open && !state.navigation_active && state.command_mode == CommandMode::Off;
}

void handle_slash_switch_completion(AppState& state, std::uint64_t request_id, bool restore) {
  if (!state.pending_slash_switch || state.pending_slash_switch->request_id != request_id) return;
  PendingSlashSwitch pending = std::move(*state.pending_slash_switch);
  state.pending_slash_switch.reset();
  const bool untouched =
      state.prompt_input.is_empty() && state.prompt_input.revision() == pending.prompt_revision + 1;
  if (state.parked_prompt_draft) {
    state.settle_parked_prompt_draft();
    return;
  }
  if (restore && untouched && prompt_is_plain(state)) state.prompt_input.replace_with(std::move(pending.raw_line));
}

}  // namespace ow::cli::tui::slash_commands
