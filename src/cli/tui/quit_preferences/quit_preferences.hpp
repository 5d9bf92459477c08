// The per-machine answer to "ask before quitting?": `tui_state.json` in the data root. Reading
// never fails (any problem means ask); the dialog's "don't ask again" writes it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ow::cli::tui::quit_preferences {

inline constexpr std::string_view kFileName = "tui_state.json";
inline constexpr std::string_view kDisabledForm = "{\n  \"confirm_quit\": false\n}\n";

// Whether to ask, from the file's text: a missing field, bad JSON or a non-boolean mean true.
bool parse_confirm_quit(std::string_view text);

// The data root's `tui_state.json`.
bool load();
bool load_from(const std::filesystem::path& file);

// Writes the disabled form over the file (a plain write); the first failing step's text.
std::expected<void, std::string> disable_confirm_quit();
std::expected<void, std::string> disable_confirm_quit_at(const std::filesystem::path& file);

std::string quit_chord_flash(std::string_view label, bool turn_stopped);
std::string detach_confirmation_flash(std::string_view label);

}  // namespace ow::cli::tui::quit_preferences
