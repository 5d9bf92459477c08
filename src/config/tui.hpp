// The `tui` block of the configuration document: the terminal interface's display settings.
// Every key has a default, so any subset of keys gives a complete value. Keys are dashed (one
// exception, `minimize_autonomous_permission_cards`); the keyboard chords are in tui_keyboard.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "config/tui_keyboard.hpp"

namespace ow::config {

enum class TuiTheme : std::uint8_t { automatic, light, dark };
OW_RL_DECLARE(TuiTheme);
enum class TuiAltScreen : std::uint8_t { automatic, always, never };
OW_RL_DECLARE(TuiAltScreen);
enum class TuiDensity : std::uint8_t { standard, compact };
OW_RL_DECLARE(TuiDensity);
enum class TuiHelpTier : std::uint8_t { overview, navigation, advanced };
OW_RL_DECLARE(TuiHelpTier);
enum class TuiSidebarSide : std::uint8_t { left, right };
OW_RL_DECLARE(TuiSidebarSide);
enum class TuiSidebarDefaultState : std::uint8_t { open, collapsed };
OW_RL_DECLARE(TuiSidebarDefaultState);
enum class InputHistoryMode : std::uint8_t { separated, unified };
OW_RL_DECLARE(InputHistoryMode);
enum class TuiTerminalBell : std::uint8_t { off, audible, automatic };
OW_RL_DECLARE(TuiTerminalBell);
enum class TuiStatusLineKind : std::uint8_t { cwd, source_control, facet, model, permissions, context_usage };
OW_RL_DECLARE(TuiStatusLineKind);

struct TuiHelpConfig {
  TuiHelpTier default_tier = TuiHelpTier::overview;
  friend bool operator==(const TuiHelpConfig&, const TuiHelpConfig&) = default;
};
OW_RL_DECLARE(TuiHelpConfig);

struct TuiSidebarConfig {
  TuiSidebarSide side = TuiSidebarSide::right;
  TuiSidebarDefaultState default_state = TuiSidebarDefaultState::open;
  std::uint16_t collapse_threshold = 82;
  std::uint16_t width = 40;   // any value; the interface keeps the width on screen within 30 to 60
  bool is_default() const { return *this == TuiSidebarConfig{}; }
  friend bool operator==(const TuiSidebarConfig&, const TuiSidebarConfig&) = default;
};
OW_RL_DECLARE(TuiSidebarConfig);

struct TuiScrollConfig {
  bool preserve_viewport_on_prompt_accept = false;
  friend bool operator==(const TuiScrollConfig&, const TuiScrollConfig&) = default;
};
OW_RL_DECLARE(TuiScrollConfig);

struct TuiMouseConfig {
  bool enabled = true;
  friend bool operator==(const TuiMouseConfig&, const TuiMouseConfig&) = default;
};
OW_RL_DECLARE(TuiMouseConfig);

struct TuiEditorConfig {
  std::optional<std::string> command;
  // Set by the loader when the command came from a project layer. Never written.
  bool project_defined = false;
  bool is_default() const { return !command; }
  friend bool operator==(const TuiEditorConfig&, const TuiEditorConfig&) = default;
};
OW_RL_DECLARE(TuiEditorConfig);

// Mappings that hold no keys yet: anything in them is an unknown key.
struct TuiPromptConfig {
  friend bool operator==(const TuiPromptConfig&, const TuiPromptConfig&) = default;
};
OW_RL_DECLARE(TuiPromptConfig);
struct TuiNavigationConfig {
  friend bool operator==(const TuiNavigationConfig&, const TuiNavigationConfig&) = default;
};
OW_RL_DECLARE(TuiNavigationConfig);

struct TuiPasteConfig {
  std::uint32_t collapse_threshold = 10000;   // bytes
  friend bool operator==(const TuiPasteConfig&, const TuiPasteConfig&) = default;
};
OW_RL_DECLARE(TuiPasteConfig);

struct TuiHistoryConfig {
  bool persist = true;
  std::uint32_t max_entries = 1000;
  InputHistoryMode input_history_mode = InputHistoryMode::unified;
  bool is_default() const { return *this == TuiHistoryConfig{}; }
  friend bool operator==(const TuiHistoryConfig&, const TuiHistoryConfig&) = default;
};
OW_RL_DECLARE(TuiHistoryConfig);

struct TuiCopyConfig {
  std::uint32_t size_cap = 71680;   // bytes
  friend bool operator==(const TuiCopyConfig&, const TuiCopyConfig&) = default;
};
OW_RL_DECLARE(TuiCopyConfig);

struct TuiAnimationsConfig {
  bool enabled = true;
  bool terminal_title = true;
  friend bool operator==(const TuiAnimationsConfig&, const TuiAnimationsConfig&) = default;
};
OW_RL_DECLARE(TuiAnimationsConfig);

// Reserved per-module arguments: read and discarded, never written.
struct TuiStatusLineArgs {
  friend bool operator==(const TuiStatusLineArgs&, const TuiStatusLineArgs&) = default;
};
OW_RL_DECLARE(TuiStatusLineArgs);

struct TuiStatusLineItem {
  TuiStatusLineKind kind = TuiStatusLineKind::cwd;
  TuiStatusLineArgs args;
  friend bool operator==(const TuiStatusLineItem&, const TuiStatusLineItem&) = default;
};
OW_RL_DECLARE(TuiStatusLineItem);

std::vector<TuiStatusLineItem> default_tui_status_line();
bool is_default_tui_status_line(const std::vector<TuiStatusLineItem>& items);

struct TuiConfig {
  TuiTheme theme = TuiTheme::automatic;
  std::optional<std::string> theme_file;   // as written; the theme loader resolves it
  TuiAltScreen alt_screen = TuiAltScreen::automatic;
  std::optional<bool> confirm_quit;        // absent: follow the per-machine preference
  TuiDensity density = TuiDensity::standard;
  bool show_all_thinking_blocks = false;
  bool show_system_reminders = false;
  bool render_math_as_unicode = true;
  TuiHelpConfig help;
  TuiSidebarConfig sidebar;
  TuiScrollConfig scroll;
  TuiMouseConfig mouse;
  TuiKeyboardConfig keyboard;
  TuiEditorConfig editor;
  TuiPromptConfig prompt;
  TuiNavigationConfig navigation;
  TuiPasteConfig paste;
  TuiHistoryConfig history;
  TuiCopyConfig copy;
  TuiAnimationsConfig animations;
  TuiTerminalBell terminal_bell = TuiTerminalBell::automatic;
  bool terminal_titles = true;
  bool slow_refresh = false;
  bool minimize_autonomous_permission_cards = false;
  bool expand_file_edit_cards = true;
  bool show_ignored_files_in_picker = false;
  std::vector<TuiStatusLineItem> status_line = default_tui_status_line();   // user layer only
  friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};
OW_RL_DECLARE(TuiConfig);

}  // namespace ow::config
