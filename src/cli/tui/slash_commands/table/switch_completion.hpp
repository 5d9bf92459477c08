// The small pieces of the slash commands that the daemon link needs as well: the permission
// values a slash line accepts, how an option value is written, and what a switch answer does
// to the line that started it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tui/state/app_state.hpp"
#include "core/options/request_option_values.hpp"
#include "core/wire/permission_monitor.hpp"

namespace ow::cli::tui::slash_commands {

// Trimmed, ASCII case-insensitive: normal/standard, bypass, bypass_plus/bypass+, autonomous/auto.
std::optional<core::PermissionMonitorMode> permission_monitor_mode_for_slash_value(std::string_view value);

// "true" or "false" for a boolean, else the string's text.
std::string format_option_value(const core::RequestOptionValue& value);

// Called with the answer of the switch `request_id`: only the latest switch line has a record.
// A parked draft is settled; otherwise a failed switch (`restore`) puts its line back into a
// prompt that is still as the submit left it and shows nothing else.
void handle_slash_switch_completion(AppState& state, std::uint64_t request_id, bool restore);

// No interrogative takeover, floating window, shell mode or other input owns the prompt.
bool prompt_is_plain(const AppState& state);

}  // namespace ow::cli::tui::slash_commands
